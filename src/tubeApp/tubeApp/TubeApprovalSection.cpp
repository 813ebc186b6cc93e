// The identity of a meter run as its host records carry it in approval mode:
// the identity and approval section of a setup record ('R' and the setup
// download), the identity record of the current values ('Q') and the
// counter section (docs/meter-runs.md has the layouts).
//
// A download's section is written field by field through the run's own
// RegisterSet, so every value meets its register's rule and logs its
// event. It is checked whole first: a value one of its registers would
// refuse refuses the download, before anything of it is written.
#include <cstring>

#include "tubeApp/AppOwnLock.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"
#include "tubeApp/tubeApp/tubeApp.h"

using namespace tubereg;

namespace {

template <typename T>
void Put(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

enum class Kind : uint8_t { Identifier, UnitMode, Byte, Float, Text };

constexpr uint32_t Width(Kind k)
{
    switch (k) {
    case Kind::Identifier: return 12;
    case Kind::Float: return 4;
    case Kind::Text: return kRegValueMax;
    default: return 1;
    }
}

struct SectionField {
    uint16_t at;
    Kind kind;
    uint8_t array;
    uint16_t index;
    bool written;   // a download writes it
    uint8_t below;  // a byte written only when below this (0: any)
};

// In the order a download writes them; the fields it only reports stand
// between.
constexpr SectionField kSection[] = {
    {63, Kind::Identifier, 5, 0, true, 0},
    {75, Kind::Byte, 0, 108, true, 2},   // elevation mode
    {76, Kind::UnitMode, 0, 0, true, 0},
    {77, Kind::Float, 3, 123, true, 0},  // elevation
    {81, Kind::Text, 5, 5, true, 0},
    {146, Kind::Text, 5, 6, true, 0},
    {211, Kind::Byte, 0, 109, true, 4},
    {212, Kind::Byte, 0, 110, true, 0},  // approval mode
    {213, Kind::Byte, 0, 115, true, 0},  // reads 0, takes nothing else
    {214, Kind::Byte, 0, 113, true, 0},
    {215, Kind::Float, 3, 124, true, 0},
    {219, Kind::Float, 3, 120, false, 0},  // C6+
    {223, Kind::Float, 3, 126, false, 0},  // C7+
    {227, Kind::Float, 3, 127, false, 0},  // C9+
    {231, Kind::Float, 3, 119, false, 0},
    {235, Kind::Byte, 0, 112, true, 0},  // pending mode
    {265, Kind::Byte, 0, 154, true, 0},  // analysis state
    {236, Kind::Float, 3, 135, true, 0},
    {240, Kind::Float, 3, 136, true, 0},
    {244, Kind::Float, 3, 137, true, 0},
    {248, Kind::Float, 3, 138, true, 0},
    {252, Kind::Float, 3, 139, false, 0},
    {256, Kind::Float, 3, 140, false, 0},
};
static_assert(sizeof kSection / sizeof kSection[0] == 23);

bool Fits(const SectionField& f, uint32_t size)
{
    return f.at + Width(f.kind) <= size && f.at + Width(f.kind) <= CtubeApp::kSetupSectionSize;
}

// A text field of a record as a C string of at most 64 characters.
void TextOf(const uint8_t* field, uint32_t width, char out[kRegValueMax])
{
    std::memset(out, 0, kRegValueMax);
    std::memcpy(out, field, width < kRegValueMax - 1 ? width : kRegValueMax - 1);
}

// The identifier of text as the run stores it (ten upper-case characters,
// blank-padded).
void IdOf(const char* text, char out[11])
{
    CqxBaseApp::FormatId(out, text);
}

// The units mode is the run's only while it carries the mode record.
bool HasUnitMode(const CtubeApp& run)
{
    return run.HasUnitTable() && run.GetUnitRecordCount() >= kTubeUnitRecordsWithMode;
}

// What the run's register of a field reads, as the section lays it out.
void ReadField(CtubeApp& run, const SectionField& f, uint8_t* out)
{
    std::memset(out, 0, Width(f.kind));
    switch (f.kind) {
    case Kind::Identifier: {
        char name[kRegValueMax] = {};
        run.GetName(name);
        const size_t n = std::strlen(name);
        std::memcpy(out, name, n < 10 ? n : 10);
        break;
    }
    case Kind::UnitMode: out[0] = run.GetSuUnitCode(); break;
    case Kind::Byte:
    case Kind::Float: run.RegisterGet(f.array, f.index, out, RegAccess(Width(f.kind))); break;
    case Kind::Text: {
        char text[kRegValueMax] = {};
        run.RegisterGet(f.array, f.index, text, RegAccess(sizeof text));
        std::memcpy(out, text, kRegValueMax - 1);
        break;
    }
    }
}

// Whether a downloaded field asks for what its register holds already.
bool SameAsRegister(CtubeApp& run, const SectionField& f, const uint8_t* value)
{
    uint8_t now[kRegValueMax];
    ReadField(run, f, now);
    switch (f.kind) {
    case Kind::Identifier: {
        char a[kRegValueMax], b[kRegValueMax], idA[11], idB[11];
        TextOf(now, Width(f.kind), a);
        TextOf(value, Width(f.kind), b);
        IdOf(a, idA);
        IdOf(b, idB);
        return std::memcmp(idA, idB, 10) == 0;
    }
    case Kind::Text: {
        char a[kRegValueMax], b[kRegValueMax];
        TextOf(now, Width(f.kind), a);
        TextOf(value, Width(f.kind), b);
        return std::strcmp(a, b) == 0;
    }
    default: return std::memcmp(now, value, Width(f.kind)) == 0;
    }
}

// Whether a download writes the field at all.
bool Writes(const SectionField& f, const uint8_t* value, uint32_t size)
{
    return f.written && Fits(f, size) && (f.below == 0 || value[0] < f.below);
}

}  // namespace

// ---- Write rules -----------------------------------------------------------------------------------

bool CtubeApp::TakesApprovalMode(uint8_t old, uint8_t value) const
{
    // Only on, once, while enabled, and only once the statistics, the
    // alarm log and the alarms exist.
    return TubeApprovalModeAvailable() && old == 0 && value != 0 && m_enable != 0;
}

bool CtubeApp::WouldTakeWrite(uint8_t array, uint16_t index, const uint8_t* value, bool approval)
{
    const TubeRegEntry* e = MapEntry(array, index);
    if (e == nullptr || e->write == nullptr || value == nullptr)
        return false;
    const uint8_t b = value[0];
    if (e->write == &CtubeApp::SetBinaryU8Register)
        return b <= 1;
    if (e->write == &CtubeApp::SetPendingModeRegister)
        return TakesPendingMode(b, approval);
    if (e->write == &CtubeApp::SetAnalysisStateRegister)
        return TakesAnalysisState(b, approval);
    if (e->write == &CtubeApp::SetCalcConstantRegister)
        return TakesCalcConstants();
    if (e->write == &CtubeApp::SetElevationRegister)
        return AtmosphericPressureAt(ValueAt<float>(value), nullptr);
    if (e->write == &CtubeApp::SetU8Register && e->code == 867)
        return FieldPtr(e->block, e->offset) != nullptr && TakesApprovalMode(FieldValue<uint8_t>(this, *e), b);
    return e->block == kFieldNone || FieldPtr(e->block, e->offset) != nullptr;
}

// ---- The identity and approval section ----------------------------------------------------------------

void CtubeApp::BuildSetupRecordSection(uint8_t* section, uint32_t size)
{
    if (section == nullptr)
        return;
    OwnLock lock(this);
    if (!lock)
        return;
    for (const SectionField& f : kSection) {
        if (!Fits(f, size))
            continue;
        uint8_t v[kRegValueMax];
        ReadField(*this, f, v);
        std::memcpy(section + f.at, v, Width(f.kind));
    }
}

bool CtubeApp::CheckSetupRecordSection(const uint8_t* section, uint32_t size)
{
    if (section == nullptr)
        return false;
    OwnLock lock(this);
    if (!lock)
        return false;
    // Approval mode as the section leaves it for the fields after 0.110:
    // it can only be switched on.
    bool approval = ApprovalMode() != 0;
    for (const SectionField& f : kSection) {
        const uint8_t* v = section + f.at;
        if (!Writes(f, v, size) || SameAsRegister(*this, f, v))
            continue;
        switch (f.kind) {
        case Kind::Identifier:
        case Kind::Text: break;  // any text
        case Kind::UnitMode:
            if (HasUnitMode(*this) && v[0] != 2 && v[0] != 3)
                return false;
            break;
        case Kind::Byte:
        case Kind::Float: {
            uint8_t value[kRegValueMax] = {};
            std::memcpy(value, v, Width(f.kind));
            if (!WouldTakeWrite(f.array, f.index, value, approval))
                return false;
            if (f.array == 0 && f.index == 110)
                approval = true;
            break;
        }
        }
    }
    return true;
}

bool CtubeApp::ApplySetupRecordSection(const uint8_t* section, uint32_t size)
{
    OwnLock lock(this);
    if (!lock || !CheckSetupRecordSection(section, size))
        return false;
    for (const SectionField& f : kSection) {
        const uint8_t* v = section + f.at;
        // Each against the register as the writes before it left it (the
        // switch to approval mode resets the analysis state, for one).
        if (!Writes(f, v, size) || SameAsRegister(*this, f, v))
            continue;
        uint8_t value[kRegValueMax] = {};
        std::memcpy(value, v, Width(f.kind));
        switch (f.kind) {
        case Kind::Identifier:
        case Kind::Text: value[kRegValueMax - 1] = 0; RegisterSet(f.array, f.index, value, RegAccess(kRegValueMax)); break;
        case Kind::UnitMode:
            // The units' own path: stored in the unit set, event 862.
            if (HasUnitMode(*this))
                SetUnitCode(kUnitModeRecord, value);
            break;
        case Kind::Byte:
        case Kind::Float: RegisterSet(f.array, f.index, value, RegAccess(Width(f.kind))); break;
        }
    }
    return true;
}

// ---- The identity record of the current values ----------------------------------------------------------

void CtubeApp::FillIdentityRecord(uint8_t* at, const void* analysis, const void* approval)
{
    if (at == nullptr)
        return;
    OwnLock lock(this);
    if (!lock)
        return;
    std::memset(at + 2, 0, kIdentityRecordEnd - 2);
    char name[kRegValueMax] = {};
    GetName(name);
    const size_t n = std::strlen(name);
    std::memcpy(at + 2, name, n < 10 ? n : 10);
    Put<double>(at + 14, m_state.results.volume);
    Put<double>(at + 22, m_state.results.energy);
    // The calc's gas quality: 3.119, C6+ and C7+ of its analysis, C9+ and
    // 3.124 of its approval settings (items 21, 22, 31; 8, 0).
    const auto item = [](const void* block, int i) {
        return block != nullptr ? ValueAt<float>(static_cast<const uint8_t*>(block) + 4 * i) : 0.0f;
    };
    Put<float>(at + 30, item(analysis, 21));
    Put<float>(at + 34, item(analysis, 22));
    Put<float>(at + 38, item(analysis, 31));
    Put<float>(at + 42, item(approval, 8));
    Put<float>(at + 46, item(approval, 0));
    at[50] = Later<uint8_t>(m_cfg, kCfgByte0109);
    at[51] = ApprovalMode();
    at[52] = Later<uint8_t>(m_cfg, kCfgByte0113);
    at[53] = Later<uint8_t>(m_cfg, kCfgPendingMode);
    at[54] = Later<uint8_t>(m_cfg, kCfgAnalysisState);
}

// ---- The counter section ---------------------------------------------------------------------------------

namespace {

constexpr float kRateUp = 0.024f;          // per hour -> thousands per day
constexpr float kRateDown = 41.666668f;    // and back

// The base's six values: offset in the section, register index (array 3),
// scaled as a rate.
struct CounterField {
    uint8_t at;
    uint16_t index;
    bool rate;
};
constexpr CounterField kCounters[] = {{0, 139, false},  {4, 140, false},  {16, 141, false},
                                      {20, 142, false}, {24, 143, true}, {28, 144, true}};

}  // namespace

void CtubeApp::BuildCounterSection(uint8_t* section)
{
    if (section == nullptr)
        return;
    for (const CounterField& c : kCounters) {
        float v = 0.0f;
        if (RegisterGet(3, c.index, &v, RegAccess(sizeof v)) != sizeof v)
            v = 0.0f;
        Put<float>(section + c.at, c.rate ? v * kRateUp : v);
    }
}

void CtubeApp::ApplyCounterSection(const uint8_t* section)
{
    if (section == nullptr)
        return;
    const auto set = [this](uint8_t array, uint16_t index, float v) { RegisterSet(array, index, &v, RegAccess(sizeof v)); };
    set(3, 139, ValueAt<float>(section + 0));
    set(3, 140, ValueAt<float>(section + 4));
    set(7, 85, ValueAt<float>(section + 8));
    set(7, 86, ValueAt<float>(section + 12));
    set(3, 141, ValueAt<float>(section + 16));
    set(3, 142, ValueAt<float>(section + 20));
    set(3, 143, ValueAt<float>(section + 24) * kRateDown);
    set(3, 144, ValueAt<float>(section + 28) * kRateDown);
}
