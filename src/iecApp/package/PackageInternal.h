// Helpers the package library's files share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "iecApp/package/Package.h"
#include "osal/osal_debug.h"

// Debug print with its location line.
#define PKG_DEBUG(...)                                       \
    do {                                                     \
        PrintDebugString(0, __FILE__name, __LINE__);         \
        PrintDebugString(__VA_ARGS__);                       \
    } while (0)

namespace pkgi {

constexpr const char* kOpen = "<manifest>;";
constexpr const char* kClose = "</manifest>;";
constexpr uint32_t kBlock = 8000;

std::string Dec10(uint32_t v);
std::string Hex8(uint32_t v);
// Reads up to length bytes at offset; false on a failed read.
bool ReadAt(OSAL_FILE file, uint64_t offset, void* buffer, uint32_t length, uint32_t* got);
// Fills the CRC32C placeholder with finish(crc) and inserts MCRC32C.
void FinishManifest(std::string& manifest, uint32_t contentCrc);
// Text between marker and the next ';' ("" when missing; *found tells).
std::string FieldAfter(const std::string& text, const char* marker, bool* found = nullptr);
// digits decimal digits at pos; false when they are not all digits.
bool Digits(const std::string& text, size_t pos, size_t digits, uint32_t* value);
// Manifest CRC check: *stored and *computed; false when MCRC32C is missing
// or not where the format puts it (8 hex digits, then ";</manifest>;").
bool CheckManifestCrc(const std::string& manifest, uint32_t* computed);
// The 8 hex digits after the CRC32C field; false when missing.
bool ContentCrcField(const std::string& manifest, uint32_t* value);
// Frees a node whose last holder let it go.
void Unref(PackageNode* node);
bool IsSeparator(char c);

}  // namespace pkgi
