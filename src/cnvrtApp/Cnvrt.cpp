/*
 * Converts measured values between units and composes unit labels from a table of unit groups.
 * Load writes the built-in table to the units file and reads it back; LoadTable lets ScanTable
 * check the sizes, then verifies the element order and builds an index of each group's first
 * element and count. Conversions and labels find their elements through Element, which yields
 * nothing until a load has succeeded. Convert chooses between factors, the temperature rules and
 * the density formulas, while ConvertFactor goes by factors alone. Load and Unload share a lock
 * that the lookups do not take, so neither may run while a lookup is in progress.
 */
#include "cnvrtApp/Cnvrt.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "qxCommon/UnitConstants.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"

CCnvrt Cnvrt;

namespace {

// ---- The built-in table -------------------------------------------------------------

struct UnitDef {
    // Copied into the table without a length check, so it must be shorter than the name field of
    // TABLE_ELEMENT.
    const char* name;
    // The size of one such unit in the group's base unit, whose factor is 1. With "in" at 25.4 and
    // "ft" at 304.8, 2 ft become 2 x 304.8 / 25.4 = 24 in.
    float factor;
};
struct GroupDef {
    const char* name;
    const UnitDef* units;
    uint8_t count;
};

// Variadic because the preprocessor splits its arguments at the commas inside the braces.
#define QX_UNITS(id, ...) constexpr UnitDef id[] = {__VA_ARGS__};
// The place in a list is the unit code that goes into the file and that requests use. A new unit
// belongs at the end of its list, since an insertion shifts the codes behind it. A changed number
// of units must also be carried into kBuiltInElements.
QX_UNITS(kNone, {"None", 1.0f})
QX_UNITS(kDimensional, {"mm", 1.0f}, {"in", 25.4f}, {"ft", 304.8f}, {"m", 1000.0f})
QX_UNITS(kPressure, {"kPa", 1.0f}, {"inh2o", 0.24884f}, {"mbar", 0.1f}, {"inHg", 3.37685f}, {"psia", kKPaPerPsiF},
         {"bar", 100.0f}, {"mmHg", 0.1329468f}, {"psfa", 0.04788026f}, {"MPa", 1000.0f}, {"Pa", 0.001f},
         {"kg/cm2", 98.0665f})
QX_UNITS(kTemperature, {"deg C", 1.0f}, {"deg F", 1.0f}, {"deg R", 1.0f}, {"deg K", 1.0f})
QX_UNITS(kExpansion, {"mm/mm-C", 1.0f}, {"in/in-F", 1.8f}, {"ft/ft-F", 1.8f}, {"m/m-C", 1.0f}, {"mm/mm-K", 1.0f},
         {"m/m-K", 1.0f})
QX_UNITS(kViscosity, {"cP", 1.0f}, {"lbm/ft-s", 1488.164f}, {"Pa-s", 1000.0f}, {"lbf-s/in2", 6894757.0f},
         {"lbf-s/ft2", 47880.26f}, {"kgf-s/m2", 9806.65f}, {"dyn-s/cm2", 100.0f}, {"Pa", 100.0f})
QX_UNITS(kDensity, {"kg/m3", 1.0f}, {"lbm/ft3", 16.01846f}, {"lb/USgal", 119.8264f}, {"lb/UKgal", 99.77633f},
         {"kg/Sdm3", 1000.0f}, {"g/cm3", 1000.0f}, {"g/m3", 0.001f}, {"kg/kL", 1.0f}, {"lbm/MMSCF", 1.6018459e-5f},
         {"kg/Mm3", 1e-6f})
QX_UNITS(kHvVolume, {"MJ/m3", 1.0f}, {"Btu/SCF", 0.03725895f}, {"Btu/MCF", 3.725895e-5f},
         {"Btu/MMCF", 3.725895e-8f}, {"J/m3", 1e-6f}, {"kJ/m3", 0.001f}, {"thrm/USgal", 27871.63f},
         {"thrm/UKgal", 23207.98f}, {"thrm/Cngal", 23207.99f}, {"Btu/USgal", 0.2787163f}, {"Btu/UKgal", 0.23208f},
         {"Btu/Cangal", 0.2320799f}, {"kcal/m3", 0.004184f}, {"kWh/m3", 3.6f}, {"kcal/cm3", 4184.0f})
QX_UNITS(kHvMass, {"MJ/kg", 1.0f}, {"Btu/lbm", 0.002326f}, {"kJ/kg", 0.001f}, {"cal/g", 0.004184f},
         {"cal/lbm", 9.224141e-6f})
QX_UNITS(kMass, {"kg", 1.0f}, {"tonnes", 1000.0f}, {"lbm", 0.4535924f}, {"UKton", 1016.047f}, {"USton", 907.1847f})
QX_UNITS(kVolume, {"Sm3", 1.0f}, {"SCF", 0.02831685f}, {"bbl", 0.1589873f}, {"Cngal", 0.00454609f},
         {"UKgal", 0.004546092f}, {"USgal", 0.003785412f}, {"Scm3", 1e-6f}, {"SkL", 1.0f})
QX_UNITS(kEnergy, {"MJ", 1.0f}, {"Btu", 0.001055056f}, {"MBtu", 1.055056f}, {"MMBtu", 1055.056f}, {"J", 1e-6f},
         {"kJ", 0.001f}, {"GJ", 1000.0f}, {"quad", 1e12f}, {"thrm", 105.5056f}, {"kW-h", 3.6f}, {"ch-h", 2.647796f},
         {"CV-h", 2.647796f}, {"hp-h", 2.68452f}, {"Chu", 0.001899101f}, {"kcal", 0.004184f}, {"cal", 4.184e-6f},
         {"ft-lbf", 1.355818e-6f}, {"ft-pdl", 4.214011e-8f}, {"erg", 1e-13f}, {"Mcal", 4.184f}, {"Gcal", 4184.0f})
QX_UNITS(kPercent, {"percent", 1.0f})
QX_UNITS(kMolePercent, {"mol percnt", 1.0f})
QX_UNITS(kOneBlank, {" ", 1.0f})
QX_UNITS(kElapsed, {"seconds", 1.0f}, {"minutes", 60.0f}, {"hours", 3600.0f}, {"days ", 86400.0f}, {"mS", 0.001f},
         {"uS", 1e-6f})
QX_UNITS(kDateTime, {"mdy hms", 0.0f}, {"dmy hms", 0.0f}, {"ymd hms", 0.0f})
QX_UNITS(kVolts, {"volts", 1.0f}, {"microvolts", 1e-6f}, {"millivolts", 0.001f})
QX_UNITS(kLcpIntegral, {"mbar.bar/K", 1.0f}, {"h2o.psia/R", 0.5557197f}, {"Pa.Pa/K", 0.0003162278f})
QX_UNITS(kLcpFip, {"MT FIP", 1.0f}, {"US FIP", 11.36093f}, {"IP FIP", 11.36093f}, {"SI FIP", 316.2278f})
QX_UNITS(kPulses, {"Pulses", 1.0f})
QX_UNITS(kEmpty, {"", 1.0f})
QX_UNITS(kUncorrected, {"m3", 1.0f}, {"ACF", 0.02831685f}, {"Abbl", 0.1589873f}, {"ACngal", 0.00454609f},
         {"AUKgal", 0.004546092f}, {"AUSgal", 0.003785412f}, {"kL", 1.0f})
QX_UNITS(kCurrent, {"Amps", 1.0f}, {"mA", 0.001f}, {"uA", 1e-6f})
QX_UNITS(kHertz, {"Hz", 1.0f})
QX_UNITS(kGagePressure, {"kPag", 1.0f}, {"inh2og", 0.24884f}, {"mbarg", 0.1f}, {"inHgg", 3.37685f},
         {"psig", kKPaPerPsiF}, {"barg", 100.0f}, {"mmHgg", 0.1329468f}, {"psfg", 0.04788026f}, {"MPag", 1000.0f},
         {"Pag", 0.001f}, {"kg/cm2g", 98.0665f})
QX_UNITS(kVelocity, {"m", 1.0f}, {"in", 0.0254f}, {"ft", 0.3048f}, {"mile", 1609.344f}, {"cm", 0.01f},
         {"mm", 0.001f})
QX_UNITS(kDecibel, {"db", 1.0f})
QX_UNITS(kPreMultiplier, {"", 1.0f}, {"MM", 1000000.0f}, {"CM", 100000.0f}, {"DM", 10000.0f}, {"M", 1000.0f},
         {"k", 1000.0f}, {"M", 1000000.0f}, {"G", 1e9f}, {"m", 0.001f}, {"c", 0.01f}, {"d", 0.1f}, {"da", 10.0f},
         {"dak", 10000.0f}, {"ck", 100000.0f}, {"h", 100.0f}, {"T", 1e12f}, {"P", 1e15f}, {"E", 1e18f})
QX_UNITS(kPostMultiplier, {"/s", 1.0f}, {"/mn", 60.0f}, {"/hr", 3600.0f}, {"/dy", 86400.0f}, {"/us", 1e-6f},
         {"/ms", 0.001f}, {"/wk", 604800.0f}, {"/a", 31536000.0f})
QX_UNITS(kLiquidDropout, {"liter/m3", 1.0f}, {"USgal/MCF", 0.1336806f})
QX_UNITS(kInOutDensity, {"kg/m3", 1.0f}, {"lbm/ft3", 16.01846f}, {"lb/USgal", 119.8264f}, {"lb/UKgal", 99.77633f},
         {"kg/Sdm3", 1000.0f}, {"g/cm3", 1000.0f}, {"g/m3", 0.001f}, {"kg/kL", 1.0f}, {"lbm/MMSCF", 1.6018459e-5f},
         {"kg/Mm3", 1e-6f}, {"API60F", 1.0f}, {"RelDen", 1.0f})
QX_UNITS(kInputVolume, {"m3", 1.0f}, {"ft3", 0.02831685f}, {"bbl", 0.1589873f}, {"CNGallon", 0.00454609f},
         {"UKGallon", 0.004546092f}, {"USGallon", 0.003785412f}, {"cm3", 1e-6f}, {"kL", 1.0f}, {"liter", 0.001f})
QX_UNITS(kInputMass, {"kg", 1.0f}, {"MetricTon", 1000.0f}, {"lbm", 0.4535924f}, {"UKTon", 1016.047f},
         {"USTon", 907.1847f}, {"klbm", 453.5924f})
#undef QX_UNITS

#define QX_GROUP(name, units) {name, units, static_cast<uint8_t>(sizeof units / sizeof units[0])}
constexpr GroupDef kBuiltIn[kBuiltInGroups] = {
    QX_GROUP("None", kNone),
    QX_GROUP("Dimensional", kDimensional),
    QX_GROUP("Pressure", kPressure),
    QX_GROUP("Temperature", kTemperature),
    QX_GROUP("Expansion", kExpansion),
    QX_GROUP("Viscosity", kViscosity),
    QX_GROUP("Density", kDensity),
    QX_GROUP("HV Volume", kHvVolume),
    QX_GROUP("HV Mass", kHvMass),
    QX_GROUP("Mass", kMass),
    QX_GROUP("Volume", kVolume),
    QX_GROUP("Energy", kEnergy),
    QX_GROUP("Percent", kPercent),
    QX_GROUP("Mole Percent", kMolePercent),
    QX_GROUP("Spare 14", kOneBlank),
    QX_GROUP("Spare 15", kOneBlank),
    QX_GROUP("Elapsed Time", kElapsed),
    QX_GROUP("Date/Time", kDateTime),
    QX_GROUP("Volts", kVolts),
    QX_GROUP("LCP Integral", kLcpIntegral),
    QX_GROUP("LCP Fip", kLcpFip),
    QX_GROUP("Pulses", kPulses),
    QX_GROUP("Spare 16", kEmpty),
    QX_GROUP("Uncorrected Volume", kUncorrected),
    QX_GROUP("Current", kCurrent),
    QX_GROUP("Hertz", kHertz),
    QX_GROUP("Gage Pressure", kGagePressure),
    QX_GROUP("Velocity", kVelocity),
    QX_GROUP("Decibel", kDecibel),
    QX_GROUP("Spare 29", kOneBlank),
    QX_GROUP("Pre Multiplier", kPreMultiplier),
    QX_GROUP("Post Multiplier", kPostMultiplier),
    QX_GROUP("Liquid Dropout", kLiquidDropout),
    QX_GROUP("Input Density", kInOutDensity),
    QX_GROUP("Output Density", kInOutDensity),
    QX_GROUP("Input Volume", kInputVolume),
    QX_GROUP("Input Mass", kInputMass),
    QX_GROUP("Spare 37", kOneBlank),
};
#undef QX_GROUP

// Sums the list lengths at compile time, so that the assertion below can use the result.
constexpr uint32_t CountBuiltInElements()
{
    uint32_t n = 0;
    for (const GroupDef& g : kBuiltIn)
        n += g.count;
    return n;
}
// The header states kBuiltInElements, but the loops of BuiltInTableBytes write what the lists
// hold. If the two differed, the file would contradict its own header.
static_assert(CountBuiltInElements() == kBuiltInElements);

// The file's bytes of the built-in table.
std::vector<uint8_t> BuiltInTableBytes()
{
    // The zero fill also terminates and pads the group names, which are copied without their
    // terminator.
    std::vector<uint8_t> bytes(kUnitTabFileSize, 0);
    // Part number and revision go in twice, as two equal pairs; the loading code below compares
    // neither.
    const UnitTableHeader h{{kUnitSoftwarePartNumber, kUnitSoftwareRevision},
                            {kUnitSoftwarePartNumber, kUnitSoftwareRevision},
                            kBuiltInGroups,
                            kBuiltInElements};
    std::memcpy(bytes.data(), &h, sizeof h);
    size_t at = sizeof h;
    for (const GroupDef& g : kBuiltIn) {
        std::memcpy(&bytes[at], g.name, std::strlen(g.name));
        at += kGroupNameSize;
    }
    // Group by group and unit by unit is the order LoadTable insists on; any other order would
    // make it reject the file.
    for (uint8_t gi = 0; gi < kBuiltInGroups; ++gi) {
        for (uint8_t u = 0; u < kBuiltIn[gi].count; ++u) {
            TABLE_ELEMENT e{};
            e.group = gi;
            e.unit = u;
            e.factor = kBuiltIn[gi].units[u].factor;
            std::memcpy(e.name, kBuiltIn[gi].units[u].name, std::strlen(kBuiltIn[gi].units[u].name));
            std::memcpy(&bytes[at], &e, sizeof e);
            at += sizeof e;
        }
    }
    return bytes;
}

// ---- Temperatures -------------------------------------------------------------------

struct TempRule {
    // Applied first; the offset is added to the product and is therefore in degrees of the target
    // unit.
    float factor;
    float offset;
};
// Indexed by from x 4 + to, with C = 0, F = 1, R = 2 and K = 3 as in the Temperature list. C to F
// is entry 1, so 100 deg C give 100 x 1.8 + 32 = 212; F to C is entry 4, 212 x 0.5555556 -
// 17.777779 = 100. Reordering the list means reordering this table too.
constexpr TempRule kTemperatureTable[16] = {
    {1.0f, 0.0f},                   {1.8f, 32.0f},             {1.8f, 491.67f},          {1.0f, kKelvinOffsetF},
    {0.5555556f, -17.777779f},      {1.0f, 0.0f},              {1.0f, kRankineOffsetF},  {0.5555556f, 255.37222f},
    {0.5555556f, -kKelvinOffsetF},  {1.0f, -kRankineOffsetF},  {1.0f, 0.0f},             {0.5555556f, 0.0f},
    {1.0f, -kKelvinOffsetF},        {1.8f, -kRankineOffsetF},  {1.8f, 0.0f},             {1.0f, 0.0f},
};
// The side of the 4 x 4 rule table. A fifth unit in the file's group would have no rule, so
// IsValidUnit and Convert refuse codes from 4 on.
constexpr uint8_t kTemperatureUnits = 4;

// API gravity at 60 degF and relative density against water.
constexpr double kApiNumerator = 141.5;
// Relative density = 141.5 / (API + 131.5), so 10 degrees API are 141.5 / 141.5 = 1.
constexpr double kApiOffset = 131.5;
// Links relative density to kg/m3 in both directions of DensityConvert; a relative density of 1
// stands for this value.
constexpr double kWaterDensity = 999.016;  // kg/m3
// This code and the next are the places of "API60F" and "RelDen" in the density list, counted from
// 0. They must move with the list.
constexpr uint8_t kUnitApi = 10;
constexpr uint8_t kUnitRelDen = 11;

// Stops at kUnitNameSize - 1 characters even without a terminator, because a name read from the
// file may fill its field.
size_t NameLength(const char* name)
{
    size_t n = 0;
    while (n < kUnitNameSize - 1 && name[n] != 0)
        ++n;
    return n;
}

// Appends up to n characters of s to text, keeping it within 64 characters.
void AppendBounded(char* text65, const char* s, size_t n)
{
    // The text must already be terminated, as its present end is where the appending starts. What
    // does not fit is dropped without notice, and the result is terminated in either case.
    size_t len = std::strlen(text65);
    for (size_t i = 0; i < n && s[i] != 0 && len < kGroupNameSize - 1; ++i)
        text65[len++] = s[i];
    text65[len] = 0;
}

}  // namespace

// Both codes must be below 4, which the caller checks: the test on the index alone lets from 0, to
// 5 through as entry 5, the rule for F to F.
float TempUnitFactor(uint8_t from, uint8_t to)
{
    const uint32_t i = from * 4u + to;
    return i < 16 ? kTemperatureTable[i].factor : 1.0f;
}

// Has the same precondition as TempUnitFactor. An index outside the table gives 0, which together
// with the factor 1 leaves a value unchanged.
float TempUnitOffset(uint8_t from, uint8_t to)
{
    const uint32_t i = from * 4u + to;
    return i < 16 ? kTemperatureTable[i].offset : 0.0f;
}

// ---- Loading ------------------------------------------------------------------------

int CCnvrt::Load()
{
    std::lock_guard<std::mutex> lock(m_loadLock);
    // A repeated call does nothing, even when the first one failed to read the table; Unload has
    // to come before another attempt.
    if (m_loaded)
        return 1;
    m_loaded = true;
    // Replaces whatever the file held with the built-in table. If the write fails, LoadTable still
    // tries a file that is already there.
    if (WriteDefaultTable() != 0) {
        QX_LOCATION();
        PrintDebugString("Units table %s not written", kUnitTabPath);
    }
    // The result is dropped and Load returns 1 regardless; a failure shows in the lookups, which
    // then find nothing.
    LoadTable();
    return 1;
}

// Makes the next Load write and read the file again. Pointers obtained from Element are invalid
// afterwards.
void CCnvrt::Unload()
{
    std::lock_guard<std::mutex> lock(m_loadLock);
    m_loaded = false;
    Clear();
}

void CCnvrt::Clear()
{
    m_tableLoaded = false;
    m_header = UnitTableHeader{};
    m_groups.clear();
    m_elements.clear();
}

// 0 means success here, as in ScanTable and LoadTable, whereas Load returns 1.
int CCnvrt::WriteDefaultTable()
{
    const std::vector<uint8_t> bytes = BuiltInTableBytes();
    return FileWriteAtomic(kUnitTabPath, bytes.data(), static_cast<uint32_t>(bytes.size())) ? 0 : 1;
}

// Compares the counts in the header with the file's real size, so that LoadTable does not allocate
// for more elements than the file can hold. Returns 0 when the file is usable.
int CCnvrt::ScanTable()
{
    OSAL_FILE f = FileOpenRead(kUnitTabPath);
    if (!FileHandleValid(f))
        return 1;
    UnitTableHeader h{};
    int result = 1;
    // Elements carry their group in one byte, so a header with more groups than 255 is refused.
    if (FileRead(f, &h, sizeof h, 0) == sizeof h && h.groups <= 255) {
        const int64_t size = FileGetSize(f);
        const int64_t start = static_cast<int64_t>(sizeof h) + static_cast<int64_t>(kGroupNameSize) * h.groups;
        if (start >= size) {
            // no elements at all: usable only when the header says so
            result = h.elements == 0 ? 0 : 1;
        } else {
            const int64_t rest = size - start;
            // An odd remainder is only reported; the file stays usable as long as the elements the
            // header counts are all there.
            if (rest % static_cast<int64_t>(sizeof(TABLE_ELEMENT)) != 0) {
                QX_LOCATION();
                PrintDebugString("File %s is not divisible byte TABLE_ELEMENT size (fsize=%u esize=%d", kUnitTabPath,
                                 static_cast<unsigned>(rest), static_cast<int>(sizeof(TABLE_ELEMENT)));
            }
            // Computed in 64 bits, since a damaged element count could overflow a 32-bit product.
            // Bytes beyond the counted elements are accepted and not read.
            result = rest >= static_cast<int64_t>(h.elements) * static_cast<int64_t>(sizeof(TABLE_ELEMENT)) ? 0 : 1;
        }
    }
    FileClose(f);
    return result;
}

int CCnvrt::LoadTable()
{
    // Clearing first means that a failed load leaves an empty table and not the previous one.
    Clear();
    if (ScanTable() != 0)
        return 1;
    OSAL_FILE f = FileOpenRead(kUnitTabPath);
    if (!FileHandleValid(f))
        return 1;
    UnitTableHeader h{};
    std::vector<TABLE_ELEMENT> elements;
    bool ok = FileRead(f, &h, sizeof h, 0) == sizeof h && h.groups <= 255;
    if (ok) {
        elements.resize(h.elements);
        const uint32_t want = static_cast<uint32_t>(elements.size() * sizeof(TABLE_ELEMENT));
        // The elements follow the header and the fixed-size group names, which are skipped here
        // and read on demand by GetGroupName. A table without elements needs no read.
        ok = want == 0 || FileRead(f, elements.data(), want, sizeof h + static_cast<int64_t>(kGroupNameSize) * h.groups) == want;
    }
    FileClose(f);
    if (!ok)
        return 1;
    // Every request indexes an element as first(group) + unit: the elements
    // must be in group order, each unit code its place in its group, each
    // group one the header counts.
    std::vector<GroupIndex> groups(h.groups, GroupIndex{0, 0});
    // No group has the number -1, so the first element counts as the start of a new group, even in
    // group 0.
    int last = -1;
    for (uint32_t i = 0; i < elements.size(); ++i) {
        const TABLE_ELEMENT& e = elements[i];
        // Within a group the expected unit is the number counted so far, and in a new group it is
        // 0. The (group, unit) pairs (2,0), (2,1), (4,0) pass, while (2,0), (2,2) stop at the
        // second. Groups may be left out but may not go backwards.
        if (e.group >= h.groups || e.group < last || e.unit != (e.group == last ? groups[e.group].count : 0u)) {
            QX_LOCATION();
            PrintDebugString("File %s: element %u (group %u unit %u) out of order", kUnitTabPath, i, e.group, e.unit);
            return 1;
        }
        if (e.group != last)
            groups[e.group].first = i;
        last = e.group;
        ++groups[e.group].count;
    }
    // A group without elements starts where the next would.
    for (uint32_t g = 1; g < groups.size(); ++g)
        if (groups[g].count == 0)
            groups[g].first = groups[g - 1].first + groups[g - 1].count;
    // The members are filled only after the last check, so a rejected file leaves them as Clear
    // did.
    m_header = h;
    m_groups.swap(groups);
    m_elements.swap(elements);
    m_tableLoaded = true;
    return 0;
}

// ---- Lookups --------------------------------------------------------------------------

uint32_t CCnvrt::GroupSize(uint8_t group) const
{
    // Without a table the size is 0, which makes ModsValid refuse any entry it looks at.
    return m_tableLoaded && group < m_groups.size() ? m_groups[group].count : 0;
}

// The single bounds check behind the conversions and labels. In the built-in table "None" takes
// element 0 and the four dimensional units 1 to 4, so Pressure starts at 5 and its unit 4, "psia",
// is element 9. The pointer stays valid until the table is cleared.
const TABLE_ELEMENT* CCnvrt::Element(uint8_t group, uint32_t unit) const
{
    if (!m_tableLoaded || group >= m_groups.size() || unit >= m_groups[group].count)
        return nullptr;
    return &m_elements[m_groups[group].first + unit];
}

// Leaves *out alone when there is no such unit, so callers give it a starting value.
bool CCnvrt::Factor(uint8_t group, uint32_t unit, double* out) const
{
    const TABLE_ELEMENT* e = Element(group, unit);
    if (e == nullptr)
        return false;
    *out = e->factor;
    return true;
}

// With always set, both entries must exist whether or not their flags are set; otherwise an entry
// counts only when its flag is set.
bool CCnvrt::ModsValid(uint16_t mods, bool always) const
{
    if ((always || (mods & kModPrefix) != 0) && PrefixEntry(mods) >= GroupSize(kGroupPrefix))
        return false;
    if ((always || (mods & kModTime) != 0) && TimeEntry(mods) >= GroupSize(kGroupTimeSuffix))
        return false;
    return true;
}

bool CCnvrt::IsValidUnit(uint8_t group, uint8_t unit, uint16_t mods) const
{
    if (!m_tableLoaded || group >= m_groups.size())
        return false;
    if (unit >= m_groups[group].count || (group == kGroupTemperature && unit >= kTemperatureUnits))
        return false;
    // Stricter than the conversions, which check just the entries whose flags are set.
    return ModsValid(mods, true);
}

int CCnvrt::GetElement(uint32_t index, TABLE_ELEMENT* out) const
{
    if (!m_tableLoaded || index >= m_elements.size() || out == nullptr)
        return 0;
    *out = m_elements[index];
    return sizeof(TABLE_ELEMENT);
}

int CCnvrt::GetElementName(uint32_t index, char* out11) const
{
    if (out11 == nullptr)
        return 0;
    // Cleared before the index is checked, so a refused index leaves an empty string. The buffer
    // must hold kUnitNameSize bytes.
    std::memset(out11, 0, kUnitNameSize);
    if (!m_tableLoaded || index >= m_elements.size())
        return 0;
    const size_t n = NameLength(m_elements[index].name);
    std::memcpy(out11, m_elements[index].name, n);
    return static_cast<int>(n);
}

// Group names are not kept in memory: each call reads the units file, which must therefore still
// be the one that was loaded.
int CCnvrt::GetGroupName(uint32_t group, char* out65) const
{
    if (out65 == nullptr)
        return 0;
    std::memset(out65, 0, kGroupNameSize);
    if (!m_tableLoaded || group >= m_header.groups)
        return 0;
    const int64_t at = static_cast<int64_t>(sizeof(UnitTableHeader)) + static_cast<int64_t>(group) * kGroupNameSize;
    // Reads one byte less than the field, keeping the last for the terminator. A short read counts
    // as failure and its partial text is wiped.
    if (FileRead(kUnitTabPath, out65, kGroupNameSize - 1, at) != kGroupNameSize - 1) {
        std::memset(out65, 0, kGroupNameSize);
        return 0;
    }
    out65[kGroupNameSize - 1] = 0;
    return static_cast<int>(std::strlen(out65));
}

// ---- Conversions ------------------------------------------------------------------------

bool CCnvrt::FactorConvert(uint8_t group, uint8_t s, uint16_t ms, uint8_t t, uint16_t mt, double v,
                           double* out) const
{
    double fs = 0, ft = 0;
    // A target factor of 0 would divide by zero. The date formats have that factor, so they are
    // refused here and handled separately by Convert.
    if (!Factor(group, s, &fs) || !Factor(group, t, &ft) || ft == 0.0)
        return false;
    if (!ModsValid(ms, false) || !ModsValid(mt, false))
        return false;
    double r = v * fs / ft;
    // Equal modifiers on both sides cancel out, so the multipliers are skipped.
    if (ms != mt) {
        // Each side's own prefix and time suffix: a side without one counts 1.
        double p = 0;
        if ((ms & kModPrefix) != 0) {
            // The result needs no check, as ModsValid has already established that the entry
            // exists.
            Factor(kGroupPrefix, PrefixEntry(ms), &p);
            r *= p;
        }
        if ((mt & kModPrefix) != 0) {
            Factor(kGroupPrefix, PrefixEntry(mt), &p);
            if (p == 0.0)
                return false;
            r /= p;
        }
        // Time suffixes work opposite to prefixes because they divide the quantity: the target's
        // multiplies and the source's divides. For 7200 /hr to /s, 7200 x 1 / 3600 = 2.
        if ((mt & kModTime) != 0) {
            Factor(kGroupTimeSuffix, TimeEntry(mt), &p);
            r *= p;
        }
        if ((ms & kModTime) != 0) {
            Factor(kGroupTimeSuffix, TimeEntry(ms), &p);
            if (p == 0.0)
                return false;
            r /= p;
        }
    }
    *out = r;
    return true;
}

bool CCnvrt::DensityConvert(uint8_t group, uint8_t s, uint16_t ms, uint8_t t, uint16_t mt, double v,
                            double* out) const
{
    // Units 10 and 11 must be in the group as well, like every other unit.
    double unused = 0;
    if (!Factor(group, s, &unused) || !Factor(group, t, &unused))
        return false;
    const bool sDensity = s != kUnitApi && s != kUnitRelDen;
    const bool tDensity = t != kUnitApi && t != kUnitRelDen;
    // Two ordinary densities, or the same unit twice, need no formula; the modifiers still apply
    // on this path.
    if (s == t || (sDensity && tDensity))
        return FactorConvert(group, s, ms, t, mt, v, out);
    // Between API and relative density neither side's modifiers are used. 35 degrees API give
    // 141.5 / 166.5 = 0.8498. A zero divisor yields 0 here and in the formulas below, not a
    // refusal.
    if (s == kUnitApi && t == kUnitRelDen) {
        *out = v + kApiOffset == 0.0 ? 0.0 : kApiNumerator / (v + kApiOffset);
        return true;
    }
    if (s == kUnitRelDen && t == kUnitApi) {
        *out = v == 0.0 ? 0.0 : kApiNumerator / v - kApiOffset;
        return true;
    }
    // Goes through kg/m3, which is unit 0 of the group, and lets FactorConvert do the rest. 10
    // degrees API become 1 x 999.016 kg/m3, or 0.999016 g/cm3. Only the target's modifiers count,
    // as a formula unit takes none.
    if (!sDensity) {
        double kgm3 = 0;
        if (s == kUnitApi)
            kgm3 = v + kApiOffset == 0.0 ? 0.0 : kApiNumerator / (v + kApiOffset) * kWaterDensity;
        else
            kgm3 = v * kWaterDensity;
        return FactorConvert(group, 0, 0, t, mt, kgm3, out);
    }
    double d = 0;
    // The opposite way: first to plain kg/m3 with the source's modifiers, then to relative
    // density. The target's modifiers are left out.
    if (!FactorConvert(group, s, ms, 0, 0, v, &d))
        return false;
    const double rd = d / kWaterDensity;
    if (t == kUnitRelDen)
        *out = rd;
    else
        *out = rd == 0.0 ? 0.0 : kApiNumerator / rd - kApiOffset;
    return true;
}

// Writes r->result only on success; a refused request keeps the bytes it came with.
int CCnvrt::Convert(CnvrtRequest* r) const
{
    if (r == nullptr || !m_tableLoaded)
        return kCnvrtRefused;
    const uint8_t g = r->group;
    const double v = r->value;
    double result = 0;
    if (g >= m_groups.size())
        return kCnvrtRefused;
    if (g == kGroupTemperature) {
        // Modifiers make no difference to temperatures.
        if (r->fromUnit >= kTemperatureUnits || r->toUnit >= kTemperatureUnits || Element(g, r->fromUnit) == nullptr ||
            Element(g, r->toUnit) == nullptr)
            return kCnvrtRefused;
        // The rule table serves here because an offset cannot be expressed as a factor: 25 deg C
        // become 25 x 1.8 + 32 = 77 deg F.
        result = v * TempUnitFactor(r->fromUnit, r->toUnit) + TempUnitOffset(r->fromUnit, r->toUnit);
    } else if (g == kGroupDateTime) {
        if (Element(g, r->fromUnit) == nullptr || Element(g, r->toUnit) == nullptr)
            return kCnvrtRefused;
        // Date formats differ in presentation only, so the number passes through once both units
        // are known to exist.
        result = v;
    } else if (g == kGroupInputDensity || g == kGroupOutputDensity) {
        if (!DensityConvert(g, r->fromUnit, r->fromMods, r->toUnit, r->toMods, v, &result))
            return kCnvrtRefused;
    } else if (!FactorConvert(g, r->fromUnit, r->fromMods, r->toUnit, r->toMods, v, &result)) {
        return kCnvrtRefused;
    }
    // The arithmetic is done in double and narrowed once at the end. The float is copied bytewise
    // because the same field also receives the text of GetUnitText.
    const float f = static_cast<float>(result);
    std::memcpy(r->result, &f, sizeof f);
    return kCnvrtDone;
}

// Unlike Convert, has no special cases: the built-in temperature units all have factor 1, so
// without modifiers 100 deg C to deg F stays 100.
int CCnvrt::ConvertFactor(CnvrtRequest* r) const
{
    if (r == nullptr || !m_tableLoaded)
        return kCnvrtRefused;
    double result = 0;
    if (!FactorConvert(r->group, r->fromUnit, r->fromMods, r->toUnit, r->toMods, r->value, &result))
        return kCnvrtRefused;
    const float f = static_cast<float>(result);
    std::memcpy(r->result, &f, sizeof f);
    return kCnvrtDone;
}

// ---- Labels ------------------------------------------------------------------------------

int CCnvrt::AppendUnitName(char* text65, uint8_t group, uint8_t unit) const
{
    const TABLE_ELEMENT* e = Element(group, unit);
    if (e == nullptr)
        return 1;
    AppendBounded(text65, e->name, NameLength(e->name));
    return 0;
}

// Does not look at the prefix flag; GetUnitText tests it before calling. Returns 1 when the table
// lacks the entry.
int CCnvrt::AppendPrefix(char* text65, uint16_t mods) const
{
    const TABLE_ELEMENT* e = Element(kGroupPrefix, PrefixEntry(mods));
    if (e == nullptr)
        return 1;
    AppendBounded(text65, e->name, NameLength(e->name));
    return 0;
}

int CCnvrt::AppendTimeSuffix(char* text65, uint16_t mods) const
{
    const TABLE_ELEMENT* e = Element(kGroupTimeSuffix, TimeEntry(mods));
    if (e == nullptr)
        return 1;
    AppendBounded(text65, e->name, NameLength(e->name));
    return 0;
}

// Describes the source side of the request only, in the order prefix, unit, time suffix: "M",
// "SCF" and "/hr" give "MCF/hr".
int CCnvrt::GetUnitText(CnvrtRequest* r) const
{
    if (r == nullptr)
        return kCnvrtRefused;
    // Cleared before the first lookup, so a refusal leaves an empty text, where Convert would
    // leave the field untouched.
    std::memset(r->result, 0, sizeof r->result);
    const uint16_t m = r->fromMods;
    char label[kGroupNameSize] = {};
    if ((m & kModPrefix) != 0 && AppendPrefix(label, m) != 0)
        return kCnvrtRefused;
    // Tests the text and not the flag: the first built-in prefix has an empty name, and behind it
    // "SCF" keeps its "S".
    const bool prefixed = label[0] != 0;
    const TABLE_ELEMENT* e = Element(r->group, r->fromUnit);
    if (e == nullptr)
        return kCnvrtRefused;
    // "MCF", "MMCF": behind a prefix the standard volume drops its "S".
    if (r->group == kGroupVolume && prefixed && std::strncmp(e->name, "SCF", kUnitNameSize) == 0)
        AppendBounded(label, "CF", 2);
    else
        AppendBounded(label, e->name, NameLength(e->name));
    if ((m & kModTime) != 0 && AppendTimeSuffix(label, m) != 0)
        return kCnvrtRefused;
    // The label is cut to six characters beside the pulse text: "MMCF/hr" becomes "MMCF/h/pls", or
    // "pls/MMCF/h" with kModPulseFirst set.
    if ((m & kModPulse) != 0) {
        char pulse[kGroupNameSize] = {};
        if ((m & kModPulseFirst) != 0) {
            AppendBounded(pulse, "pls/", 4);
            AppendBounded(pulse, label, 6);
        } else {
            AppendBounded(pulse, label, 6);
            AppendBounded(pulse, "/pls", 4);
        }
        // Copies the whole zero-filled array, so nothing of a longer earlier label remains behind
        // the new one.
        std::memcpy(label, pulse, sizeof label);
    }
    // The length comes from the request's field, which must therefore be no larger than label.
    std::memcpy(r->result, label, sizeof r->result);
    return 0;
}
