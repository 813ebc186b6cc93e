/*
 * Turns register addresses in an older numbering into current ones, and keeps, parses, prints and
 * exposes the tables that drive this. Content arrives from BuildDefaults, from ParseText or
 * through Set, and FormatText prints it in the form ParseText reads. Translate goes from the old
 * app through the map to a current app, takes that app's type, and scans the run of rows beginning
 * at the type's firstRow. That needs rows of one type to lie next to each other and firstRow to be
 * refreshed whenever rows change. One non-recursive mutex guards all tables, so the private
 * helpers don't lock and rely on their caller.
 */
#include "commApp/Protocol/qxProtocol/QxAliases.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"

namespace {

// Sizes old hosts see, by register type 0-15.
constexpr int kOldTypeSizes[16] = {1, 1, 1, 2, 2, 4, 4, 4, 65, 0, 4, 4, 4, 4, 1, 1};

// Must stay above the highest old app number in BuildDefaults' kMap (20), because the entries are
// stored there without a bounds check.
constexpr uint32_t kDefaultMapSize = 24;
// The parts of the default tables this program fixes.
constexpr const char* kDefaultFlashText = "2103900-001";
constexpr const char* kDefaultHardwareText = "2103901-001";
// App types that get a type text, in this order (a later text of the same
// type replaces the earlier one).
constexpr uint8_t kDefaultTextTypes[17] = {0, 1, 2, 3, 16, 10, 18, 15, 7, 4, 5, 8, 9, 15, 32, 56, 59};

// Copies at most length characters, stopping early at a NUL, so text need not be terminated. The
// field is cleared first, which terminates the result and leaves no remains of a longer earlier
// text. size must be at least 1, as size - 1 would wrap at 0.
void SetText(char* field, size_t size, const char* text, size_t length)
{
    std::memset(field, 0, size);
    const size_t n = std::min({length, size - 1, static_cast<size_t>(kAliasTextMax)});
    size_t i = 0;
    while (i < n && text[i] != 0)
        ++i;
    std::memcpy(field, text, i);
}

// The value-initialised row keeps the two filler bytes zero.
AliasRow MakeRow(uint8_t type, uint8_t curArray, uint16_t curIndex, uint8_t oldArray, uint16_t oldIndex, uint8_t regType)
{
    AliasRow r{};
    r.appType = type;
    r.curArray = curArray;
    r.curIndex = curIndex;
    r.oldArray = oldArray;
    r.oldIndex = oldIndex;
    r.regType = regType;
    return r;
}

// The part-number text of an app type as the catalog has it ("" without).
std::string CatalogPartText(uint8_t type)
{
    const AppTypeDescriptor* catalog = GetAppCatalog();
    // The scan starts at row 1 and the first row of the type wins. A part number of 2103900 with
    // revision 1 gives "2103900-001".
    for (uint32_t i = 1; catalog != nullptr && i < kAppCatalogRows; ++i) {
        if (catalog[i].type == type) {
            char t[32];
            std::snprintf(t, sizeof t, "%07u-%03u", static_cast<unsigned>(catalog[i].partNumber),
                          static_cast<unsigned>(catalog[i].revision));
            return t;
        }
    }
    return std::string();
}

// ---- Reading the file's lines -------------------------------------------------------------

struct Cursor {
    const char* p;
    const char* end;
    bool AtEnd() const { return p >= end; }
};

// A decimal number at the cursor (saturated at 32 bits); false without a digit.
bool ReadNumber(Cursor& c, uint32_t* out)
{
    // On false neither the cursor nor *out has changed, so callers keep their initial value.
    if (c.AtEnd() || !std::isdigit(static_cast<unsigned char>(*c.p)))
        return false;
    uint64_t v = 0;
    while (!c.AtEnd() && std::isdigit(static_cast<unsigned char>(*c.p))) {
        v = v * 10 + static_cast<uint64_t>(*c.p - '0');
        // Clamping after each digit keeps v * 10 + 9 well inside 64 bits, however many digits
        // follow; all of them are still consumed.
        if (v > 0xFFFFFFFFull)
            v = 0xFFFFFFFFull;
        ++c.p;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Skips to the next digit; star: a '*' met first answers true in *sawStar.
bool SkipToDigit(Cursor& c, bool* sawStar)
{
    // On true the cursor stands on a digit, or just past the star. *sawStar is not cleared here,
    // so the caller sets it to false first. With a null sawStar a '*' is skipped like any other
    // separator.
    while (!c.AtEnd() && !std::isdigit(static_cast<unsigned char>(*c.p))) {
        if (sawStar != nullptr && *c.p == '*') {
            *sawStar = true;
            ++c.p;
            return true;
        }
        ++c.p;
    }
    return !c.AtEnd();
}

bool IsRowLine(const char* p, const char* end)
{
    // Both passes of ParseText use this same test, so the rows counted in the first match the
    // lines taken as rows in the second.
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    return p < end && std::isdigit(static_cast<unsigned char>(*p));
}

// Calls f with the bounds of each line, without its line feed and one preceding carriage return,
// until f returns false. A last line without a line feed is still delivered; the text needs no
// terminating NUL.
template <typename F>
void ForEachLine(const char* text, size_t length, F f)
{
    const char* p = text;
    const char* end = text + length;
    while (p < end) {
        const char* e = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = e != nullptr ? e : end;
        const char* trimmed = lineEnd;
        if (trimmed > p && trimmed[-1] == '\r')
            --trimmed;
        if (!f(p, trimmed))
            return;
        p = e != nullptr ? e + 1 : end;
    }
}

}  // namespace

// Types outside 0-15, including the -1 of a translation without a row, give 0.
int AliasTypeSize(int type) { return type >= 0 && type < 16 ? kOldTypeSizes[type] : 0; }

// m_types has its 256 entries from here on, so an 8-bit app type can index it without a check.
CqxAliasTables::CqxAliasTables() { ResetTypeTexts(); }

// Drops both the texts and the group starts. Whoever calls this has to set firstRow again for rows
// that remain.
void CqxAliasTables::ResetTypeTexts()
{
    m_types.assign(kAliasTypeCount, AliasTypeText{});
    for (AliasTypeText& t : m_types)
        t.firstRow = kAliasNoRow;
}

// Discards the old entries: every app number starts unmapped, even when the size stays the same. A
// size of 300 becomes 256.
void CqxAliasTables::NewMap(uint32_t size)
{
    m_map.assign(std::min(size, kAliasMapMax), kAliasUnmapped);
}

// Besides zeroing the rows this clears the type texts, since both the texts and firstRow live in
// m_types.
void CqxAliasTables::NewRows(uint32_t count)
{
    m_rows.assign(std::min(count, kAliasRowMax), AliasRow{});
    ResetTypeTexts();
}

void CqxAliasTables::BuildDefaults()
{
    std::lock_guard<std::mutex> g(m_lock);
    NewMap(kDefaultMapSize);
    const struct {
        uint8_t oldApp;
        uint16_t app;
    } kMap[] = {{0, 0}, {1, 1}, {7, 7}, {11, 11}, {18, 121}, {20, 51}};
    for (const auto& e : kMap)
        m_map[e.oldApp] = e.app;
    SetText(m_flash, sizeof m_flash, kDefaultFlashText, std::strlen(kDefaultFlashText));
    SetText(m_hardware, sizeof m_hardware, kDefaultHardwareText, std::strlen(kDefaultHardwareText));

    // Rows are appended type by type to keep each group in one run: type 1 starts at row 0, type 4
    // at 11, type 15 at 23 and type 56 at 40, for 375 rows in all.
    std::vector<AliasRow> rows;
    // I/O Interface (type 1): the old analog inputs and their scaled values.
    rows.push_back(MakeRow(1, 2, 0, 2, 4096, RegTypeFLOAT));
    rows.push_back(MakeRow(1, 2, 1, 2, 4097, RegTypeFLOAT));
    rows.push_back(MakeRow(1, 2, 4, 2, 8192, RegTypeFLOAT));
    rows.push_back(MakeRow(1, 2, 5, 2, 8193, RegTypeFLOAT));
    // Rows with equal old and current addresses still matter: without a matching row Translate
    // leaves the old app number in the address and sets no register type.
    for (uint16_t i = 0; i <= 6; ++i)
        rows.push_back(MakeRow(1, 3, i, 3, i, RegTypeFLOAT));
    // AGA-3 meter runs (type 4): arrays 3 and 7 as they were.
    for (uint8_t a : {3, 7})
        for (uint16_t i = 0; i < 6; ++i)
            rows.push_back(MakeRow(4, a, i, a, i, RegTypeFLOAT));
    // Type 15: old arrays 0-17 at index 61440 are arrays 100-117 (116 has none).
    for (uint8_t k = 0; k <= 17; ++k)
        if (k != 16)
            rows.push_back(MakeRow(15, static_cast<uint8_t>(100 + k), 0, k, 61440, RegTypeFLOAT));
    // Type 56: old 132.0-132.9 are 38.1-38.10; the other registers keep
    // their addresses, one array per register type.
    for (uint16_t i = 0; i < 10; ++i)
        rows.push_back(MakeRow(56, 38, static_cast<uint16_t>(i + 1), 132, i, RegTypeUINT));
    const struct {
        uint8_t type;
        uint16_t count;
    } kKept[] = {{RegTypeBOOL, 12},  {RegTypeUCHAR, 50}, {RegTypeUINT, 43},
                 {RegTypeULONG, 52}, {RegTypeFLOAT, 165}, {RegTypeSTRING, 3}};
    // The register type code doubles as the array number on both sides of these rows.
    for (const auto& k : kKept)
        for (uint16_t i = 0; i < k.count; ++i)
            rows.push_back(MakeRow(56, k.type, i, k.type, i, k.type));
    m_rows = rows;
    // Has to come before the two loops below, as it would wipe the group starts and texts they
    // fill in.
    ResetTypeTexts();
    for (uint32_t i = 0; i < m_rows.size(); ++i)
        if (i == 0 || m_rows[i].appType != m_rows[i - 1].appType)
            m_types[m_rows[i].appType].firstRow = i;
    for (uint8_t type : kDefaultTextTypes) {
        const std::string t = CatalogPartText(type);
        SetText(m_types[type].text, sizeof m_types[type].text, t.c_str(), t.size());
    }
    m_changed = true;
}

// Works in two passes: the first counts row lines, the second fills the tables under the lock.
// With rebuild the row table is made anew at that size and type texts are cleared; otherwise rows
// are overwritten from row 0 and those beyond the text's rows stay. The map stays too, unless a
// size line replaces it. On false nothing has been changed. m_changed is left alone either way.
bool CqxAliasTables::ParseText(const char* text, size_t length, bool rebuild)
{
    if (text == nullptr)
        return false;
    uint32_t fileRows = 0;
    ForEachLine(text, length, [&](const char* p, const char* e) {
        if (IsRowLine(p, e))
            ++fileRows;
        return true;
    });
    std::lock_guard<std::mutex> g(m_lock);
    uint32_t count = 0;
    if (rebuild) {
        if (fileRows == 0)
            return false;
        NewRows(fileRows);
        // Taken from the table and not from fileRows, because NewRows caps the count at 65535.
        count = static_cast<uint32_t>(m_rows.size());
    } else {
        count = std::min<uint32_t>(fileRows, static_cast<uint32_t>(m_rows.size()));
    }
    uint32_t row = 0;
    // No app type equals -1, so the first row always opens a group.
    int lastType = -1;
    ForEachLine(text, length, [&](const char* p, const char* e) {
        Cursor c{p, e};
        if (c.AtEnd())
            return true;
        // For "!9998,2103900-001,Flash" n is 9998, the comma is stepped over, and the text runs
        // through digits and dashes up to the next comma, so the trailing label is dropped.
        if (*p == '!') {
            ++c.p;
            uint32_t n = 0;
            if (!ReadNumber(c, &n) || c.AtEnd())
                return true;
            ++c.p;  // one separator
            const char* start = c.p;
            while (!c.AtEnd() && (std::isdigit(static_cast<unsigned char>(*c.p)) || *c.p == '-'))
                ++c.p;
            const size_t len = static_cast<size_t>(c.p - start);
            if (n == kAliasRegFlash)
                SetText(m_flash, sizeof m_flash, start, len);
            else if (n == kAliasRegHardware)
                SetText(m_hardware, sizeof m_hardware, start, len);
            else if (n < kAliasTypeCount)
                SetText(m_types[n].text, sizeof m_types[n].text, start, len);
            return true;
        }
        // "#18,121" maps old app 18 to 121, while "#9998,24" creates an empty map of 24 entries.
        // The size line must therefore precede the entries, or it erases them. Entries past the
        // map's size are ignored.
        if (*p == '#') {
            ++c.p;
            uint32_t n = 0;
            uint32_t v = 0;
            if (!ReadNumber(c, &n) || !SkipToDigit(c, nullptr) || !ReadNumber(c, &v))
                return true;
            if (n == kAliasRegMapSize)
                NewMap(v);
            else if (n < m_map.size())
                m_map[n] = static_cast<uint16_t>(v);
            return true;
        }
        if (!IsRowLine(p, e))
            return true;  // a comment
        // The row table is full. Returning false ends the whole pass, so later lines of any kind
        // are not read.
        if (row >= count)
            return false;
        // Fields missing at the end of a line stay 0.
        uint32_t f[6] = {};
        // Any run of non-digits separates fields, so "56,38.1,132.0,5" gives 56, 38, 1, 132, 0, 5.
        // Only the fifth field, the old index, accepts '*', which is stored as 61000.
        for (int k = 0; k < 6; ++k) {
            bool star = false;
            if (!SkipToDigit(c, k == 4 ? &star : nullptr))
                break;
            if (star) {
                f[k] = kAliasAnyIndex;
                continue;
            }
            ReadNumber(c, &f[k]);
        }
        AliasRow r = MakeRow(static_cast<uint8_t>(f[0]), static_cast<uint8_t>(f[1]), static_cast<uint16_t>(f[2]),
                             static_cast<uint8_t>(f[3]), static_cast<uint16_t>(f[4]), static_cast<uint8_t>(f[5]));
        m_rows[row] = r;
        // A new run of a type moves its start here, so if a type occurs in two separate runs the
        // later one counts.
        if (lastType != r.appType)
            m_types[r.appType].firstRow = row;
        lastType = r.appType;
        ++row;
        return true;
    });
    return true;
}

// The order suits ParseText: the size line comes first because it resets the map, then the
// entries, texts and rows in table order, which preserves the groups. An any-index row is written
// as 61000 rather than '*', and reads back the same.
std::string CqxAliasTables::FormatText() const
{
    std::lock_guard<std::mutex> g(m_lock);
    std::string s;
    char line[160];
    s += "// K5K6 ALIAS size\n";
    std::snprintf(line, sizeof line, "#%d,%lu\n", static_cast<int>(kAliasRegMapSize),
                  static_cast<unsigned long>(m_map.size()));
    s += line;
    s += "// K5app, K6app\n";
    for (size_t i = 0; i < m_map.size(); ++i) {
        // Left out because a map created by the size line starts with all entries unmapped.
        if (m_map[i] == kAliasUnmapped)
            continue;
        std::snprintf(line, sizeof line, "#%lu,%d\n", static_cast<unsigned long>(i), static_cast<int>(m_map[i]));
        s += line;
    }
    std::snprintf(line, sizeof line, "!9998,%s,Flash\n", m_flash);
    s += line;
    std::snprintf(line, sizeof line, "!9999,%s,Hardware\n", m_hardware);
    s += line;
    for (uint32_t t = 0; t < kAliasTypeCount; ++t) {
        if (m_types[t].text[0] == 0)
            continue;
        std::snprintf(line, sizeof line, "!%lu,%.64s\n", static_cast<unsigned long>(t), m_types[t].text);
        s += line;
    }
    s += "// K5K6 Alias: K6Apptype,k6a.k6i,k5a.k5i,K5 datatype\n";
    for (const AliasRow& r : m_rows) {
        std::snprintf(line, sizeof line, "%d,%d.%d,%d.%d,%d\n", r.appType, r.curArray, r.curIndex, r.oldArray,
                      r.oldIndex, r.regType);
        s += line;
    }
    return s;
}

// ---- Translation --------------------------------------------------------------------------

int CqxAliasTables::MappedApp(uint32_t oldApp) const
{
    // The entry is copied out so that the app table is consulted after the lock is released.
    uint16_t m = kAliasUnmapped;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (oldApp >= m_map.size())
            return -1;
        m = m_map[oldApp];
    }
    // A value past the app table's slots names no app.
    if (m == kAliasUnmapped || m >= GetAppCount())
        return -1;
    return m;
}

// There are three outcomes. With aliases off, no rows or no current app, the old address returns
// with mapped false. With an app but no matching row, mapped is true yet reg still holds the old
// address. With a row, reg, type and row are all set. For example, by the default tables old
// 18.132.3 becomes 121.38.4 if app 121 has type 56.
AliasTranslation CqxAliasTables::Translate(const Register& old, uint8_t flags) const
{
    AliasTranslation t;
    t.reg = old;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_rows.empty() || (flags & 0x01) == 0 || old.app >= m_map.size())
            return t;
    }
    // MappedApp takes m_lock itself, so the guard above must have ended by now; holding it here
    // would deadlock.
    const int m = MappedApp(old.app);
    if (m < 0)
        return t;
    t.mapped = true;
    const uint8_t type = GetAppType(static_cast<uint8_t>(m));
    std::lock_guard<std::mutex> g(m_lock);
    const uint32_t first = m_types[type].firstRow;
    // Covers kAliasNoRow, which exceeds any row count, and also a row table that shrank while the
    // lock was released.
    if (first >= m_rows.size())
        return t;
    // The first match wins, so an any-index row placed ahead of a specific row for the same old
    // array hides it.
    for (uint32_t i = first; i < m_rows.size() && m_rows[i].appType == type; ++i) {
        const AliasRow& r = m_rows[i];
        if (r.oldArray != old.array || (r.oldIndex != old.index && r.oldIndex != kAliasAnyIndex))
            continue;
        t.reg = Register{static_cast<uint8_t>(m), r.curArray, r.oldIndex == kAliasAnyIndex ? old.index : r.curIndex};
        t.type = r.regType;
        t.row = true;
        break;
    }
    return t;
}

uint32_t CqxAliasTables::MapSize() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<uint32_t>(m_map.size());
}

uint32_t CqxAliasTables::RowCount() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<uint32_t>(m_rows.size());
}

// An index past the end gives an all-zero row.
AliasRow CqxAliasTables::Row(uint32_t i) const
{
    std::lock_guard<std::mutex> g(m_lock);
    return i < m_rows.size() ? m_rows[i] : AliasRow{};
}

std::string CqxAliasTables::TypeText(uint32_t type) const
{
    std::lock_guard<std::mutex> g(m_lock);
    return type < kAliasTypeCount ? std::string(m_types[type].text, strnlen(m_types[type].text, kAliasTextMax))
                                  : std::string();
}

// The string is built while the lock is held, so a concurrent Set cannot change the text halfway
// through the copy.
std::string CqxAliasTables::FlashText() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_flash;
}

std::string CqxAliasTables::HardwareText() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_hardware;
}

// ---- Registers ------------------------------------------------------------------------------

namespace {

// Writes the whole value or nothing, and returns the byte count. Copying bytes puts no alignment
// demand on out.
template <typename T>
int Put(void* out, uint32_t capacity, T v)
{
    if (capacity < sizeof v)
        return 0;
    std::memcpy(out, &v, sizeof v);
    return sizeof v;
}

// Unlike Put, this shortens the value to fit. With room for 65 bytes the text is padded with
// zeros; with room for 4, "2103900-001" yields "2103" and no NUL.
int PutText(void* out, uint32_t capacity, const std::string& text)
{
    if (capacity == 0)
        return 0;
    char area[65] = {};
    std::snprintf(area, sizeof area, "%s", text.c_str());
    const uint32_t n = std::min<uint32_t>(capacity, sizeof area);
    std::memcpy(out, area, n);
    return static_cast<int>(n);
}

// Input shorter than T leaves the remaining bytes zero, and longer input is cut. in must not be
// null; Set checks that beforehand.
template <typename T>
T Take(const void* in, uint32_t length)
{
    T v{};
    std::memcpy(&v, in, std::min<uint32_t>(sizeof v, length));
    return v;
}

}  // namespace

// Returns the bytes written, or 0 for an unknown register, a null out or too little room for a
// number.
int CqxAliasTables::Get(uint8_t array, uint16_t index, uint8_t flags, void* out, uint32_t capacity) const
{
    if (out == nullptr)
        return 0;
    std::lock_guard<std::mutex> g(m_lock);
    if (array == 8) {
        // Map entries and control registers share array 8 without overlap, as the map ends at
        // index 255 at most. Values go out as signed 16-bit, so an unmapped entry reads as -1.
        if (index < m_map.size())
            return Put(out, capacity, static_cast<int16_t>(m_map[index]));
        switch (index) {
        case kAliasRegRescan: return Put<int16_t>(out, capacity, 0);
        case kAliasRegHide: return Put<int16_t>(out, capacity, (flags & 0x02) != 0 ? 2 : 0);
        case kAliasRegTypes: return Put<int16_t>(out, capacity, static_cast<int16_t>(kAliasTypeCount));
        case kAliasRegTrace: return Put(out, capacity, static_cast<int16_t>(m_trace));
        // More than 32767 rows read as negative: 40000 appears as -25536. Set converts back
        // through uint16_t.
        case kAliasRegRows: return Put(out, capacity, static_cast<int16_t>(m_rows.size()));
        case kAliasRegMapSize: return Put(out, capacity, static_cast<int16_t>(m_map.size()));
        case kAliasRegOn: return Put<int16_t>(out, capacity, (flags & 0x01) != 0 ? 1 : 0);
        default: return 0;
        }
    }
    if (array >= 9 && array <= 14) {
        if (index >= m_rows.size())
            return 0;
        const AliasRow& r = m_rows[index];
        switch (array) {
        case 9: return Put(out, capacity, r.appType);
        case 10: return Put(out, capacity, r.curArray);
        case 11: return Put(out, capacity, r.curIndex);
        case 12: return Put(out, capacity, r.regType);
        case 13: return Put(out, capacity, r.oldArray);
        default: return Put(out, capacity, r.oldIndex);
        }
    }
    if (array == 15) {
        if (index == kAliasRegFlash)
            return PutText(out, capacity, m_flash);
        if (index == kAliasRegHardware)
            return PutText(out, capacity, m_hardware);
        if (index < kAliasTypeCount)
            return PutText(out, capacity, std::string(m_types[index].text, strnlen(m_types[index].text, kAliasTextMax)));
    }
    return 0;
}

// Returns the size of the register, not the bytes consumed, or 0 when nothing was written. *action
// is written even then, so action must not be null; flags is dereferenced for 8.9994 and 8.9999.
int CqxAliasTables::Set(uint8_t array, uint16_t index, const void* in, uint32_t length, uint8_t* flags, uint32_t* action)
{
    *action = kNone;
    if (in == nullptr || length == 0)
        return 0;
    std::lock_guard<std::mutex> g(m_lock);
    if (array == 8) {
        const int16_t v = Take<int16_t>(in, length);
        if (index < m_map.size()) {
            m_map[index] = static_cast<uint16_t>(v);
            m_changed = true;
            return 2;
        }
        switch (index) {
        case kAliasRegRescan:
            m_rescan = true;
            *action = kRescan;
            return 2;
        case kAliasRegHide:
            *flags = static_cast<uint8_t>(v != 0 ? (*flags | 0x02) : (*flags & ~0x02));
            m_changed = true;
            return 2;
        case kAliasRegTrace:
            m_trace = static_cast<uint16_t>(v);
            return 2;
        case kAliasRegRows:
            // Even writing the present count empties all rows and type texts.
            NewRows(static_cast<uint16_t>(v));
            m_rescan = true;
            return 2;
        case kAliasRegMapSize:
            NewMap(static_cast<uint16_t>(v));
            m_changed = true;
            return 2;
        case kAliasRegOn:
            *flags = static_cast<uint8_t>(v != 0 ? (*flags | 0x01) : (*flags & ~0x01));
            m_rescan = true;
            *action = kPrepare;
            return 2;
        default:
            return 0;
        }
    }
    if (array >= 9 && array <= 14) {
        if (index >= m_rows.size())
            return 0;
        AliasRow& r = m_rows[index];
        const uint8_t b = Take<uint8_t>(in, length);
        const uint16_t w = Take<uint16_t>(in, length);
        switch (array) {
        case 9: r.appType = b; break;
        case 10: r.curArray = b; break;
        case 11: r.curIndex = w; break;
        case 12: r.regType = b; break;
        case 13: r.oldArray = b; break;
        default: r.oldIndex = w; break;
        }
        // Changing one type can split or join runs, so all starts are recomputed. ResetTypeTexts
        // would not do here because it also erases the texts. As the last run of a type wins, rows
        // of one type have to end up adjacent for Translate to reach them all.
        if (array == 9) {
            // A row that moved to another type moves its group's start.
            for (AliasTypeText& t : m_types)
                t.firstRow = kAliasNoRow;
            for (uint32_t i = 0; i < m_rows.size(); ++i)
                if (i == 0 || m_rows[i].appType != m_rows[i - 1].appType)
                    m_types[m_rows[i].appType].firstRow = i;
        }
        m_changed = true;
        return array == 11 || array == 14 ? 2 : 1;
    }
    // The type texts at indexes 0-255 can be read through Get but not written here.
    if (array == 15 && (index == kAliasRegFlash || index == kAliasRegHardware)) {
        char* field = index == kAliasRegFlash ? m_flash : m_hardware;
        // 65 is the size of both m_flash and m_hardware; sizeof field would give the size of the
        // pointer.
        SetText(field, 65, static_cast<const char*>(in), length);
        m_changed = true;
        return 65;
    }
    return 0;
}

bool CqxAliasTables::Changed() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_changed;
}

void CqxAliasTables::SetChanged(bool changed)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_changed = changed;
}

// Reading and clearing under one lock reports a request once. Several requests before the call
// merge into one, and a later one waits for the next call.
bool CqxAliasTables::TakeRescanRequest()
{
    std::lock_guard<std::mutex> g(m_lock);
    const bool r = m_rescan;
    m_rescan = false;
    return r;
}

void CqxAliasTables::RequestRescan()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_rescan = true;
}

// Set through 8.9996. FormatText does not write it, so the value is not part of the stored text.
uint16_t CqxAliasTables::TraceCapacity() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_trace;
}
