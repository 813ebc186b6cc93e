// Splitting a path into its components, for the device's wide paths and
// the host's narrow ones alike.
#pragma once

#include <string>
#include <vector>

template <typename Char>
constexpr bool IsPathSeparator(Char c)
{
    return c == Char('\\') || c == Char('/');
}

// Components at either separator, without empty and "." ones; ".." is
// kept for the resolver.
template <typename Char>
std::vector<std::basic_string<Char>> SplitPathParts(const std::basic_string<Char>& s)
{
    std::vector<std::basic_string<Char>> parts;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsPathSeparator(s[i]))
            ++i;
        size_t j = i;
        while (j < s.size() && !IsPathSeparator(s[j]))
            ++j;
        if (j > i) {
            std::basic_string<Char> c = s.substr(i, j - i);
            if (c.size() != 1 || c[0] != Char('.'))
                parts.push_back(std::move(c));
        }
        i = j;
    }
    return parts;
}
