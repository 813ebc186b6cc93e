/*
 * Keeps bytes in a fixed heap block until a write would end past its size, then copies them into
 * the file at m_path and works on that file from there on. A negative m_file means the content is
 * in memory; otherwise it is in the file. Position and length are tracked here and not asked of
 * the file, and for a view m_viewOffset is added to the position. Truncate(0), Reset,
 * AdoptFileView and the destructor let a file go through DropFile.
 */
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"

#include <cstring>

#include "qxFile/qxFile.h"

SpoolBuffer::SpoolBuffer(const std::string& path) : m_data(new uint8_t[kMemorySize]), m_path(path) {}

SpoolBuffer::~SpoolBuffer() { DropFile(); }

void SpoolBuffer::DropFile()
{
    if (m_file >= 0) {
        FileClose(m_file);
        // Tested before m_view is cleared below: a viewed file is closed but stays on disk, while
        // a spill file or one adopted by Reset is deleted under m_path.
        if (!m_path.empty() && !m_view)
            FileDelete(m_path.c_str());
    }
    m_file = OSAL_INVALID_FILE;
    m_view = false;
    m_viewOffset = 0;
}

bool SpoolBuffer::Spill()
{
    if (m_path.empty())
        return false;
    // A file left by an earlier run is cut to nothing by FileCreate.
    OSAL_FILE f = FileCreate(m_path.c_str(), kFileAttrNormal);
    if (f < 0)
        return false;
    if (m_length != 0 && FileWrite(f, m_data.get(), m_length, 0) != m_length) {
        FileClose(f);
        FileDelete(m_path.c_str());
        return false;
    }
    // Set only once the whole content is in the file, so a failed spill leaves the spool in memory
    // with length and position unchanged.
    m_file = f;
    return true;
}

uint32_t SpoolBuffer::Write(const void* data, uint32_t n)
{
    if (n == 0)
        return 0;
    if (data == nullptr || m_view)
        return 0;
    // Added in 64 bits so the sum cannot wrap: position 0xFFFFFFF0 plus 32 gives 0x100000010 and
    // is refused.
    const uint64_t end = static_cast<uint64_t>(m_position) + n;
    if (end > 0xFFFFFFFFull)
        return 0;
    if (m_file < 0) {
        // Ending exactly at the limit still fits: at position 65530, 6 bytes stay in memory and 7
        // cause the spill.
        if (end <= kMemorySize) {
            std::memcpy(m_data.get() + m_position, data, n);
            m_position = static_cast<uint32_t>(end);
            if (m_position > m_length)
                m_length = m_position;
            return n;
        }
        if (!Spill())
            return 0;
    }
    // Written at the position, as in memory: a header rewritten at the
    // start of a spilled answer replaces the old one.
    const uint32_t done = FileWrite(m_file, data, n, m_position);
    if (done != n) {
        // Cut back to what was there, so the caller never sends a torn write.
        FileTruncate(m_file, m_length);
        FileSeek(m_file, m_position, 0);
        return 0;
    }
    m_position = static_cast<uint32_t>(end);
    if (m_position > m_length)
        m_length = m_position;
    return n;
}

uint32_t SpoolBuffer::Read(void* buffer, uint32_t n)
{
    if (buffer == nullptr || n == 0 || m_position >= m_length)
        return 0;
    const uint32_t left = m_length - m_position;
    const uint32_t take = n < left ? n : left;
    if (m_file < 0) {
        std::memcpy(buffer, m_data.get() + m_position, take);
        m_position += take;
        return take;
    }
    const uint32_t got = FileRead(m_file, buffer, take, static_cast<int64_t>(m_viewOffset + m_position));
    m_position += got;
    return got;
}

bool SpoolBuffer::Seek(uint32_t position)
{
    if (position > m_length)
        position = m_length;
    if (m_file >= 0 && !FileSeek(m_file, static_cast<int64_t>(m_viewOffset + position), 0))
        return false;
    m_position = position;
    return true;
}

bool SpoolBuffer::Truncate(uint32_t size)
{
    if (size == 0) {
        DropFile();
        m_length = 0;
        m_position = 0;
        return true;
    }
    if (size >= m_length)
        return true;
    // A view is shortened in m_length alone; the file behind it is not cut.
    if (m_file >= 0 && !m_view && !FileTruncate(m_file, size))
        return false;
    m_length = size;
    if (m_position > size)
        m_position = size;
    return true;
}

void SpoolBuffer::Reset(OSAL_FILE handle)
{
    DropFile();
    m_length = 0;
    m_position = 0;
    if (handle < 0)
        return;
    m_file = handle;
    const int64_t size = FileGetSize(handle);
    m_length = size > 0 && size <= 0xFFFFFFFFll ? static_cast<uint32_t>(size) : 0;
    FileSeek(handle, 0, 0);
}

void SpoolBuffer::AdoptFileView(OSAL_FILE handle, uint64_t offset, uint32_t length)
{
    Reset();
    if (handle < 0)
        return;
    m_file = handle;
    m_view = true;
    m_viewOffset = offset;
    m_length = length;
    FileSeek(handle, static_cast<int64_t>(offset), 0);
}

bool SpoolBuffer::FlushToFile()
{
    if (m_file >= 0)
        return true;
    if (!Spill())
        return false;
    return FileSeek(m_file, m_position, 0);
}
