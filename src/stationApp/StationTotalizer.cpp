// The totalizer half of the station: tube inputs, increments, unit
// conversion, station sums, the DO input and its trips, the period.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "stationApp/StationApp.h"

namespace {

// One row serves up to two app types; a row for a single type names it twice. In regs, items 0 to
// 12 are read as floats and items 13 to 16 as doubles, so a register's place in the row also fixes
// how ReadInputs reads it.
struct RegMapRow {
    uint8_t types[2];
    uint16_t regs[kStationTubeItems];  // array << 8 | index; 0 unset
};
// Packs a register into 16 bits: R(42,32) is 42 * 256 + 32 = 10784, which BuildMap splits again
// with >> 8 and & 0xFF. The index must stay below 256 or it spills into the array number, and
// array 0 index 0 can't be mapped because 0 means unset.
constexpr uint16_t R(int array, int index) { return static_cast<uint16_t>(array << 8 | index); }
// clang-format off
constexpr RegMapRow kRegMaps[] = {
    {{4, 4},    {R(7,4), R(7,0), 0, R(3,73), R(7,68), R(42,32), 0, R(42,34), R(42,33), R(42,36), 0, R(42,38), R(42,37), R(42,24), 0, R(42,26), R(42,25)}},
    {{5, 5},    {R(7,23), 0, R(7,27), R(3,73), R(7,52), R(42,32), R(46,11), R(42,34), R(42,33), R(42,36), R(46,13), R(42,38), R(42,37), R(42,24), R(46,11), R(42,26), R(42,25)}},
    {{20, 20},  {R(7,19), R(7,0), 0, R(7,73), R(32,0), R(7,22), 0, R(3,71), R(32,5), R(7,18), 0, R(3,72), R(32,6), R(7,6), 0, R(32,9), R(32,7)}},
    {{21, 21},  {R(7,23), 0, R(7,0), R(36,1), R(36,0), R(7,7), 0, R(3,71), R(36,7), R(7,9), 0, R(3,72), R(36,8), R(7,8), 0, R(3,84), R(36,9)}},
    {{23, 23},  {R(7,4), R(7,0), 0, R(3,73), 0, R(7,7), 0, R(42,34), 0, R(7,18), 0, R(42,38), 0, R(7,6), 0, R(42,26), 0}},
    {{53, 53},  {R(7,19), R(7,77), 0, R(7,27), R(7,26), R(7,22), 0, R(7,71), R(7,69), R(7,23), 0, R(7,72), R(7,70), R(7,21), 0, R(7,71), R(7,68)}},
    {{55, 55},  {R(7,23), 0, 0, R(7,37), R(7,36), R(7,24), 0, R(7,77), R(7,74), R(7,26), 0, R(7,78), R(7,75), R(7,25), 0, R(7,76), R(7,73)}},
    {{69, 70},  {R(7,19), 0, 0, R(3,73), R(32,0), R(7,7), 0, R(3,71), R(32,5), R(7,18), 0, R(3,72), R(32,6), R(7,7), 0, R(32,9), R(32,8)}},
    {{72, 72},  {R(7,19), 0, 0, R(3,73), R(32,0), R(7,7), 0, R(3,71), R(32,5), R(7,18), 0, R(3,72), R(32,6), R(7,7), 0, R(32,9), R(32,7)}},
    {{106, 106},{R(7,19), R(7,0), 0, R(3,73), R(32,0), R(7,7), 0, R(3,71), R(32,5), R(7,18), 0, R(3,72), R(32,6), R(7,6), 0, R(32,9), R(32,8)}},
    {{107, 107},{R(36,62), 0, R(36,64), R(36,65), R(36,6), R(36,52), R(36,54), R(36,55), R(36,7), R(36,57), R(36,59), R(36,60), R(36,8), R(36,47), R(36,49), R(36,50), R(36,9)}},
};
// clang-format on

// Unit sub-records: fixed, or group and record read from the tube.
struct SubRec {
    // group, unit and mods describe the tube's own value to ConvertToUnit, while record selects
    // the station's unit record that the value is converted to.
    uint8_t group, record, unit;
    uint16_t mods;
    const char* text;  // null: unit, mods and text from the tube
};
// Entries 9 and 10 repeat the group and record of entries 4 and 6 in larger units, MCF for SCF and
// MMBtu for MBtu.
constexpr SubRec kFixed4[kStationSubRecords] = {
    {10, 20, 1, 0x2022, "SCF/hr"}, {23, 25, 1, 0, ""},      {11, 30, 2, 0x22, "MBtu/hr"}, {9, 15, 2, 0x22, "lbm/hr"},
    {10, 18, 1, 0x2000, "SCF"},    {23, 23, 1, 0, ""},      {11, 28, 2, 0, "MBtu"},       {9, 13, 2, 0, "lbm"},
    {2, 3, 1, 0, "inh2o"},         {10, 18, 1, 0x2400, "MCF"}, {11, 28, 3, 0, "MMBtu"},
};
constexpr SubRec kFromTube[kStationSubRecords] = {
    {10, 20, 0, 0, nullptr}, {23, 25, 1, 0, ""},      {11, 30, 0, 0, nullptr}, {9, 15, 0, 0, nullptr},
    {10, 18, 0, 0, nullptr}, {23, 23, 1, 0, ""},      {11, 28, 0, 0, nullptr}, {9, 13, 0, 0, nullptr},
    {2, 3, 1, 0, ""},        {10, 18, 0, 0, nullptr}, {11, 28, 0, 0, nullptr},
};
// The order of entries is the same as in the two tables above, but the groups differ: where those
// have group 10 this one has 23, and where they have 23 or 11 it has 10.
constexpr SubRec kLiquid[kStationSubRecords] = {
    {23, 25, 0, 0, nullptr}, {10, 20, 0, 0, nullptr}, {10, 20, 0, 0, nullptr}, {9, 15, 0, 0, nullptr},
    {23, 23, 0, 0, nullptr}, {10, 18, 0, 0, nullptr}, {10, 18, 0, 0, nullptr}, {9, 13, 0, 0, nullptr},
    {2, 3, 1, 0, ""},        {23, 23, 0, 0, nullptr}, {10, 18, 0, 0, nullptr},
};
// Gives each tube item the unit sub-record that describes it. Items 13 and 15 point at entries 9
// and 10 rather than 4 and 6, so with the fixed table those accumulators count as MCF and MMBtu
// while the totals in items 5 and 7 are SCF and MBtu.
constexpr int kItemSubRecord[kStationTubeItems] = {0, 8, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7, 9, 5, 10, 7};

// A type is known when the register map has a row for it. RefreshTubeUnits drops tubes of other
// types, so supporting a new type starts with a new row.
bool KnownType(uint8_t t)
{
    for (const RegMapRow& r : kRegMaps)
        if (t == r.types[0] || t == r.types[1])
            return true;
    return false;
}

float NaNf()
{
    float f;
    SetFloatNaN(&f);
    return f;
}
double NaNd()
{
    double d;
    SetDoubleNaN(&d);
    return d;
}

}  // namespace

// Rebuilds the item registers of slot k from its id. The old map is cleared first, so an empty
// slot, a custom item (negative id), an unlisted app or a type without a row ends with no
// registers. Custom items need none here, as ReadInputs takes theirs from m_custom.
void CStationApp::BuildMap(int k)
{
    TotalizerTubeConfig& t = m_tubes[k];
    std::memset(t.regs, 0, sizeof t.regs);
    if (t.id <= 0)
        return;
    const StationAppListEntry* e = FindListed(t.id);
    if (e == nullptr)
        return;
    for (const RegMapRow& r : kRegMaps) {
        if (e->type != r.types[0] && e->type != r.types[1])
            continue;
        // Unset entries are skipped and stay zeroed from the memset; R(42,32) under id 3 becomes
        // app 3, array 42, index 32.
        for (int j = 0; j < kStationTubeItems; ++j)
            if (r.regs[j] != 0)
                t.regs[j] = Register{static_cast<uint8_t>(t.id), static_cast<uint8_t>(r.regs[j] >> 8),
                                     static_cast<uint16_t>(r.regs[j] & 0xFF)};
        return;
    }
}

// Brings the unit sub-records of each occupied slot up to date, from a fixed table or from the
// tube's own registers, depending on its type. UpdateTotals converts with these records, so they
// must match what the tube really delivers.
void CStationApp::RefreshTubeUnits()
{
    for (int k = 0; k < m_set.totalizerSize && k < kStationItems; ++k) {
        if (AppExiting.load())
            return;
        if (m_tubes[k].id <= 0)
            continue;
        const uint8_t type = m_ts[k].appType;
        // A tube whose type has no register map can't be totalized: its slot is emptied, its
        // switcher item is reset and the change is logged and marked for saving.
        if (!KnownType(type)) {
            char a[65], b[65];
            std::snprintf(a, sizeof a, "Tube @%d removed", k);
            std::snprintf(b, sizeof b, "Tube Type was %d", type);
            AddEventText(0, 67, a, b);
            m_tubes[k].id = 0;
            ResetSwitcherItem(k);
            m_cfgChanged = 1;
            continue;
        }
        const SubRec* table = type == 107 ? kLiquid : (type == 4 || type == 23 || type == 5) ? kFixed4 : kFromTube;
        const uint8_t app = static_cast<uint8_t>(m_tubes[k].id);
        for (int s = 0; s < kStationSubRecords; ++s) {
            // A copy, because the type-specific cases below replace single entries and the tables
            // are shared between types.
            SubRec r = table[s];
            // Type 5 uses the fixed table, but entries 1 and 5 have no unit text there; it gets
            // actual cubic feet for them.
            if (type == 5 && s == 1)
                r = {23, 25, 1, 0x2022, "ACF/hr"};
            if (type == 5 && s == 5)
                r = {23, 23, 1, 0x2000, "ACF"};
            if (type == 5 && s == 8)
                r = {2, 3, 1, 0, ""};
            if (type == 55 && s == 3)
                r = {9, 15, 0, 0x20, "kg/s"};
            if (type == 106 && s == 8)
                r = {2, 3, 0, 0, nullptr};
            TubeUnitRecord& u = m_ts[k].units[s];
            if (s == 1 && (type == 4 || type == 23))
                continue;  // left as it was
            u.group = r.group;
            u.record = r.record;
            if (r.text != nullptr) {
                u.unit = r.unit;
                u.mods = r.mods;
                std::memset(u.text, 0, sizeof u.text);
                std::snprintf(u.text, sizeof u.text, "%s", r.text);
                continue;
            }
            AppLockReleased released(this);
            const uint16_t rec = r.record;
            const uint8_t unit = GetRegU8(app, 16, rec);
            // Three registers supply bits as they stand and array 18 supplies the high byte: 0x22
            // in array 17 and 0x20 in array 18, with the others 0, give 0x2022.
            const uint16_t mods = static_cast<uint16_t>(GetRegU16(app, 17, rec) | GetRegU16(app, 21, rec) |
                                                        GetRegU16(app, 22, rec) | (GetRegU16(app, 18, rec) << 8));
            char text[65] = {};
            const Register textReg{app, 11, rec};
            GetRegString(&textReg, text);
            u.unit = unit;
            u.mods = mods;
            std::memcpy(u.text, text, sizeof u.text);
            u.text[64] = 0;
        }
    }
}

// Fetches the raw inputs of one frame: tube items, accumulators, communication status, valve
// positions, and the DI and DO states. Settings are copied to locals first and results are stored
// in the members last, so the register reads in the AppLockReleased scope work on one consistent
// snapshot. UpdateTotals works on what is stored here and so needs this call before it.
void CStationApp::ReadInputs()
{
    TotalizerTubeConfig tubes[kStationItems];
    CustomItemConfig custom[kStationItems];
    SwitcherItemConfig sw[kStationItems];
    std::memcpy(tubes, m_tubes, sizeof tubes);
    std::memcpy(custom, m_custom, sizeof custom);
    std::memcpy(sw, m_sw, sizeof sw);
    const int size = std::clamp<int>(m_set.totalizerSize, 0, kStationItems);
    const int swSize = std::clamp<int>(m_set.switcherSize, 0, kStationItems);
    const bool swEnable = m_set.switcherEnable != 0;
    const Register doReg = m_set.doRegister, diReg = m_set.diRegister;
    float values[kStationItems][kStationTubeItems];
    double acc[kStationItems][4];
    uint8_t comm[kStationItems] = {}, fullOpen[kStationItems], fullClose[kStationItems];
    uint8_t di = 0, readback = 0;
    {
        AppLockReleased released(this);
        for (int k = 0; k < size; ++k) {
            // A positive id uses the tube's own map and a negative one a custom item, so id -3
            // reads custom[2]. The negation is done in 64 bits because the lowest int32_t has no
            // positive counterpart. Id 0 or a custom number beyond the table gives no registers.
            const Register* regs = tubes[k].id > 0 ? tubes[k].regs
                                   : tubes[k].id < 0 && -int64_t{tubes[k].id} - 1 < kStationItems
                                       ? custom[-int64_t{tubes[k].id} - 1].regs
                                       : nullptr;
            // Items without a register become NaN rather than 0, which lets the sums tell a
            // missing value from a real zero.
            for (int j = 0; j < kStationTubeItems; ++j) {
                const bool set = regs != nullptr && !IsRegisterNull(&regs[j]);
                if (j < 13)
                    values[k][j] = set ? GetRegFloat(&regs[j]) : NaNf();
                else
                    acc[k][j - 13] = set ? GetRegDouble(&regs[j]) : NaNd();
            }
            comm[k] = IsRegisterNull(&sw[k].commStatus) ? 0 : GetRegU8(&sw[k].commStatus);
        }
        for (int i = 0; swEnable && i < swSize; ++i) {
            // 2 stands for no position known and remains when the item has no tube or the register
            // is null.
            fullOpen[i] = fullClose[i] = 2;
            if (sw[i].tube == 0)
                continue;
            auto readPos = [&](const Register& r) -> uint8_t {
                if (IsRegisterNull(&r))
                    return 2;
                const uint8_t v = GetRegU8(&r);
                // diAction inverts the contact: 0 reads as 1 and other values as 0. Without it the
                // raw value is passed on.
                if (sw[i].diAction)
                    return v == 0 ? 1 : 0;
                return v;
            };
            fullOpen[i] = readPos(sw[i].fullOpen);
            fullClose[i] = readPos(sw[i].fullClose);
        }
        if (!IsRegisterNull(&diReg))
            di = GetRegU8(&diReg);
        if (!IsRegisterNull(&doReg))
            readback = GetRegU8(&doReg);
    }
    for (int k = 0; k < size; ++k) {
        // Only the 13 float items are copied; items 13 to 16 are increments that UpdateTotals
        // works out from acc.
        std::memcpy(m_live[k].values, values[k], sizeof(float) * 13);
        std::memcpy(m_live[k].acc, acc[k], sizeof m_live[k].acc);
        m_rt[k].commRead = comm[k];
    }
    // The condition must match that of the reading loop, since the position arrays hold nothing
    // for items it didn't visit.
    for (int i = 0; swEnable && i < swSize; ++i) {
        m_rt[i].fullOpen = fullOpen[i];
        m_rt[i].fullClose = fullClose[i];
    }
    m_diState = di;
    m_doReadback = readback;
}

// Turns the inputs of ReadInputs into station results. The steps depend on their order: increments
// feed the conversion, converted values feed the sums, the sums feed the DO inputs that Trips
// tests, and the rollover saves the sums before the baselines move.
void CStationApp::UpdateTotals(uint32_t now)
{
    const int size = std::clamp<int>(m_set.totalizerSize, 0, kStationItems);
    // 1. Increments of the accumulators.
    for (int k = 0; k < size; ++k) {
        if (m_tubes[k].id == 0)
            continue;
        TotalizerTubeState& s = m_ts[k];
        // After a type change the old baselines belong to another meter, so the present readings
        // become the new ones and the first increment is 0.
        if (s.typeChanged) {
            std::memcpy(s.baselines, m_live[k].acc, sizeof s.baselines);
            s.typeChanged = 0;
        }
        for (int a = 0; a < 4; ++a) {
            const double reading = m_live[k].acc[a];
            float inc;
            // A missing reading also voids the baseline. The increment then stays NaN, even when
            // readings return, until a reset or a type change copies a new baseline.
            if (std::isnan(reading)) {
                inc = NaNf();
                s.baselines[a] = NaNd();
            } else {
                double d = reading - s.baselines[a];
                // An accumulator that went backwards was restarted: with baseline 100, a reading
                // of 103.5 gives 3.5, a reading of 2 gives 0 and makes 2 the baseline, and a
                // following 5 gives 3.
                if (d < 0) {
                    d = 0;
                    s.baselines[a] = reading;
                }
                inc = static_cast<float>(d);
            }
            m_live[k].values[13 + a] = inc;
        }
    }
    // 2. Conversion into the station's units.
    for (int k = 0; k < size; ++k) {
        const int32_t id = m_tubes[k].id;
        if (id == 0)
            continue;
        for (int j = 0; j < kStationTubeItems; ++j) {
            const float v = m_live[k].values[j];
            // Custom items have no unit sub-records and are taken to be in station units already;
            // NaN passes through so that the sums can skip it.
            if (id < 0 || std::isnan(v)) {
                m_ts[k].values[j] = v;
                continue;
            }
            const TubeUnitRecord& u = m_ts[k].units[kItemSubRecord[j]];
            UnitRecord to{};
            // When the station has no such unit record, the value is used unconverted.
            m_ts[k].values[j] = GetUnitRecord(u.record, &to) ? ConvertToUnit(u.group, u.unit, u.mods, &to, v) : v;
        }
    }
    // 3. Sums.
    for (int j = 0; j < kStationTubeItems; ++j) {
        // Item 1 gets no station sum: its unit in the fixed table is inh2o, a pressure, and
        // pressures of separate tubes don't add up.
        if (j == 1) {
            m_tot.station[1] = NaNd();
            continue;
        }
        double sum = 0;
        bool any = false;
        for (int k = 0; k < size; ++k) {
            // Tubes without a value are left out, so 5, NaN and 7 sum to 12; the sum is NaN only
            // when no tube has a value.
            if (m_tubes[k].id == 0 || std::isnan(m_ts[k].values[j]))
                continue;
            sum += m_ts[k].values[j];
            any = true;
        }
        m_tot.station[j] = any ? sum : NaNd();
    }
    // 4. DO inputs.
    switch (m_set.doInput) {
    // Each choice pairs a rate item with the total of the same quantity. A setting without a case
    // gives NaN for both, and a NaN rate can't trip the low or high limit.
    case 1: m_rateIn = static_cast<float>(m_tot.station[0]); m_totalIn = static_cast<float>(m_tot.station[5]); break;
    case 3: m_rateIn = static_cast<float>(m_tot.station[2]); m_totalIn = static_cast<float>(m_tot.station[6]); break;
    case 4: m_rateIn = static_cast<float>(m_tot.station[3]); m_totalIn = static_cast<float>(m_tot.station[7]); break;
    case 5: m_rateIn = static_cast<float>(m_tot.station[4]); m_totalIn = static_cast<float>(m_tot.station[8]); break;
    default: m_rateIn = m_totalIn = NaNf(); break;
    }
    // 5. Trips.
    Trips();
    // 6. Period rollover.
    const uint32_t p = uint32_t{m_set.period} * 60u;
    // Periods end on multiples of p, not p after the start: with period 60, p is 3600 and a start
    // at 5000 ends at 5000 - 1400 + 3600 = 7200. The 64-bit sum can't wrap near the top of
    // uint32_t.
    if (p != 0 && uint64_t{now} >= uint64_t{m_periodStart} - m_periodStart % p + p) {
        m_periodStart = now;
        for (int a = 0; a < 4; ++a)
            m_tot.prevPeriod[a] = m_tot.station[13 + a];
        m_resetRequested = 1;
    }
    // Serves the rollover above as well as a request left in the flag beforehand. Moving the
    // baselines to the present readings makes the next increments start from zero.
    if (m_resetRequested) {
        for (int k = 0; k < size; ++k)
            if (m_tubes[k].id != 0)
                std::memcpy(m_ts[k].baselines, m_live[k].acc, sizeof m_ts[k].baselines);
        m_resetRequested = 0;
    }
}

// Works out the trip conditions of this frame and moves the DO state. Bit 1 is the low limit, 2
// the high limit, 4 the DI and 8 the sampler. While the sampler is enabled only its own bit trips
// the output; the others are still reported in m_tripBits.
void CStationApp::Trips()
{
    uint8_t bits = 0;
    // The first frame after a start takes the total as it finds it: the
    // meter's whole total is not a volume of this second.
    if (!m_havePrevTotal) {
        m_prevTotalIn = m_totalIn;
        m_havePrevTotal = !std::isnan(m_totalIn);
    }
    // A total that fell or stood still adds no volume, so a meter reset can't count backwards.
    if (m_prevTotalIn >= m_totalIn)
        m_totalInc = 0;
    else
        m_totalInc = m_totalIn - m_prevTotalIn;
    m_prevTotalIn = m_totalIn;
    float reached = 0;
    if (m_set.samplerEnable && !std::isnan(m_set.samplerLimit) && m_set.samplerLimit != 0) {
        const float sum = m_tot.samplerAccum + m_totalInc;
        // Volume past the limit isn't carried over: with limit 10 and 9 accumulated, an increment
        // of 2.5 trips at 11.5 and the count starts again from 0.
        if (m_set.samplerLimit <= sum) {
            reached = sum;
            m_tot.samplerAccum = 0;
            bits = 8;
        } else {
            m_tot.samplerAccum = sum;
        }
    }
    // The comparison is strict, here and for the high limit, so a rate equal to the limit doesn't
    // trip.
    if (m_set.lowEnable && !std::isnan(m_set.lowLimit) && !std::isnan(m_rateIn) && m_rateIn < m_set.lowLimit)
        bits |= 1;
    if (m_set.highEnable && !std::isnan(m_set.highLimit) && !std::isnan(m_rateIn) && m_rateIn > m_set.highLimit)
        bits |= 2;
    if (m_set.diEnable && m_diState != 0)
        bits |= 4;
    m_tripBits = bits;
    // With doAction set the output is inverted, so a trip drives 0. A counter of 1 starts the
    // auto-reset delay, and 0 leaves it stopped.
    auto trip = [&] {
        m_doState = 1;
        m_doOutput = m_set.doAction ? 0 : 1;
        m_doPending = 1;
        m_autoCounter = m_set.doAutoReset ? 1 : 0;
    };
    if (m_doState == 0) {
        if (!m_set.samplerEnable) {
            // Only a condition that wasn't there in the last frame trips, so one that persists
            // after the DO state was cleared doesn't trip again at once. Bits 3 after 1 leave 2 as
            // fresh, and the events below are then written for both conditions present.
            const uint8_t fresh = bits & static_cast<uint8_t>(~m_tot.prevTripBits);
            if (fresh != 0) {
                trip();
                if (bits & 1)
                    AddEventFloat(0, 17, m_set.lowLimit, m_rateIn);
                if (bits & 2)
                    AddEventFloat(0, 18, m_set.highLimit, m_rateIn);
                if (bits & 4)
                    AddEventNone(0, 19);
            }
        } else if (bits & 8) {
            trip();
            AddEventFloat(0, 16, m_set.samplerLimit, reached);
            // The sampler bit lasts for the trip itself and isn't kept; the early return stops the
            // last line of the method from storing it in prevTripBits.
            m_tripBits = bits & static_cast<uint8_t>(~8);
            m_tot.prevTripBits = m_tripBits;
            return;
        }
    } else if (m_set.doAutoReset) {
        // Without the sampler, the delay counts only once the conditions were clear in this frame
        // and the one before.
        const bool hold = !m_set.samplerEnable && (bits != 0 || m_tot.prevTripBits != 0);
        if (!hold) {
            // With a delay of 3, the counter set to 1 by the trip goes to 2, then 3, and the third
            // frame that isn't held resets the output. A counter of 0 doesn't advance.
            if (m_autoCounter < m_set.autoResetDelay) {
                if (m_autoCounter > 0)
                    ++m_autoCounter;
            } else {
                m_doState = 0;
                m_doOutput = m_set.doAction ? 1 : 0;
                m_doPending = 1;
                m_autoCounter = 0;
            }
        }
    }
    m_tot.prevTripBits = bits;
}

// Derives the output from the present DO state under the configured action and marks it for
// writing; the argument has no effect.
void CStationApp::SetDoFromState(bool)
{
    m_doOutput = m_set.doAction ? static_cast<uint8_t>(m_doState ? 0 : 1) : m_doState;
    m_doPending = 1;
}

// Puts a tube (positive id), a custom item (negative id) or nothing (0) into slot k. Returns 4
// when taken and 0 when refused, with the slot unchanged.
int CStationApp::SetTubeEntry(int k, int32_t id)
{
    if (k >= m_set.totalizerSize)
        return 0;
    const int32_t present = m_tubes[k].id;
    // While switchControl is 0, a tube whose switcher item is in mode 0 may not be taken out of
    // its slot.
    if (m_set.switcherEnable && m_set.switchControl == 0 && present != 0) {
        const int item = ItemOfTube(present);
        if (item >= 0 && m_sw[item].mode == 0)
            return 0;
    }
    if (id > 0 && FindListed(id) == nullptr)
        return 0;
    if (id < 0 && -int64_t{id} > m_set.customSize)
        return 0;
    // An id may stand in one slot only. The slot itself is part of the search, so writing the id
    // it already holds is refused as well.
    if (id != 0)
        for (int j = 0; j < m_set.totalizerSize; ++j)
            if (m_tubes[j].id == id)
                return 0;
    char o[65], n[65];
    // Both names are fetched before the slot changes, so the event shows the old and the new
    // entry.
    TubeName(present, o);
    TubeName(id, n);
    AddEventText(0, 31, o, n);
    if (id == 0) {
        ResetEntry(k);
    } else {
        // BuildMap looks the tube up by the stored id, so the id must be set first.
        m_tubes[k].id = id;
        BuildMap(k);
    }
    RebuildNamesAndList0();
    m_cfgChanged = 1;
    return 4;
}

// Names must be unique among the listed apps and the custom items. Longer text is cut to fit
// before the comparisons, so two names that differ only past the cut count as equal. Returns
// kStationTextSize on success and 0 for a name in use.
int CStationApp::SetCustomName(int i, const char* text)
{
    char name[kStationTextSize] = {};
    std::snprintf(name, sizeof name, "%s", text);
    // An unchanged name succeeds without marking the configuration as changed.
    if (std::strncmp(name, m_custom[i].name, kStationTextSize) == 0)
        return kStationTextSize;
    for (int a = 0; a < m_appCount; ++a)
        if (std::strncmp(name, m_appList[a].name, kStationTextSize) == 0)
            return 0;
    for (int c = 0; c < m_set.customSize; ++c)
        if (c != i && std::strncmp(name, m_custom[c].name, kStationTextSize) == 0)
            return 0;
    std::memcpy(m_custom[i].name, name, sizeof name);
    m_cfgChanged = 1;
    return kStationTextSize;
}
