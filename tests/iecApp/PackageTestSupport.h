// What the package tests share: a bitwise CRC-32C written from the
// algorithm's definition (independent of the library's table), a writer of
// nodes by hand (for packages the library would never write), and a reader
// that walks a package file by Size checking every check value.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pkgtest {

inline uint32_t BitwiseCrc32c(const std::string& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1u) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return ~crc;
}

inline std::string Hex8(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

inline std::string Dec10(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%010u", v);
    return b;
}

// One node: "<manifest>;Size:..;" + fields + "CRC32C:..;MCRC32C:..;</manifest>;"
// + content. sizeOverride replaces the true Size when set.
inline std::string HandNode(const std::string& fields, const std::string& content, long sizeOverride = -1)
{
    const std::string tail = "CRC32C:" + Hex8(BitwiseCrc32c(content)) + ";MCRC32C:;</manifest>;";
    const size_t manifestLength = std::string("<manifest>;Size:0000000000;").size() + fields.size() + tail.size() + 8;
    const uint32_t size = sizeOverride >= 0 ? static_cast<uint32_t>(sizeOverride)
                                            : static_cast<uint32_t>(manifestLength + content.size());
    std::string m = "<manifest>;Size:" + Dec10(size) + ";" + fields + tail;
    const uint32_t mcrc = BitwiseCrc32c(m);
    m.insert(m.rfind("MCRC32C:;") + 8, Hex8(mcrc));
    return m + content;
}

// Reads a package stream as its format says, independently of the library:
// every node's MCRC32C and CRC32C checked, sub-nodes found by Size. Files
// are collected as (FilePath + Name, content bytes).
struct ReadFile {
    std::string path;
    std::string content;
};

inline std::string Value(const std::string& manifest, const std::string& key)
{
    const size_t p = manifest.find(";" + key + ":");
    if (p == std::string::npos)
        return "";
    const size_t b = p + key.size() + 2;
    return manifest.substr(b, manifest.find(';', b) - b);
}

inline bool ReadNode(const std::string& bytes, size_t at, std::vector<ReadFile>* files, size_t* size)
{
    const size_t end = bytes.find("</manifest>;", at);
    if (bytes.compare(at, 11, "<manifest>;") != 0 || end == std::string::npos)
        return false;
    const std::string m = bytes.substr(at, end + 12 - at);
    const size_t mc = m.rfind("MCRC32C:");
    std::string without = m;
    without.erase(mc + 8, 8);
    if (Hex8(BitwiseCrc32c(without)) != m.substr(mc + 8, 8))
        return false;
    *size = std::stoul(Value(m, "Size"));
    if (*size < m.size() || at + *size > bytes.size())
        return false;
    const std::string content = bytes.substr(at + m.size(), *size - m.size());
    if (Hex8(BitwiseCrc32c(content)) != Value(m, "CRC32C"))
        return false;
    if (Value(m, "PackageType") == "File") {
        files->push_back({Value(m, "FilePath") + Value(m, "Name"), content});
        return true;
    }
    const unsigned long count = std::stoul(Value(m, "NumSubPkgs"));
    size_t offset = m.size();
    for (unsigned long i = 0; i < count; ++i) {
        size_t childSize = 0;
        if (!ReadNode(bytes, at + offset, files, &childSize))
            return false;
        offset += childSize;
    }
    return offset == *size;
}

}  // namespace pkgtest
