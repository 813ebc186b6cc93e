// What the fuzz targets share: one temporary root folder per process (files
// the targets write or read back live there, never on the host outside it),
// and small helpers to lay a fuzzer's bytes into a file of that root.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qxLog/SystemLog.h"

namespace qx::fuzz {

// The root of this process (made under $TMPDIR or /tmp on first use, set as
// the platform root, removed at exit).
const std::string& FuzzRoot();

// Writes bytes to a device path under the root ("/qxData/x"), making its
// folders; true when every byte was written.
bool WriteRootFile(const std::string& devicePath, const uint8_t* data, size_t size);

// The bytes of a device path under the root; empty when it cannot be read.
std::string ReadRootFile(const std::string& devicePath);

// Removes a device path (file or folder tree) under the root.
void RemoveRootPath(const std::string& devicePath);

// An input as files: chunks of {u8 file, u16 length, bytes}; a last chunk
// cut short keeps what is there.
struct FileChunk {
    uint8_t file;
    std::string bytes;
};
std::vector<FileChunk> SplitFileChunks(const uint8_t* data, size_t size);

// Each chunk of the input written to the file its number picks (modulo the
// count of files).
template <size_t N>
void WriteFileChunks(const uint8_t* data, size_t size, const char* const (&files)[N])
{
    for (const FileChunk& c : SplitFileChunks(data, size))
        WriteRootFile(files[c.file % N], reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
}

// A program path ("\\WLIO-5") as a path of the data tree ("/qxData/WLIO-5").
inline std::string DataTreePath(const std::string& programPath)
{
    std::string p = "/qxData" + programPath;
    for (char& c : p)
        if (c == '\\')
            c = '/';
    return p;
}

// Puts a file back as it was kept: empty bytes mean it did not exist.
inline void RestoreRootFile(const std::string& devicePath, const std::string& bytes)
{
    if (bytes.empty())
        RemoveRootPath(devicePath);
    else
        WriteRootFile(devicePath, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// What the apps logged is dropped (nothing writes the system log here).
inline void DrainSystemLog()
{
    SystemLogEntry e;
    while (PopSystemLogEntry(&e)) {
    }
}

// Takes a fuzzer's bytes from the front; past the end it gives zeros and
// empty texts, so a short input is still a whole case.
struct InputReader {
    const uint8_t* p;
    size_t n;
    template <typename T>
    T Take()
    {
        T v{};
        const size_t k = std::min(sizeof v, n);
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
    uint8_t Byte() { return Take<uint8_t>(); }
    std::string Bytes(size_t want)
    {
        const size_t k = std::min(want, n);
        std::string s(reinterpret_cast<const char*>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

} // namespace qx::fuzz
