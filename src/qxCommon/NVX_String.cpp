/*
 * Converts, formats, cuts, searches and edits wide text held in one std::wstring. Left, Mid and
 * Right build new strings, whereas Replace, the case changes and the trims edit the held text in
 * place. Null text counts as empty in conversions and comparisons, and searches report -1 when
 * nothing matches.
 */
#include "qxCommon/NVX_String.h"

#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <vector>

std::wstring NarrowToWideString(const char* text)
{
    std::wstring r;
    if (text == nullptr)
        return r;
    // The step through unsigned char keeps bytes above 127 positive where char is signed: byte
    // 0xE9 becomes character 233, not a sign-extended value.
    for (const char* p = text; *p; ++p)
        r += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return r;
}

std::string WideToNarrowString(const wchar_t* text)
{
    std::string r;
    if (text == nullptr)
        return r;
    for (const wchar_t* p = text; *p; ++p) {
        const auto c = static_cast<uint32_t>(*p);
        r += c < 256 ? static_cast<char>(c) : '?';
    }
    return r;
}

NVX_String::NVX_String(const char* text) : s_(NarrowToWideString(text)) {}

NVX_String::NVX_String(const wchar_t* text, int count)
{
    // count is an upper limit: wcsnlen stops at an earlier terminator and never reads past count
    // characters, so text needs no terminator within them.
    if (text != nullptr && count > 0)
        s_.assign(text, wcsnlen(text, static_cast<size_t>(count)));
}

std::string NVX_String::Narrow() const
{
    return WideToNarrowString(s_.c_str());
}

int NVX_String::Format(const wchar_t* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = FormatV(fmt, args);
    va_end(args);
    return n;
}

int NVX_String::FormatV(const wchar_t* fmt, va_list args)
{
    // The old text goes before the arguments are read, so no argument may point into this string.
    s_.clear();
    if (fmt == nullptr)
        return 0;
    std::vector<wchar_t> buf(256);
    for (;;) {
        va_list copy;
        // Each attempt consumes its argument list, so every retry with a larger buffer needs a
        // fresh copy of args.
        va_copy(copy, args);
        const int n = vswprintf(buf.data(), buf.size(), fmt, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < buf.size()) {
            s_.assign(buf.data(), static_cast<size_t>(n));
            return n;
        }
        // vswprintf gives -1 both for a short buffer and for a bad format;
        // stop growing at 1M characters.
        if (buf.size() >= (1u << 20))
            return 0;
        // The size runs 256, 1024, 4096 and so on up to 1048576; that last size is still tried
        // before the loop gives up with an empty string.
        buf.resize(buf.size() * 4);
    }
}

NVX_String NVX_String::Left(int n) const
{
    if (n <= 0)
        return NVX_String();
    return NVX_String(s_.substr(0, static_cast<size_t>(n)));
}

NVX_String NVX_String::Mid(int start, int n) const
{
    if (start < 0)
        start = 0;
    // A start at or past the end, or a zero count, gives an empty string; this also keeps substr
    // from throwing on a start beyond the text.
    if (start >= GetLength() || n == 0)
        return NVX_String();
    if (n < 0)
        return NVX_String(s_.substr(static_cast<size_t>(start)));
    return NVX_String(s_.substr(static_cast<size_t>(start), static_cast<size_t>(n)));
}

NVX_String NVX_String::Right(int n) const
{
    if (n <= 0)
        return NVX_String();
    if (n >= GetLength())
        return *this;
    return NVX_String(s_.substr(s_.size() - static_cast<size_t>(n)));
}

int NVX_String::Find(const wchar_t* sub, int start) const
{
    // A start equal to the length is allowed, and an empty sub is then found at that position.
    if (sub == nullptr || start < 0 || start > GetLength())
        return -1;
    const size_t pos = s_.find(sub, static_cast<size_t>(start));
    return pos == std::wstring::npos ? -1 : static_cast<int>(pos);
}

int NVX_String::Find(wchar_t ch, int start) const
{
    if (start < 0 || start > GetLength())
        return -1;
    const size_t pos = s_.find(ch, static_cast<size_t>(start));
    return pos == std::wstring::npos ? -1 : static_cast<int>(pos);
}

int NVX_String::ReverseFind(wchar_t ch) const
{
    const size_t pos = s_.rfind(ch);
    return pos == std::wstring::npos ? -1 : static_cast<int>(pos);
}

int NVX_String::Replace(const wchar_t* from, const wchar_t* to)
{
    if (from == nullptr || *from == 0)
        return 0;
    const std::wstring f(from), t(to ? to : L"");
    int count = 0;
    size_t pos = 0;
    while ((pos = s_.find(f, pos)) != std::wstring::npos) {
        s_.replace(pos, f.size(), t);
        // Skipping the inserted text keeps the search from matching inside it, so replacing "a"
        // with "aa" ends after one pass over the original text.
        pos += t.size();
        ++count;
    }
    return count;
}

int NVX_String::Replace(wchar_t from, wchar_t to)
{
    int count = 0;
    for (auto& c : s_)
        if (c == from) {
            c = to;
            ++count;
        }
    return count;
}

int NVX_String::Compare(const wchar_t* other) const
{
    return wcscmp(s_.c_str(), other ? other : L"");
}

int NVX_String::CompareNoCase(const wchar_t* other) const
{
    const wchar_t* a = s_.c_str();
    const wchar_t* b = other ? other : L"";
    for (;; ++a, ++b) {
        const wint_t ca = towlower(static_cast<wint_t>(*a));
        const wint_t cb = towlower(static_cast<wint_t>(*b));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        // Both characters are equal here, so one terminator means both texts ended; a shorter text
        // has already lost above because 0 sorts first.
        if (ca == 0)
            return 0;
    }
}

NVX_String& NVX_String::MakeLower()
{
    for (auto& c : s_)
        c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    return *this;
}

NVX_String& NVX_String::MakeUpper()
{
    for (auto& c : s_)
        c = static_cast<wchar_t>(towupper(static_cast<wint_t>(c)));
    return *this;
}

NVX_String& NVX_String::TrimLeft()
{
    size_t i = 0;
    while (i < s_.size() && iswspace(static_cast<wint_t>(s_[i])))
        ++i;
    s_.erase(0, i);
    return *this;
}

NVX_String& NVX_String::TrimRight()
{
    size_t n = s_.size();
    while (n > 0 && iswspace(static_cast<wint_t>(s_[n - 1])))
        --n;
    s_.resize(n);
    return *this;
}

NVX_String& NVX_String::Trim()
{
    return TrimRight().TrimLeft();
}
