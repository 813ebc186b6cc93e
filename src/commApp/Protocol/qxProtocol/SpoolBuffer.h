// A byte buffer that lives in memory up to 64 KB and spills into a file of
// the data tree beyond ("\InBuff" and "\OutBuff" of a protocol's app
// directory). Once it has a file it keeps all of its content there.
//
// Reads and writes work at the position, which they move on; the length is
// the end of what was written. A write that cannot be stored whole (the
// spill file cannot be made or written) stores nothing and answers 0, so
// the caller answers its error and never sends half a buffer.
//
// One thread uses a spool (the protocol thread that owns it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "osal/osal_file.h"

class SpoolBuffer {
public:
    static constexpr uint32_t kMemorySize = 65536;

    // path: the spill file's program path (mapped into the data tree).
    explicit SpoolBuffer(const std::string& path = std::string());
    // Closes and deletes the spill file.
    ~SpoolBuffer();
    SpoolBuffer(const SpoolBuffer&) = delete;
    SpoolBuffer& operator=(const SpoolBuffer&) = delete;

    // Sets the spill path; a spool that has a file keeps it until Reset or
    // Truncate(0).
    void SetPath(const std::string& path) { m_path = path; }
    const std::string& GetPath() const { return m_path; }

    // n bytes at the position (n, or 0 when nothing could be stored).
    uint32_t Write(const void* data, uint32_t n);
    // Up to n bytes from the position; the bytes read.
    uint32_t Read(void* buffer, uint32_t n);
    // Moves the position (clamped to the length); false for a failed file
    // seek.
    bool Seek(uint32_t position);
    void Rewind() { Seek(0); }
    uint32_t Tell() const { return m_position; }
    uint32_t Size() const { return m_length; }
    // 0 empties the spool and deletes its file; another size cuts the
    // content there (the position follows).
    bool Truncate(uint32_t size);
    void Clear() { Truncate(0); }
    // Drops the content and any file, then adopts handle (a file of the
    // layer, opened for reading and writing; -1 for none) as the content,
    // positioned at its start. To adopt a file under the spill path: Reset()
    // first, move the file there, then Reset(handle).
    void Reset(OSAL_FILE handle = OSAL_INVALID_FILE);
    // Writes the memory content into the spill file, so the file holds it
    // all (and takes the writes that follow); false when that fails.
    bool FlushToFile();
    // Drops the content and any file, then serves length bytes of another
    // file from offset as the content, read-only (writes store nothing);
    // the handle (of the layer) is closed, never deleted, when the spool
    // lets it go. An answer read from a file goes out window by window.
    void AdoptFileView(OSAL_FILE handle, uint64_t offset, uint32_t length);
    bool IsFileView() const { return m_view; }
    bool InFile() const { return m_file >= 0; }
    OSAL_FILE FileHandle() const { return m_file; }

private:
    bool Spill();
    void DropFile();

    uint32_t m_length = 0;
    uint32_t m_position = 0;
    std::unique_ptr<uint8_t[]> m_data;
    OSAL_FILE m_file = OSAL_INVALID_FILE;
    std::string m_path;
    bool m_view = false;
    uint64_t m_viewOffset = 0;
};
