// Wide-character string used for names and paths throughout the program.
// Narrow text converts byte for byte (each byte one character, characters
// above 255 become '?'), so conversions never fail and ASCII paths are kept.
#pragma once

#include <cstdarg>
#include <string>

class NVX_String {
public:
    NVX_String() = default;
    NVX_String(const wchar_t* text) : s_(text ? text : L"") {}
    NVX_String(const char* text);
    NVX_String(const std::wstring& text) : s_(text) {}
    NVX_String(const wchar_t* text, int count);

    int GetLength() const { return static_cast<int>(s_.size()); }
    bool IsEmpty() const { return s_.empty(); }
    void Empty() { s_.clear(); }
    const wchar_t* c_str() const { return s_.c_str(); }
    operator const wchar_t*() const { return s_.c_str(); }
    const std::wstring& wstr() const { return s_; }
    // Narrow copy (byte per character).
    std::string Narrow() const;

    wchar_t GetAt(int i) const { return (i >= 0 && i < GetLength()) ? s_[static_cast<size_t>(i)] : L'\0'; }

    // printf-style formatting (wide format: %s takes a narrow char*, %ls a
    // wide one). Returns the new length.
    int Format(const wchar_t* fmt, ...);
    int FormatV(const wchar_t* fmt, va_list args);

    NVX_String Left(int n) const;
    NVX_String Mid(int start, int n = -1) const;
    NVX_String Right(int n) const;

    // Index of the first match at or after start, -1 when none.
    int Find(const wchar_t* sub, int start = 0) const;
    int Find(wchar_t ch, int start = 0) const;
    int ReverseFind(wchar_t ch) const;
    // Replaces every occurrence; returns the number replaced.
    int Replace(const wchar_t* from, const wchar_t* to);
    int Replace(wchar_t from, wchar_t to);

    int Compare(const wchar_t* other) const;
    // Case-insensitive: <0, 0, >0 like wcscmp.
    int CompareNoCase(const wchar_t* other) const;

    NVX_String& MakeLower();
    NVX_String& MakeUpper();
    NVX_String& Trim();
    NVX_String& TrimLeft();
    NVX_String& TrimRight();

    NVX_String& operator+=(const NVX_String& o) { s_ += o.s_; return *this; }
    NVX_String& operator+=(const wchar_t* o) { if (o) s_ += o; return *this; }
    NVX_String& operator+=(wchar_t c) { s_ += c; return *this; }
    friend NVX_String operator+(const NVX_String& a, const NVX_String& b) { return NVX_String(a.s_ + b.s_); }
    friend NVX_String operator+(const NVX_String& a, const wchar_t* b) { NVX_String r(a); r += b; return r; }
    friend NVX_String operator+(const wchar_t* a, const NVX_String& b) { NVX_String r(a); r += b; return r; }
    friend bool operator==(const NVX_String& a, const NVX_String& b) { return a.s_ == b.s_; }
    friend bool operator==(const NVX_String& a, const wchar_t* b) { return a.s_ == (b ? b : L""); }
    friend bool operator<(const NVX_String& a, const NVX_String& b) { return a.s_ < b.s_; }

private:
    std::wstring s_;
};

// Byte-per-character conversions used by NVX_String and the text helpers.
std::wstring NarrowToWideString(const char* text);
std::string WideToNarrowString(const wchar_t* text);
