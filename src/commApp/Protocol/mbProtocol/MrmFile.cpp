/*
 * Turns an offset inside a Modbus map into the register address stored for it. Load comes first:
 * it drops what an earlier load left, reads the header and, if asked, the whole table, from which
 * the run lengths are worked out once. After that, references come from memory or, without a
 * table, from the file, through the handle that Open keeps until Close or through a short visit of
 * its own. StoredReference applies the range and auto-increment rules, and ReadReference adds the
 * test that the register exists.
 */
#include "commApp/Protocol/mbProtocol/MrmFile.h"

#include <algorithm>
#include <cstring>

#include "commApp/Protocol/mbProtocol/MbFiles.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"

bool WriteMrmFile(const char* path, const MrmHeader& header, const Register* refs, uint32_t refCount)
{
    return MbWriteRefFile(path, &header, sizeof header, refs, refCount);
}

bool MrmMap::Load(const std::string& dir, const std::string& name, uint8_t appNo)
{
    Close();
    m_name = name.substr(0, 64);
    m_path = dir + "\\" + name;
    m_usable = false;
    m_tableLoaded = false;
    m_table.clear();
    m_runs.clear();
    OSAL_FILE f = FileOpenRead(m_path.c_str());
    if (!FileHandleValid(f))
        return false;
    if (FileRead(f, &m_header, sizeof m_header, 0) != sizeof m_header) {
        FileClose(f);
        return false;
    }
    if (m_header.kind == kMrmKind && m_header.version <= kMrmVersionMax) {
        m_usable = true;
        if (m_header.tableInMemory != 0) {
            // With auto-increment the file holds a single reference, whatever count says.
            // Otherwise count 10 means 40 bytes after the header. A count of 0 needs no read and
            // passes as a loaded, empty table.
            const uint32_t n = m_header.autoIncrement != 0 ? 1u : m_header.count;
            m_table.resize(n);
            const uint32_t want = 4u * n;
            const uint32_t got = n == 0 ? 0 : FileRead(f, m_table.data(), want, sizeof m_header);
            if (got == want) {
                m_tableLoaded = true;
                ResolveRuns();
            } else {
                QX_LOCATION();
                PrintDebugString("App(%d) %s file needs %d but only had %d", appNo, m_name.c_str(),
                                 static_cast<int>(want), static_cast<int>(got));
                // The map stays usable without its table: ReadStored then goes to the file for
                // each reference, so those that are present still resolve.
                m_table.clear();
            }
        }
    }
    FileClose(f);
    return true;
}

void MrmMap::ResolveRuns()
{
    m_runs.clear();
    if (m_header.autoIncrement != 0)
        return;
    m_runs.assign(m_table.size(), 1);
    // Goes backwards so that the run of the next value is final before it is extended: indexes 5,
    // 6, 7, 20 in one array give runs 3, 2, 1, 1.
    for (size_t i = m_table.size(); i-- > 1;) {
        const Register& a = m_table[i - 1];
        const Register& b = m_table[i];
        if (b.app == a.app && b.array == a.array && a.index != 0xFFFF && b.index == a.index + 1)
            m_runs[i - 1] = m_runs[i] + 1;
    }
}

uint32_t MrmMap::RunFrom(uint32_t offset) const
{
    if (!m_usable || offset >= m_header.count)
        return 1;
    if (m_header.autoIncrement == 1 && m_tableLoaded) {
        // One reference, its index grown by the offset: a run up to the
        // end of the map or of the index range.
        const uint32_t index = m_table[0].index + offset;
        if (index > 0xFFFF)
            return 1;
        // With index 65530, offset 2 and count 20, 18 values remain in the map but only 4 indexes
        // (65532 to 65535), so the run is 4.
        return std::min<uint32_t>(m_header.count - offset, 0x10000u - index);
    }
    // m_runs is empty when the table is not in memory or one reference serves all values; each
    // value then stands alone.
    return offset < m_runs.size() ? m_runs[offset] : 1;
}

bool MrmMap::Open()
{
    if (m_tableLoaded || FileHandleValid(m_file))
        return true;
    m_file = FileOpenRead(m_path.c_str());
    return FileHandleValid(m_file);
}

void MrmMap::Close()
{
    if (FileHandleValid(m_file))
        FileClose(m_file);
    m_file = OSAL_INVALID_FILE;
}

bool MrmMap::ReadStored(uint32_t i, Register* out)
{
    if (m_tableLoaded) {
        if (i >= m_table.size())
            return false;
        *out = m_table[i];
        return true;
    }
    // Reference i follows the 10-byte header at 10 + 4 * i, so reference 3 starts at byte 22.
    const int64_t at = static_cast<int64_t>(sizeof m_header) + 4 * static_cast<int64_t>(i);
    if (FileHandleValid(m_file))
        return FileRead(m_file, out, 4, at) == 4;
    // Not opened for a request (a register read of the protocol): a short
    // visit of the file.
    OSAL_FILE f = FileOpenRead(m_path.c_str());
    if (!FileHandleValid(f))
        return false;
    const bool ok = FileRead(f, out, 4, at) == 4;
    FileClose(f);
    return ok;
}

bool MrmMap::StoredReference(uint32_t offset, Register* out)
{
    if (out == nullptr || !m_usable || offset >= m_header.count)
        return false;
    Register r{};
    if (!ReadStored(m_header.autoIncrement != 0 ? 0 : offset, &r))
        return false;
    if (m_header.autoIncrement == 1)
        r.index = static_cast<uint16_t>(r.index + offset);
    *out = r;
    return true;
}

bool MrmMap::ReferenceExists(const Register& r)
{
    return AppRegisterGetSize(r.app, r.array, r.index) != 0;
}

bool MrmMap::ReadReference(uint32_t offset, Register* out)
{
    // Works on a local copy, so out keeps its old content when either step fails.
    Register r{};
    if (!StoredReference(offset, &r) || !ReferenceExists(r))
        return false;
    *out = r;
    return true;
}
