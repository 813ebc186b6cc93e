// The device's ring logs read as a host reads them (docs/log-files.md): the
// entries oldest first, continuation lines joined; and the records of
// "Security.log" that count their repeats (docs/security-file.md).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qx::test {

inline std::vector<std::string> RingLogEntries(const std::string& file)
{
    std::vector<std::string> entries;
    if (file.size() < 110)
        return entries;
    const size_t capacity = (file.size() - 10) / 100;
    const uint32_t count =
        static_cast<uint32_t>(std::strtoul(file.substr(capacity * 100, 10).c_str(), nullptr, 10));
    for (uint32_t n = count > capacity ? count - static_cast<uint32_t>(capacity) : 0; n < count; ++n) {
        const std::string rec = file.substr(100 * (n % capacity), 100);
        const bool continuation = rec.compare(0, 18, std::string(18, ' ')) == 0;
        std::string text = rec.substr(continuation ? 18 : 22, continuation ? 80 : 76);
        text = text.substr(0, text.find('\0'));
        if (continuation && !entries.empty())
            entries.back() += text;
        else
            entries.push_back(text);
    }
    return entries;
}

// A record of repeats: "<text> (x<n>[, <r> refused], last MM/DD/YY hh:mm:ss)";
// a plain line is its text, once.
struct LogRepeat {
    std::string text;
    uint32_t count = 1;
    uint32_t refused = 0;
    std::string last;
};

inline LogRepeat ParseLogRepeat(const std::string& entry)
{
    LogRepeat r;
    r.text = entry;
    const size_t at = entry.rfind(" (x");
    if (at == std::string::npos || entry.back() != ')')
        return r;
    unsigned count = 0, refused = 0;
    char last[32] = {};
    if (std::sscanf(entry.c_str() + at, " (x%u, %u refused, last %31[^)])", &count, &refused, last) == 3 ||
        std::sscanf(entry.c_str() + at, " (x%u, last %31[^)])", &count, last) == 2) {
        r.text = entry.substr(0, at);
        r.count = count;
        r.refused = refused;
        r.last = last;
    }
    return r;
}

}  // namespace qx::test
