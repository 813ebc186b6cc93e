// The setup download of a turbine meter run built from the setup record
// it reports ('R'), as a host tool makes it (docs/turbine-meter-run.md);
// shared by the run's own tests and those of a host of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx::aga7test {

// The download layout of 'R' as a host tool makes it: {'R' offset, download
// offset, bytes}; from 'R' byte 272 on every field is 41 bytes earlier.
struct Span {
    uint16_t r, d, n;
};
inline constexpr Span kDownloadSpans[] = {
    {10, 3, 1},   {13, 4, 1},   {16, 5, 1},   {19, 6, 1},   {22, 7, 3},   {25, 10, 4},  {29, 14, 2},
    {31, 16, 2},  {33, 18, 1},  {34, 19, 8},  {50, 35, 16}, {66, 51, 4},  {70, 55, 8},  {98, 63, 9},
    {107, 72, 6}, {117, 82, 24}, {141, 106, 11}, {152, 117, 1}, {160, 119, 92}, {252, 211, 20},
};

inline std::string DownloadOf(const std::string& r, size_t length)
{
    std::string d(length, '\0');
    for (const Span& s : kDownloadSpans)
        if (s.d + s.n <= length && s.r + s.n <= r.size())
            d.replace(s.d, s.n, r, s.r, s.n);
    for (size_t i = 231; i < length && i + 41 < r.size(); ++i)
        d[i] = r[i + 41];
    return d;
}

}  // namespace qx::aga7test
