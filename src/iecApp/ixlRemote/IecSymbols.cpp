/*
 * Turns the text of a symbol file into a flat list of variable records and numbered maps that
 * point into it. LoadFile reads the bytes and hands them to LoadText, which cuts them into lines
 * for ParseLine. Type lines build a type list; a variable line is expanded through that list by
 * AddVariable, which calls itself for nested arrays and structures until Append stores the single
 * values. Types must therefore come before the variables that use them. The maps are filled only
 * after the last record exists. Two flags steer failure: m_overflow ends the whole load, m_abort
 * drops just the current variable.
 */
#include "iecApp/ixlRemote/IecSymbols.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "osal/osal_debug.h"
#include "qxFile/qxFile.h"

namespace {

constexpr size_t kHeaderBytes = 68;
// The line buffer is one byte larger, for the terminating zero.
constexpr size_t kMaxLine = 1023;
constexpr size_t kNameChars = 64;
constexpr size_t kFieldNameChars = 65;
// The symbol file is a few hundred kilobytes; anything far larger is not one.
constexpr int64_t kMaxFileBytes = 64 * 1024 * 1024;
// Counts AddVariable calls over the whole load, not per variable, because m_work is reset only by
// Clear.
constexpr uint64_t kMaxExpansionSteps = 4 * kIecMaxVariables;

enum Section { kNone, kTypes, kVariables };

// Base type of each map, in map order.
constexpr int kMapBaseType[kIecMapsPerSet] = {1, 2, 8, 9, 10, 3, 11, 12, 13, 5, 15, 6, 4, 14};
// Runs in step with kMapBaseType: index 11 is base type 6 with 65 bytes, index 2 is base type 8
// with 1 byte. A new map needs its entry at the same index in both tables.
constexpr int kMapValueSize[kIecMapsPerSet] = {1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 65, 4, 4};

// Integers after the text position, each ended by a comma (or the line end);
// at most max, their number returned. p moves past them.
int ReadNumbers(const char*& p, long* out, int max)
{
    int n = 0;
    while (n < max && *p != 0) {
        char* end = nullptr;
        // strtol sets errno on a range error but never clears it, so an old ERANGE would otherwise
        // turn a good number into 0.
        errno = 0;
        const long v = std::strtol(p, &end, 10);
        // No digits were found. p stays where it is, and the caller sees the shortfall in the
        // returned count.
        if (end == p)
            break;
        out[n++] = errno == ERANGE ? 0 : v;
        p = end;
        while (*p == ' ' || *p == '\t')
            ++p;
        // Stepping over the comma lets the next call go on with the following number, which is how
        // ParseLine reads one line in several groups.
        if (*p == ',')
            ++p;
        else
            break;
    }
    return n;
}

// Limits a value to plus or minus 0x7fffffff. The smallest int is left out, so a result can be
// negated without overflow.
int Clamp(int64_t v)
{
    return v > 0x7fffffffLL ? 0x7fffffff : v < -0x7fffffffLL ? -0x7fffffff : static_cast<int>(v);
}

bool StartsWith(const char* s, const char* prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Appends the whole suffix or nothing at all, so a name is never cut in the middle of an index. A
// refusal is silent; the caller can detect it by the unchanged length.
void AppendSuffix(char* name, const char* suffix)
{
    const size_t n = std::strlen(name), k = std::strlen(suffix);
    if (n + k < kNameChars)
        std::memcpy(name + n, suffix, k + 1);
}

}  // namespace

// Returns the map's position, for example 2 for base type 8, or -1 for a type that has no map,
// such as 7. Callers must test for -1 before indexing.
int IecMapOfBaseType(int baseType)
{
    for (int m = 0; m < kIecMapsPerSet; ++m)
        if (kMapBaseType[m] == baseType)
            return m;
    return -1;
}

int IecMapValueSize(int map)
{
    return map >= 0 && map < kIecMapsPerSet ? kMapValueSize[map] : 0;
}

// Set 0 keeps the map number as it is and any other set adds 200, so map 3 becomes 3 or 203.
int IecMapArray(int set, int map)
{
    return (set == 0 ? 0 : 200) + map;
}

// Decides which set of maps a record goes to. A name that does not start with a letter, such as 12
// or an empty one, counts as a constant; TRUE and FALSE count only for type 1 and only in
// capitals.
bool IsConstantName(const IecVariableRecord& r)
{
    // The cast matters: isalpha is undefined for the negative values a plain char can hold.
    if (!std::isalpha(static_cast<unsigned char>(r.name[0])))
        return true;
    if (r.type != 1)
        return false;
    return std::strcmp(r.name, "TRUE") == 0 || std::strcmp(r.name, "FALSE") == 0;
}

std::string IecSymbolFilePath(const char* configured, int resourceNumber)
{
    // strnlen stops at 64, so a fixed 64-byte field without a terminating zero can be passed.
    std::string p = configured != nullptr ? std::string(configured, strnlen(configured, 64)) : std::string();
    if (p.compare(0, 7, "/Flash/") == 0)
        p.erase(0, 7);
    // Tested after the prefix is removed, so a setting of just /Flash/ also gets the default name.
    // Resource 26 gives a file name of IDS01a01, the number being three hex digits.
    if (p.empty()) {
        char b[32];
        std::snprintf(b, sizeof b, "IsaGraf/IDS%03x01", resourceNumber & 0xfff);
        p = b;
    }
    return p.size() > 64 ? p.substr(0, 64) : p;
}

void IecVariableTable::Report(const char* fmt, ...) const
{
    // Longer messages are cut at 599 characters.
    char text[600];
    va_list a;
    va_start(a, fmt);
    std::vsnprintf(text, sizeof text, fmt, a);
    va_end(a);
    // The finished text goes in as an argument and not as the format, because names from the file
    // may contain percent signs.
    PrintDebugString("IEC-%d: resource %d: %s", m_appNo, m_resource, text);
}

// Leaves m_status alone, so a caller that clears after a failure sets its message afterwards.
void IecVariableTable::Clear()
{
    m_records.clear();
    // Slot 0 of a map holds its entry count, so even an empty map has one element and real entries
    // start at slot 1.
    for (auto& m : m_maps)
        m.assign(1, 0);
    m_loaded = false;
    m_overflow = false;
    m_abort = false;
    m_work = 0;
    // Both pointers refer to records that were just freed.
    m_partNumber = m_numRegisters = nullptr;
}

// The table keeps ownership; the pointer is good until the next load or Clear. An index past the
// end gives null.
const IecVariableRecord* IecVariableTable::Record(size_t variable) const
{
    return variable < m_records.size() ? m_records[variable].get() : nullptr;
}

bool IecVariableTable::LoadFile(const std::string& path)
{
    Clear();
    m_status.clear();
    OSAL_FILE f = FileOpenRead(path.c_str());
    // The old table is already gone by now, so a missing file leaves an empty one, with no text in
    // m_status.
    if (!FileHandleValid(f))
        return false;
    const int64_t size = FileGetSize(f);
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > kMaxFileBytes) {
        FileClose(f);
        Report("symbol file %s of %lld bytes refused", path.c_str(), static_cast<long long>(size));
        m_status = "Symbol file too large";
        return false;
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    const uint32_t got = size > 0 ? FileRead(f, bytes.data(), static_cast<uint32_t>(size), 0) : 0;
    FileClose(f);
    // After a short read only the bytes received are parsed, not the zero fill behind them.
    bytes.resize(got);
    return LoadText(bytes);
}

bool IecVariableTable::LoadText(std::string_view bytes)
{
    Clear();
    m_status.clear();
    // Entry 0 is a placeholder. Type numbers are positions in this list, so the first type line
    // becomes type 1.
    std::vector<Type> types(1);
    size_t pos = kHeaderBytes;
    if (bytes.size() < kHeaderBytes) {
        Report("seek to %ld (got %ld) in symbol file %s failed(%d): %s", static_cast<long>(kHeaderBytes),
               static_cast<long>(bytes.size()), "(short)", 0, "short file");
        // A file shorter than the header is still parsed, from its first byte.
        pos = 0;
    }
    int section = kNone;
    char line[kMaxLine + 1];
    while (pos < bytes.size() && !m_overflow) {
        // As a line reader of 1023 characters: a longer line goes on as the next.
        size_t n = 0;
        while (pos < bytes.size() && n < kMaxLine) {
            const char c = bytes[pos++];
            if (c == '\n')
                break;
            // A zero byte would end the string early for strchr and sscanf and hide the rest of
            // the line.
            line[n++] = c == 0 ? ' ' : c;
        }
        while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n'))
            --n;
        line[n] = 0;
        ParseLine(line, section, types);
    }
    if (m_overflow) {
        Report("more than %u variables in the symbol file, refused", static_cast<unsigned>(kIecMaxVariables));
        // Nothing of a refused file is kept. The message is set after Clear, together with the
        // false result.
        Clear();
        m_status = "Too many variables in resource definition";
        return false;
    }
    // Register indexes: first the records that ask for one, then the rest.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t v = 0; v < m_records.size(); ++v) {
            IecVariableRecord* r = m_records[v].get();
            // Pass 0 takes records with a register number, pass 1 those without. In the other
            // order, a record with no wish could occupy the slot that a later one asks for.
            if ((r->registerNumber != 0) != (pass == 0))
                continue;
            if (IsConstantName(*r))
                MapOther(r, static_cast<uint16_t>(v));
            else
                MapNamed(r, static_cast<uint16_t>(v));
        }
    }
    // Dropping a single variable does not fail the load, so true can be returned while m_status
    // holds a message.
    m_loaded = true;
    return true;
}

void IecVariableTable::ParseLine(const char* line, int& section, std::vector<Type>& types)
{
    if (line[0] == '[') {
        // An unknown section sets kNone, and its lines are skipped until the next header. The
        // section lives in LoadText because it must last from line to line.
        section = StartsWith(line, "[VARIABLE]") ? kVariables : StartsWith(line, "[TYPE]") ? kTypes : kNone;
        return;
    }
    const char* eq = std::strchr(line, '=');
    if (eq == nullptr)
        return;
    const char* p = eq + 1;
    const char* comma = std::strchr(p, ',');
    // The name is the text between the equals sign and the first comma. Of the key before the sign
    // only the first letter is used.
    const size_t nameLen = comma != nullptr ? static_cast<size_t>(comma - p) : std::strlen(p);
    std::string name(p, nameLen);
    p = comma != nullptr ? comma + 1 : p + nameLen;

    if (section == kTypes && line[0] == 'T') {
        if (name.size() > kNameChars)
            name.resize(kNameChars);
        // Starts as zeros, so values missing from the line read as 0.
        long v[3] = {};
        const int got = ReadNumbers(p, v, 3);
        if (got < 3)
            PrintDebugString("Name %s: Expected 3 arguments for record definition, found %d", name.c_str(), got);
        Type t;
        t.kind = Clamp(v[0]);
        t.size = Clamp(v[1]);
        t.base = Clamp(v[2]);
        // Example: after the name, 1,40,7,10,3,1,0,9 gives kind 1, size 40, base 7, then 10
        // elements of type 3 in 1 dimension, then the bounds 0 to 9.
        if (t.kind == 1) {
            long a[3] = {};
            const int ga = ReadNumbers(p, a, 3);
            if (ga < 3)
                PrintDebugString("Expected 3 arguments for array definition, found %d", ga);
            t.count = Clamp(a[0]);
            t.elementType = Clamp(a[1]);
            t.dims = Clamp(a[2]);
            if (t.dims > kIecMaxDimensions) {
                Report("more than %d total array dimensions found in app definition", kIecMaxDimensions);
                t.dims = kIecMaxDimensions;
            }
            for (int d = 0; d < t.dims; ++d) {
                long b[2] = {};
                ReadNumbers(p, b, 2);
                t.bounds.emplace_back(Clamp(b[0]), Clamp(b[1]));
            }
        } else if (t.kind == 2) {
            long one = 0;
            ReadNumbers(p, &one, 1);
        }
        // The table's indexes are ints; a file cannot make it unbounded.
        if (types.size() < kIecMaxVariables)
            types.push_back(std::move(t));
        return;
    }
    if (section == kTypes && line[0] == 'F') {
        // A field belongs to the most recent type line and is ignored unless that type is a
        // structure. Field lines must directly follow their type.
        if (types.size() < 2 || types.back().kind != 2)
            return;
        if (name.size() > kFieldNameChars)
            name.resize(kFieldNameChars);
        long v[3] = {};
        const int got = ReadNumbers(p, v, 3);
        if (got < 2)
            PrintDebugString("Resource %d: expected 3 arguments after name, found %d: %s", m_resource, got, eq + 1);
        if (types.back().fields.size() < kIecMaxVariables)
            types.back().fields.push_back(Field{name, Clamp(v[0]), Clamp(v[1]), Clamp(v[2])});
        return;
    }
    if (section == kVariables && line[0] == 'V') {
        auto r = std::make_unique<IecVariableRecord>();
        // Zeroing also fills the rest of the name, so a shorter name ends in a zero byte.
        std::memset(r.get(), 0, sizeof *r);
        std::memcpy(r->name, name.data(), name.size() < kNameChars ? name.size() : kNameChars);
        int v1 = 0, v3 = 0, v5 = 0, type = 0, size = 0;
        unsigned addr = 0, reg = 0;
        char c7 = 0, c8 = 0, c9 = 0, c11 = 0;
        // Address and register number are hexadecimal, so 1a means 26. Scanning stops at the first
        // field that does not match, and the remaining ones keep their zeros.
        std::sscanf(p, "%d,%x,%d,%x,%d,%d,%c,%c,%c,%d,%c", &v1, &addr, &v3, &reg, &v5, &type, &c7, &c8, &c9, &size,
                    &c11);
        r->value1 = v1;
        r->address = addr;
        r->value3 = v3;
        r->registerNumber = reg;
        r->value5 = v5;
        r->type = type;
        r->c7 = c7;
        r->c8 = c8;
        r->c9 = c9;
        r->size = size;
        r->c11 = c11;
        // One running number for the whole expansion, passed down by pointer; 0 means that no
        // register was asked for.
        uint32_t counter = r->registerNumber;
        // A variable whose type nests without end is dropped whole.
        const size_t before = m_records.size();
        m_abort = false;
        AddVariable(types, std::move(r), &counter, 0);
        // Records are only ever added at the end, so cutting back to the old size removes exactly
        // this variable's.
        if (m_abort)
            m_records.resize(before);
        m_abort = false;
    }
}

// Takes ownership; when the table is full the record is freed and the load is marked as failed.
// The maps store indexes as uint16_t, so the limit must not exceed what 16 bits can number.
void IecVariableTable::Append(std::unique_ptr<IecVariableRecord> r)
{
    if (m_records.size() >= kIecMaxVariables) {
        m_overflow = true;
        return;
    }
    m_records.push_back(std::move(r));
}

// Consumes r. Kind 0 is a single value and ends the recursion, kind 1 is an array, kind 2 a
// structure. On the way in r->type is a position in types; a stored record carries a base type
// instead.
void IecVariableTable::AddVariable(const std::vector<Type>& types, std::unique_ptr<IecVariableRecord> r,
                                   uint32_t* counter, int depth)
{
    if (m_overflow || m_abort)
        return;
    // Expansion work is bounded too: empty structures make no records.
    if (++m_work > kMaxExpansionSteps) {
        m_overflow = true;
        return;
    }
    if (r->type < 0 || static_cast<size_t>(r->type) >= types.size()) {
        Report("request to add variable that has unsupported type %d", r->type);
        return;
    }
    if (depth > kIecMaxTypeDepth) {
        Report("type %d of variable %s nests too deep (a type that refers to itself?)", r->type, r->name);
        m_status = "Recursive type definition in resource definition";
        m_abort = true;
        return;
    }
    // Checked before expansion, so an array or structure with this prefix vanishes with all its
    // members.
    if (StartsWith(r->name, "__DEL__"))
        return;
    const Type& t = types[static_cast<size_t>(r->type)];
    if (t.kind == 0) {
        r->type = t.base;
        // A size on the variable line multiplies the type's size: 20 with a type size of 1 gives
        // 20. The product is formed in 64 bits so that it can be clamped before it overflows.
        r->size = r->size == 0 ? t.size : Clamp(static_cast<int64_t>(r->size) * t.size);
        Append(std::move(r));
        return;
    }
    if (t.kind == 1) {
        // This also protects the division below from a zero count.
        if (t.count <= 0) {
            Report("array type %d of variable %s has %d elements, variable refused", r->type, r->name, t.count);
            m_status = "Bad array definition in resource definition";
            return;
        }
        // A size of 40 with 10 elements gives 4, so element 3 lies 12 bytes after the array's
        // address.
        const int elementSize = t.size / t.count;
        std::vector<int> index(t.bounds.size());
        for (size_t d = 0; d < t.bounds.size(); ++d)
            index[d] = t.bounds[d].first;
        // Copied first because the first element takes over r, and the later ones still need its
        // original values.
        const IecVariableRecord base = *r;
        for (int e = 0; e < t.count && !m_overflow && !m_abort; ++e) {
            auto el = e == 0 ? std::move(r) : std::make_unique<IecVariableRecord>(base);
            std::memcpy(el->name, base.name, sizeof el->name);
            char suffixed[sizeof el->name] = {};
            std::memcpy(suffixed, base.name, sizeof suffixed);
            bool fits = true;
            for (int i : index) {
                char s[16];
                std::snprintf(s, sizeof s, "[%d]", i);
                const size_t before = std::strlen(suffixed);
                AppendSuffix(suffixed, s);
                if (std::strlen(suffixed) == before)
                    fits = false;
            }
            // The indexes are added all or none: if one does not fit, the element keeps the plain
            // array name.
            if (fits)
                std::memcpy(el->name, suffixed, sizeof el->name);
            el->size = elementSize;
            el->address = base.address + static_cast<uint32_t>(e) * static_cast<uint32_t>(elementSize);
            // A simple array of three with register 16 gets 16, 17 and 18.
            if (*counter != 0)
                el->registerNumber = (*counter)++;
            // Base 7 means that the elements have a type of their own in the list and need
            // expanding. Any other value is already a base type and is stored directly.
            if (t.base == 7) {
                el->type = t.elementType;
                AddVariable(types, std::move(el), counter, depth + 1);
            } else {
                el->type = t.base;
                Append(std::move(el));
            }
            // Odometer: the last dimension fastest.
            for (size_t d = index.size(); d-- > 0;) {
                if (index[d] < t.bounds[d].second) {
                    ++index[d];
                    break;
                }
                index[d] = t.bounds[d].first;
            }
        }
        return;
    }
    if (t.kind == 2) {
        const IecVariableRecord base = *r;
        const uint32_t start = *counter;
        for (size_t f = 0; f < t.fields.size() && !m_overflow && !m_abort; ++f) {
            const Field& fd = t.fields[f];
            auto el = f == 0 ? std::move(r) : std::make_unique<IecVariableRecord>(base);
            std::memcpy(el->name, base.name, sizeof el->name);
            // The full length is tested first, so a name never ends in a dot without its field.
            if (std::strlen(base.name) + 1 + fd.name.size() < kNameChars) {
                AppendSuffix(el->name, ".");
                AppendSuffix(el->name, fd.name.c_str());
            }
            // Zero lets a single-value field take the size from its own type.
            el->size = 0;
            el->address = base.address + static_cast<uint32_t>(fd.offset);
            el->type = fd.type;
            // Fields all start from the same number: with register 16, two single values both ask
            // for 16. They collide only when their base types share a map.
            if (base.registerNumber != 0)
                el->registerNumber = start;
            AddVariable(types, std::move(el), counter, depth + 1);
        }
        return;
    }
    Report("request to add variable that has unsupported type %d", r->type);
}

void IecVariableTable::MapNamed(IecVariableRecord* r, uint16_t variable)
{
    const int m = IecMapOfBaseType(r->type);
    // A type without a map stays in the record list and can still be reached by its index.
    if (m < 0 || StartsWith(r->name, "__DEL__"))
        return;
    std::vector<uint16_t>& map = m_maps[m];
    // Counts entries, not slots; a map with gaps is longer than this number suggests.
    ++map[0];
    bool placed = false;
    // Only the low 12 bits choose the slot, so 0x1005 asks for slot 5.
    const uint32_t i = r->registerNumber & 0xfff;
    if (r->registerNumber != 0 && i != 0) {
        if (map.size() <= i)
            map.resize(i + 1, 0);
        if (map[i] == 0) {
            map[i] = variable;
            placed = true;
        }
    }
    if (!placed) {
        // Takes the first slot that reads 0, or extends the map. Example: record 5 asks for slot
        // 2, records 6 and 7 ask for nothing; they land in slots 1 and 3.
        for (size_t k = 1; k < map.size() && !placed; ++k) {
            if (map[k] == 0) {
                map[k] = variable;
                placed = true;
            }
        }
        if (!placed)
            map.push_back(variable);
    }
    // Name and base type must both match, in upper or lower case. If several records match, the
    // last one mapped wins.
    const bool part = r->type == 6 && strcasecmp(r->name, "PartNumber") == 0;
    const bool regs = r->type == 11 && strcasecmp(r->name, "NumRegisters") == 0;
    if (part)
        m_partNumber = r;
    if (regs)
        m_numRegisters = r;
    // Runs in the middle of the load, before m_loaded is set and while later records may still be
    // unmapped, so the callback must not rely on complete maps.
    if ((part || regs) && m_onSpecial)
        m_onSpecial();
}

void IecVariableTable::MapOther(IecVariableRecord* r, uint16_t variable)
{
    const int m = IecMapOfBaseType(r->type) ;
    if (m < 0 || StartsWith(r->name, "__DEL__"))
        return;
    // The second set follows the first in m_maps. Register numbers are ignored here and entries
    // are packed from slot 1 without gaps, so the count in slot 0 is also the last used slot.
    std::vector<uint16_t>& map = m_maps[kIecMapsPerSet + m];
    map.push_back(variable);
    ++map[0];
}
