// Bounded copies into fixed character buffers (paths and names in records).
#pragma once

#include <cstdint>

// Copies at most min(count, dstSize) characters of src, stopping after a
// copied NUL, and zero-fills the rest of dst; returns 0. A null dst or src
// zero-fills dst (when it has a size) and returns 1. When src is not
// shorter than what was copied, dst has no terminator (a fixed-width field);
// StrCatN refuses such a buffer.
int StrCopyN(char* dst, int dstSize, const char* src, uint32_t count);

// Appends at most count characters of src and a NUL; returns 0. Empties dst
// and returns 1 when count or dstSize is 0, dst or src is null, or the free
// room (dstSize minus the length of dst, counted at most up to dstSize) is
// not greater than count.
int StrCatN(char* dst, uint32_t dstSize, const char* src, uint32_t count);

// dir, a '\' unless dir ends with one, then file without its leading '\';
// returns 0, or 1 when it does not fit (dst then empty) or dir is empty or
// null.
int PathJoinN(char* dst, uint32_t dstSize, const char* dir, const char* file);
