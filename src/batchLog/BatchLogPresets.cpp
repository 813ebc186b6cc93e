// Presets: the columns of a log (for oil runs also its strings and headers)
// filled from a meter run by the run's app type.
#include <cstdio>
#include <cstring>

#include "batchLog/BatchLogApp.h"
#include "qxBaseApp/AppTable.h"

namespace {

// Both fit the one-byte options field of a row, as 2 and 4. In the tables below the order of the
// rows becomes the order of the log's columns.
constexpr uint8_t F = kColOptFlowRate;
constexpr uint8_t W = kColOptWeight;

// clang-format off
const BlogPresetRow kTableA[] = {
    {"DP (In H2O)", 7, 0, kColSnapEnd, F},
    {"SP (PSIA)", 3, 0, kColMean, W},
    {"TF (Deg F)", 3, 3, kColMean, W},
    {"Volume (SCF)", 42, 32, kColAccumulator, 0},
    {"Energy (lbm)", 42, 34, kColAccumulator, 0},
    {"Mass (MBTU)", 42, 33, kColAccumulator, 0},
    {"DP Min(In H2O)", 7, 0, kColMin, 0},
    {"DP Max(In H2O)", 7, 0, kColMax, 0},
    {"SP Min(PSIA)", 3, 0, kColMin, 0},
    {"SP Max(PSIA)", 3, 0, kColMax, 0},
    {"TF Min(Deg F)", 3, 3, kColMin, 0},
    {"TF Max(Deg F)", 3, 3, kColMax, 0},
    {"Alarms", 9, 0, kColBit, 0},
    {},
};
// kTableA with a summed column put in front, which moves every other column up by one: DP is
// column 0 there and 1 here.
const BlogPresetRow kTableB[] = {
    {"Intergal", 7, 29, kColSum, 0},
    {"DP (In H2O)", 7, 0, kColSnapEnd, F},
    {"SP (PSIA)", 3, 0, kColMean, W},
    {"TF (Deg F)", 3, 3, kColMean, W},
    {"Volume (SCF)", 42, 32, kColAccumulator, 0},
    {"Energy (lbm)", 42, 34, kColAccumulator, 0},
    {"Mass (MBTU)", 42, 33, kColAccumulator, 0},
    {"DP Min(In H2O)", 7, 0, kColMin, 0},
    {"DP Max(In H2O)", 7, 0, kColMax, 0},
    {"SP Min(PSIA)", 3, 0, kColMin, 0},
    {"SP Max(PSIA)", 3, 0, kColMax, 0},
    {"TF Min(Deg F)", 3, 3, kColMin, 0},
    {"TF Max(Deg F)", 3, 3, kColMax, 0},
    {"Alarms", 9, 0, kColBit, 0},
    {},
};
// Same columns, kinds and order as kTableA, 13 in all; only the registers of the three
// accumulators differ.
const BlogPresetRow kTableC[] = {
    {"DP (In H2O)", 7, 0, kColSnapEnd, F},
    {"SP (PSIA)", 3, 0, kColMean, W},
    {"TF (Deg F)", 3, 3, kColMean, W},
    {"Volume (SCF)", 7, 19, kColAccumulator, 0},
    {"Energy (lbm)", 7, 73, kColAccumulator, 0},
    {"Mass (MBTU)", 32, 0, kColAccumulator, 0},
    {"DP Min(In H2O)", 7, 0, kColMin, 0},
    {"DP Max(In H2O)", 7, 0, kColMax, 0},
    {"SP Min(PSIA)", 3, 0, kColMin, 0},
    {"SP Max(PSIA)", 3, 0, kColMax, 0},
    {"TF Min(Deg F)", 3, 3, kColMin, 0},
    {"TF Max(Deg F)", 3, 3, kColMax, 0},
    {"Alarms", 9, 0, kColBit, 0},
    {},
};
// The three totals from array 42 use the registers of kTableA; the total from array 46 comes on
// top, and register 7, 0 has no minimum and maximum here.
const BlogPresetRow kTableD[] = {
    {"Counts", 7, 0, kColSnapEnd, F},
    {"SP (PSIA)", 3, 0, kColMean, W},
    {"TF (Deg F)", 3, 3, kColMean, W},
    {"IV ()", 42, 32, kColAccumulator, 0},
    {"GSV ()", 46, 11, kColAccumulator, 0},
    {"Energy (lbm)", 42, 34, kColAccumulator, 0},
    {"Mass (MBTU)", 42, 33, kColAccumulator, 0},
    {"SP Min(PSIA)", 3, 0, kColMin, 0},
    {"SP Max(PSIA)", 3, 0, kColMax, 0},
    {"TF Min(Deg F)", 3, 3, kColMin, 0},
    {"TF Max(Deg F)", 3, 3, kColMax, 0},
    {"Alarms", 9, 0, kColBit, 0},
    {},
};
const BlogPresetRow kTableE[] = {
    {"Counts", 7, 0, kColSnapEnd, F},
    {"SP (PSIA)", 3, 0, kColMean, W},
    {"TF (Deg F)", 3, 3, kColMean, W},
    {"IV ()", 7, 7, kColAccumulator, 0},
    {"Energy (lbm)", 3, 71, kColAccumulator, 0},
    {"Mass (MBTU)", 36, 7, kColAccumulator, 0},
    {},
};
// 49 rows against a limit of 50 columns: one more fits, and any after that would be dropped
// without notice. A register may stand in several rows with different kinds, such as 36, 47 as
// accumulator, begin and end value. With the six strings below, a record takes 40 + 8 * 49 + 32 *
// 6 = 624 bytes.
const BlogPresetRow kTableF[] = {
    {"Pulse Count", 36, 242, kColSum, F},
    {"Flowing Pressure", 36, 78, kColMean, W},
    {"Flowing Temperature", 3, 3, kColMean, W},
    {"IV", 36, 47, kColAccumulator, 0},
    {"GV", 36, 247, kColAccumulator, 0},
    {"ISV", 36, 48, kColAccumulator, 0},
    {"GSV", 36, 49, kColAccumulator, 0},
    {"NSV", 36, 55, kColAccumulator, 0},
    {"Shrinkage Factor", 36, 235, kColMean, W},
    {"Stock Tank Volume", 36, 237, kColAccumulator, 0},
    {"IV-Start", 36, 47, kColSnapBegin, 0},
    {"IV-End", 36, 47, kColSnapEnd, 0},
    {"Mass (MBTU)", 36, 7, kColAccumulator, 0},
    {"Ctl-Temp Cor Factor", 36, 33, kColMean, W},
    {"Cpl-Pressure Cor Factor", 36, 34, kColMean, W},
    {"Avg Freq", 36, 242, kColMean, 0},
    {"SWV Cor Factor", 36, 31, kColMean, W},
    {"SWV-sediment and water volume", 36, 51, kColAccumulator, 0},
    {"Observed Density", 36, 80, kColMean, W},
    {"Observed Temperature", 36, 82, kColMean, W},
    {"Observed Pressure", 36, 81, kColMean, W},
    {"Meter Factor", 36, 68, kColMean, W},
    {"Drive Gain", 36, 241, kColMean, W},
    {"Alarms", 9, 0, kColBit, 0},
    {"Pulse Count-min", 36, 242, kColMin, 0},
    {"Pulse Count-max", 36, 242, kColMax, 0},
    {"Flowing Pressure-min", 36, 78, kColMin, 0},
    {"Flowing Pressure-max", 36, 78, kColMax, 0},
    {"Flowing Temperature-min", 3, 3, kColMin, 0},
    {"Flowing Temperature-max", 3, 3, kColMax, 0},
    {"Equilibrium Vapor Pressure", 36, 67, kColSnapEnd, 0},
    {"Density Meter Factor", 36, 79, kColSnapEnd, 0},
    {"Flowing Density-Rhof", 36, 5, kColSnapEnd, 0},
    {"Dynamic K", 31, 0, kColSnapEnd, 0},
    {"Ctpl-Temp/Pres Cor Factor", 36, 35, kColSnapEnd, 0},
    {"GV-start", 36, 247, kColSnapBegin, 0},
    {"GV-end", 36, 247, kColSnapEnd, 0},
    {"ISV-start", 36, 48, kColSnapBegin, 0},
    {"ISV-end", 36, 48, kColSnapEnd, 0},
    {"GSV-start", 36, 49, kColSnapBegin, 0},
    {"GSV-end", 36, 49, kColSnapEnd, 0},
    {"NSV-start", 36, 55, kColSnapBegin, 0},
    {"NSV-end", 36, 55, kColSnapEnd, 0},
    {"SWV-start", 36, 51, kColSnapBegin, 0},
    {"SWV-end", 36, 51, kColSnapEnd, 0},
    {"Mass-start", 36, 7, kColSnapBegin, 0},
    {"Mass-end", 36, 7, kColSnapEnd, 0},
    {"Sediment and Water %", 36, 23, kColSnapEnd, 0},
    {"Liquid Analysis Type", 35, 22, kColSnapEnd, 0},
    {},
};
// Kind 0 throughout, so these strings get a name but no register, and options 0 leaves persist
// off.
const BlogPresetRow kTableFStrings[] = {
    {"Witness", 0, 0, 0, 0},
    {"Operator", 0, 0, 0, 0},
    {"Seal 1 Off", 0, 0, 0, 0},
    {"Seal 1 On", 0, 0, 0, 0},
    {"Seal 2 Off", 0, 0, 0, 0},
    {"Seal 2 On", 0, 0, 0, 0},
    {},
};
// The 1 in the kind place only says that the row has a register; it does not mean kColSnapBegin
// here.
const BlogPresetRow kTableFHeaders[] = {
    {"EVP Unit", 11, 2, 1, 0},
    {"TF Unit", 11, 5, 1, 0},
    {"T Base (enum)", 35, 17, 1, 0},
    {"P Base (enum)", 35, 18, 1, 0},
    {"Flow Input Type (enum)", 35, 12, 1, 0},
    {},
};
// For the same app type as kTableF, taken when PresetVariant returns false. It fills columns only,
// 22 of them, and leaves the log's strings and headers alone.
const BlogPresetRow kTableG[] = {
    {"SP (PSIA)", 3, 0, kColMean, W},
    {"TF (Deg F)", 3, 3, kColMean, W},
    {"Pulse Count", 7, 0, kColSnapEnd, F},
    {"IV ()", 36, 7, kColAccumulator, 0},
    {"GSV (lbm)", 36, 28, kColAccumulator, 0},
    {"NSV (lbm)", 36, 55, kColAccumulator, 0},
    {"Sediment and Water Vol (lbm)", 36, 30, kColAccumulator, 0},
    {"Sediment and Water (%)", 36, 23, kColSnapEnd, 0},
    {"SWV Cor Factor", 36, 31, kColMean, W},
    {"Mass (MBTU)", 36, 7, kColAccumulator, 0},
    {"Equilibrium Vapor Pressure", 36, 67, kColMean, W},
    {"Observed Temperature", 36, 82, kColMean, W},
    {"Observed Density", 36, 80, kColMean, W},
    {"Density Meter Factor", 36, 79, kColMean, W},
    {"Flowing Density", 36, 5, kColMean, W},
    {"Flowing Pressure", 36, 78, kColMean, W},
    {"Meter Factor", 36, 68, kColMean, W},
    {"Dynamic K", 31, 0, kColSnapEnd, 0},
    {"Ctl-Temp Cor Factor", 36, 33, kColMean, W},
    {"Cpl-Pressure Cor Factor", 36, 34, kColMean, W},
    {"Ctpl-Temp/Pres Cor Factor", 36, 35, kColMean, W},
    {"Alarms", 9, 0, kColBit, 0},
    {},
};
// Plain end readings and alarm bits without a flow or weight option, shared by seven app types.
const BlogPresetRow kTableH[] = {
    {"SP (PSIA)", 3, 0, kColSnapEnd, 0},
    {"TF (Deg F)", 3, 3, kColSnapEnd, 0},
    {"Alarms", 9, 0, kColBit, 0},
    {},
};
// clang-format on

// Meter-run types whose name and description stand at {app, 5, 0} and {app, 5, 2}.
bool NamedRunType(uint8_t type)
{
    // Holds every type that SetLogPreset has a table for. A type added there but not here gets the
    // made-up names OPER-n and App-n.
    static const uint8_t types[] = {4,  5,  6,  20, 21, 22, 23, 24, 27, 28,  30,
                                    31, 33, 34, 35, 53, 55, 69, 70, 72, 106, 107};
    for (uint8_t t : types)
        if (t == type)
            return true;
    return false;
}

// Clears all 32 bytes first, so nothing of a longer former name stays behind, and copies at most
// 31 to keep the terminator.
void CopyName(char* dst32, const char* name32)
{
    std::memset(dst32, 0, 32);
    std::memcpy(dst32, name32, strnlen(name32, 31));
}

}  // namespace

// A failed read counts as false, so the caller then takes kTableB or kTableG.
bool cBatchLogApp::PresetVariant(uint16_t app)
{
    // 0 and 255 stand for no app; above 255 the number would not fit the one-byte app field of a
    // Register and would be cut to that of another app.
    if (app == 0 || app == 255 || app > 255)
        return false;
    uint8_t v = 0;
    return ReadForeignU8(Register{static_cast<uint8_t>(app), 0, 110}, &v) && v != 0;
}

// Returns 4 when the preset was set or taken away and 0 when it was refused. Every refusal comes
// before the first change, so a refused call leaves the log as it was.
uint32_t cBatchLogApp::SetLogPreset(uint32_t g, uint32_t l, uint16_t app)
{
    if (g >= kBlogGroups || l >= kBlogLogs)
        return 0;
    BatchLogDefinition& def = m_groups[g].logs[l];
    // Taking the preset away zeroes the running values of the columns in use and stores 255, for 0
    // as well as for 255. The column definitions and their count stay.
    if (app == 0 || app == 255) {
        const uint32_t n = def.head.columnCount < kBlogColumns ? def.head.columnCount : kBlogColumns;
        for (uint32_t d = 0; d < n; ++d) {
            BatchColumnState& c = m_state[g].logs[l].columns[d];
            c.value = c.aux = c.input = c.previous = c.lastBatch = 0.0;
        }
        // Goes out before presetApp is overwritten, as it reports the old value. 44 is Group Log
        // Preset in kCauseList; groups and logs are numbered from 1 in events.
        NewEventUInt(44, def.head.presetApp, 255, static_cast<uint16_t>(g + 1), static_cast<uint16_t>(l + 1));
        def.head.presetApp = 255;
        m_groupChanged[g] = 1;
        return 4;
    }
    if (app > 255)
        return 0;
    // app is 1 to 254 from here on, so the casts to a byte lose nothing.
    const uint8_t type = GetAppType(static_cast<uint8_t>(app));
    const BlogPresetRow* table = nullptr;
    bool oil = false;
    // Types 4 and 107 have two tables each and ask the app which one applies; only the kTableF
    // case also brings strings and headers.
    switch (type) {
    case 4: table = PresetVariant(app) ? kTableA : kTableB; break;
    case 20: table = kTableC; break;
    case 5: table = kTableD; break;
    case 21: table = kTableE; break;
    case 107:
        oil = PresetVariant(app);
        table = oil ? kTableF : kTableG;
        break;
    case 23: case 53: case 55: case 69: case 70: case 72: case 106: table = kTableH; break;
    default: return 0;
    }
    // Taken now because ApplyPresetColumns sets the new count.
    const uint16_t columnsBefore = def.head.columnCount;
    ApplyPresetColumns(g, l, app, table);
    if (oil) {
        ApplyPresetStrings(g, l, app, kTableFStrings);
        ApplyPresetHeaders(g, l, app, kTableFHeaders);
    }
    def.head.presetType = type;
    // Each column takes 8 bytes of a record, so rings made for the old count no longer fit. Going
    // from kTableA to kTableB turns 13 columns into 14 and costs the group its rings; going to
    // kTableC keeps 13 columns and the rings.
    if (def.head.columnCount != columnsBefore && m_groups[g].header.logCount != 0)
        DeleteGroupRings(g);
    return 4;
}

void cBatchLogApp::ApplyPresetColumns(uint32_t g, uint32_t l, uint16_t app, const BlogPresetRow* table)
{
    BatchLogDefinition& def = m_groups[g].logs[l];
    const uint8_t slot = static_cast<uint8_t>(app);
    const uint16_t old = def.head.presetApp;
    def.head.presetApp = app;
    m_groupChanged[g] = 1;
    m_refreshInputs[g] = 1;
    NewEventUInt(44, old, app, static_cast<uint16_t>(g + 1), static_cast<uint16_t>(l + 1));
    if (NamedRunType(GetAppType(slot))) {
        def.head.nameReg = Register{slot, 5, 0};
        def.head.descriptionReg = Register{slot, 5, 2};
        char name[32] = {}, description[32] = {};
        // The limits 10 and 31 stay below the 32 zeroed bytes of the buffers, so the texts end in
        // a zero.
        ReadForeignText(def.head.nameReg, name, 10);
        ReadForeignText(def.head.descriptionReg, description, 31);
        CopyName(def.head.nameFromReg, name);
        CopyName(def.head.descriptionFromReg, description);
        CopyName(def.head.name, name);
        CopyName(def.head.description, description);
    } else {
        char text[32];
        std::snprintf(text, sizeof text, "OPER-%u", static_cast<unsigned>(app));
        CopyName(def.head.name, text);
        std::snprintf(text, sizeof text, "App-%u", static_cast<unsigned>(app));
        CopyName(def.head.description, text);
    }
    uint16_t rows = 0;
    // The index is tested before the row is read. The loop ends at the empty row or after 50
    // columns, and rows then holds the number copied.
    for (; rows < kBlogColumns && table[rows].name[0] != 0; ++rows) {
        const BlogPresetRow& r = table[rows];
        BatchColumn& c = def.columns[rows];
        c.reg = Register{slot, static_cast<uint8_t>(r.array), r.index};
        c.kind = r.kind;
        c.options = r.options;
        CopyName(c.name, r.name);
    }
    // Definitions from an earlier, longer preset stay in the array past this count: going from
    // kTableA to kTableH leaves columns 3 to 12 in place but no longer counted.
    def.head.columnCount = rows;
}

void cBatchLogApp::ApplyPresetStrings(uint32_t g, uint32_t l, uint16_t app, const BlogPresetRow* table)
{
    BatchLogDefinition& def = m_groups[g].logs[l];
    // A row without a register skips the assignment below, so the old registers have to be wiped
    // here; otherwise a string would keep a former address.
    std::memset(def.strings, 0, sizeof def.strings);
    uint16_t rows = 0;
    for (; rows < kBlogLogStrings && table[rows].name[0] != 0; ++rows) {
        const BlogPresetRow& r = table[rows];
        BatchLogString& s = def.strings[rows];
        CopyName(s.name, r.name);
        if (r.kind != 0)
            s.reg = Register{static_cast<uint8_t>(app), static_cast<uint8_t>(r.array), r.index};
        s.persist = r.options;
    }
    def.head.stringCount = rows;
    m_groupChanged[g] = 1;
    m_refreshInputs[g] = 1;
}

void cBatchLogApp::ApplyPresetHeaders(uint32_t g, uint32_t l, uint16_t app, const BlogPresetRow* table)
{
    BatchLogDefinition& def = m_groups[g].logs[l];
    // Wipes the texts along with the names and registers, so no text of an earlier header stays
    // under a new name.
    std::memset(def.headers, 0, sizeof def.headers);
    uint16_t rows = 0;
    for (; rows < kBlogLogHeaders && table[rows].name[0] != 0; ++rows) {
        const BlogPresetRow& r = table[rows];
        BatchLogHeader& h = def.headers[rows];
        CopyName(h.name, r.name);
        if (r.kind != 0)
            h.reg = Register{static_cast<uint8_t>(app), static_cast<uint8_t>(r.array), r.index};
    }
    def.head.headerCount = rows;
    m_groupChanged[g] = 1;
    m_refreshInputs[g] = 1;
}
