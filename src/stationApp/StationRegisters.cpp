// The register arrays of the station app and the rules of their writes.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "stationApp/StationApp.h"

namespace {

// The one place that says which arrays exist and what their elements are; RegisterType,
// RegisterSize and the first test of RegisterGet rest on it. A typed array may still refuse reads,
// as 14, 24 and 25 do.
int ArrayType(uint8_t array)
{
    switch (array) {
    case 0: return RegTypeSCHAR;
    case 1: case 6: return RegTypeSTRUCT;
    case 2: return RegTypeSLONG;
    case 3: return RegTypeFLOAT;
    case 4: return RegTypeREGISTER;
    case 5: case 11: case 12: case 14: case 24: return RegTypeSTRING;
    case 7: return RegTypeDOUBLE;
    case 8: case 17: case 18: case 19: case 20: case 21: case 22: return RegTypeUINT;
    // The unit group: a byte like the unit code.
    case 15: case 16: case 25: return RegTypeUCHAR;
    default: return RegTypeInvalid;
    }
}

int ArraySize(uint8_t array, uint16_t index)
{
    switch (ArrayType(array)) {
    case RegTypeSCHAR: case RegTypeUCHAR: return 1;
    case RegTypeUINT: return 2;
    case RegTypeSLONG: case RegTypeFLOAT: case RegTypeREGISTER: return 4;
    case RegTypeDOUBLE: return 8;
    case RegTypeSTRING: return 65;
    // In array 1, index 3 is the register matrix, 10 entries x 17 registers x 4 bytes = 680, and
    // the other indexes are pick lists. The other struct array, 6, holds raw event values of 65
    // bytes.
    case RegTypeSTRUCT: return array == 1 ? (index == 3 ? 680 : 3250) : 65;
    default: return 0;
    }
}

// Station unit records of the DO input's rate and total (inputs 1..5).
constexpr uint8_t kRateRecord[6] = {0, 20, 3, 25, 30, 15};
// Both tables are indexed by the input number, so it must be brought into 0..5 first. Input 4, for
// example, takes its rate unit from record 30 and its total unit from record 28.
constexpr uint8_t kTotalRecord[6] = {0, 18, 3, 23, 28, 13};

// Ties a station unit record to the event logged when its unit changes.
struct UnitEvent {
    uint8_t record;
    uint8_t code;
};
// Covers the nonzero records of the two tables above: five rates and five totals, with record 3 in
// both, make nine entries. A record that is not listed changes without an event.
constexpr UnitEvent kUnitEvents[] = {{20, 68}, {25, 69}, {30, 70}, {15, 71}, {18, 72},
                                     {23, 73}, {28, 74}, {13, 75}, {3, 76}};

}  // namespace

int CStationApp::RegisterType(uint8_t array, uint16_t)
{
    return ArrayType(array);
}

int CStationApp::RegisterSize(uint8_t array, uint16_t index)
{
    return ArraySize(array, index);
}

// Record 0 stands for no unit and gives an empty text. The buffer is cleared first, so it must
// hold the full 65 bytes.
void CStationApp::UnitText(uint16_t rec, char* out65)
{
    std::memset(out65, 0, 65);
    if (rec != 0)
        GetUnitText(rec, out65);
}

// Reads the raw bytes by the event's type. Types without a number, such as texts and registers,
// give 0, and large int32 or double values lose precision in the float.
float CStationApp::EventValueAsFloat(const StationEvent& e, bool newValue) const
{
    const uint8_t* p = newValue ? e.newValue : e.oldValue;
    switch (e.valueType) {
    case 1: return p[0];
    case 5: return static_cast<float>(ValueAt<int32_t>(p));
    case 7: return ValueAt<float>(p);
    case 19: return static_cast<float>(ValueAt<double>(p));
    default: return 0;
    }
}

// Takes the app lock for the whole read, so the Get helpers run with it held and return 1 for a
// known index and 0 otherwise. The result is then the byte count from RegPut, or 0 for a refusal.
// Arrays without a case of their own fall through to the base class's unit registers.
int CStationApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (ArrayType(array) == RegTypeInvalid || out == nullptr)
        return 0;
    AppLockHold lock(this);
    if (!lock)
        return 0;
    switch (array) {
    case 0: {
        uint8_t v = 0;
        return GetByte(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 1: {
        if (index < 3)
            return RegPut(out, access, m_pick[index], kStationPickListSize);
        if (index == 3) {
            Register regs[kStationItems][kStationTubeItems];
            // Builds the matrix row by row: an entry with a positive id shows its tube registers,
            // and one with a negative or zero id shows the custom item of the same number.
            for (int k = 0; k < kStationItems; ++k)
                std::memcpy(regs[k], m_tubes[k].id > 0 ? m_tubes[k].regs : m_custom[k].regs, sizeof regs[k]);
            return RegPut(out, access, regs, sizeof regs);
        }
        return 0;
    }
    case 2: {
        int32_t v = 0;
        return GetLong(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 3: {
        float v = 0;
        return GetFloat(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 4: {
        Register r{};
        return GetReg(index, &r) ? RegPutValue(out, access, r) : 0;
    }
    case 5: {
        char text[65] = {};
        return GetString(index, text) ? RegPut(out, access, text, 65) : 0;
    }
    case 6: {
        // Old values sit at 0..499 and new values at 500..999, so index 503 is the new value of
        // event 3.
        const int e = index % 500;
        if (e >= m_tot.eventCount || index >= 1000)
            return 0;
        return RegPut(out, access, index < 500 ? m_events[e].oldValue : m_events[e].newValue, 65);
    }
    case 7: {
        double v = 0;
        return GetDouble(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 8: {
        // Covers 500..609, ten tubes for each of the 11 sub-records: index 523 gives s = 2 and k =
        // 3.
        if (index < 500 || index >= 500 + 10 * kStationSubRecords)
            return 0;
        const int s = (index - 500) / 10, k = (index - 500) % 10;
        const uint16_t mods = m_ts[k].units[s].mods;
        return RegPutValue(out, access, mods);
    }
    case 14: case 24: case 25:
        return 0;
    case 15: {
        UnitRecord r{};
        if (!GetUnitRecord(index, &r))
            return 0;
        return RegPutValue(out, access, r.group);
    }
    default:
        return UnitRegisterGet(array, index, out, access);
    }
}

int CStationApp::GetByte(uint16_t index, uint8_t* v)
{
    const StationSettings& s = m_set;
    if (index <= 25) {
        // 255 reports that the current tube is 0 or not among the switcher items in use. Comparing
        // against nonzero ids keeps an empty item from matching an empty current tube.
        uint8_t current = 255;
        for (int i = 0; i < s.switcherSize && i < kStationItems; ++i)
            if (m_sw[i].tube != 0 && m_sw[i].tube == m_tot.currentTube)
                current = static_cast<uint8_t>(i);
        // The position in this table is the register index, so entries may not be moved. Indexes
        // 20, 22 and 23 are commands when written and read as 0.
        const uint8_t bytes[26] = {static_cast<uint8_t>(s.totalizerSize), static_cast<uint8_t>(s.customSize),
                                   static_cast<uint8_t>(s.switcherSize), s.tubeType, s.switcherEnable, current,
                                   s.switchControl, s.doInput, s.samplerEnable, s.lowEnable, s.highEnable, s.diEnable,
                                   s.doAction, s.doAutoReset, m_doReadback, m_doReadback, m_diState, 10,
                                   static_cast<uint8_t>(m_appCount), m_doState, 0, s.period, 0, 0, m_tripBits,
                                   m_tot.prevTripBits};
        *v = bytes[index];
        return 1;
    }
    // The tens select the field and the units digit the switcher item: index 107 is field 10, the
    // open state, of item 7. SetByte uses the same numbering.
    if (index >= 30 && index < 210) {
        const int n = index % 10;
        const SwitcherItemConfig& c = m_sw[n];
        const SwitcherRuntime& rt = m_rt[n];
        switch (index / 10) {
        case 3: *v = c.doType; return 1;
        case 4: *v = c.polarity; return 1;
        case 5: *v = c.commAction; return 1;
        case 6: *v = c.flowFailAction; return 1;
        case 7: *v = c.mode; return 1;
        case 8: *v = c.pvSource; return 1;
        case 9: *v = m_ss[n].comm; return 1;
        case 10: *v = m_ss[n].open; return 1;
        case 11: *v = m_ss[n].flowFail; return 1;
        case 12: *v = c.diAction; return 1;
        case 13: *v = 0; return 1;
        case 14: *v = rt.openValue; return 1;
        case 15: *v = rt.closeValue; return 1;
        case 16: *v = rt.fullOpen; return 1;
        case 17: *v = rt.fullClose; return 1;
        case 18: *v = rt.commRead; return 1;
        case 19: *v = rt.valve; return 1;
        case 20: *v = c.actualSource; return 1;
        default: return 0;
        }
    }
    // Event bytes are read without a test against eventCount; the entries are zero after the log
    // is cleared, until new events fill them.
    if (index >= 500 && index < 1000) {
        *v = m_events[index - 500].source;
        return 1;
    }
    if (index >= 1000 && index < 1500) {
        *v = static_cast<uint8_t>(m_events[index - 1000].valueType);
        return 1;
    }
    if (index >= 1500 && index < 1500 + kStationAppList) {
        *v = m_appList[index - 1500].type;
        return 1;
    }
    // The same layout as the modifiers in array 8, ten tubes per sub-record.
    if (index >= 2000 && index < 2000 + 10 * kStationSubRecords) {
        *v = m_ts[(index - 2000) % 10].units[(index - 2000) / 10].unit;
        return 1;
    }
    if (index >= 2500 && index < 2500 + 10 * kStationSubRecords) {
        *v = m_ts[(index - 2500) % 10].units[(index - 2500) / 10].record;
        return 1;
    }
    return 0;
}

int CStationApp::GetLong(uint16_t index, int32_t* v)
{
    const StationSettings& s = m_set;
    if (index <= 7) {
        // Listed in register order; the unsigned period start is passed as the same 32 bits in a
        // signed value.
        const int32_t vals[8] = {s.autoResetDelay,
                                 m_autoCounter,
                                 m_frameCounter,
                                 static_cast<int32_t>(m_periodStart),
                                 m_tot.eventCount,
                                 kStationEvents,
                                 s.primary,
                                 m_tot.currentTube};
        *v = vals[index];
        return 1;
    }
    if (index >= 10 && index < 130) {
        const int n = index % 10;
        const SwitcherItemConfig& c = m_sw[n];
        const SwitcherRuntime& rt = m_rt[n];
        // Fields 1 to 7 are configuration and can be written through SetLong; 8 to 12 are running
        // counters, for reading only.
        switch (index / 10) {
        case 1: *v = m_tubes[n].id; return 1;
        case 2: *v = c.tube; return 1;
        case 3: *v = c.commDelay; return 1;
        case 4: *v = c.flowFailDelay; return 1;
        case 5: *v = c.pulseLength; return 1;
        case 6: *v = c.lowDelay; return 1;
        case 7: *v = c.highDelay; return 1;
        case 8: *v = rt.commCounter; return 1;
        case 9: *v = rt.flowFailCounter; return 1;
        case 10: *v = rt.lowCounter; return 1;
        case 11: *v = rt.highCounter; return 1;
        case 12: *v = rt.pulseCounter; return 1;
        default: return 0;
        }
    }
    if (index >= 130 && index <= 135) {
        *v = static_cast<int32_t>(m_stats[index - 130]);
        return 1;
    }
    if (index >= 500 && index < 1000) {
        *v = static_cast<int32_t>(m_events[index - 500].time);
        return 1;
    }
    if (index >= 1000 && index < 1500) {
        *v = static_cast<int32_t>(m_events[index - 1000].code);
        return 1;
    }
    if (index >= 1500 && index < 1500 + kStationAppList) {
        *v = m_appList[index - 1500].app;
        return 1;
    }
    if (index >= 2000 && index < 2500) {
        *v = static_cast<int32_t>(m_events[index - 2000].sequence);
        return 1;
    }
    return 0;
}

int CStationApp::GetFloat(uint16_t index, float* v)
{
    const StationSettings& s = m_set;
    switch (index) {
    case 0: *v = s.lowLimit; return 1;
    case 1: *v = s.highLimit; return 1;
    case 2: *v = s.samplerLimit; return 1;
    case 3: *v = m_tot.samplerAccum; return 1;
    case 4: *v = static_cast<float>(m_tot.station[0]); return 1;
    case 20: *v = m_rateIn; return 1;
    case 25: *v = m_totalInc; return 1;
    default: break;
    }
    // Index 4 is station[0] and index 5 continues at station[2], up to station[16] at 19.
    // station[1] is left out of this range, and GetDouble numbers its totals the same way.
    if (index >= 5 && index <= 19) {
        *v = static_cast<float>(m_tot.station[index - 3]);
        return 1;
    }
    if (index >= 21 && index <= 24) {
        *v = static_cast<float>(m_tot.prevPeriod[index - 21]);
        return 1;
    }
    // 17 items for ten tubes fill 30..199, so the last index, 199, is item 16 of tube 9.
    if (index >= 30 && index < 30 + 170) {
        *v = m_ts[(index - 30) % 10].values[(index - 30) / 10];
        return 1;
    }
    if (index >= 200 && index < 300) {
        const int n = index % 10;
        // Only fields 20 and 27 to 29 exist here; the indexes 210..269 between them are refused.
        switch (index / 10) {
        case 20: *v = m_sw[n].lowCutoff; return 1;
        case 27: *v = m_ss[n].pv; return 1;
        case 28: *v = m_sw[n].pvLow; return 1;
        case 29: *v = m_sw[n].pvHigh; return 1;
        default: return 0;
        }
    }
    // Old values at 500..999 and new ones at 1000..1499; both bases are multiples of 500, so the
    // remainder is the event number.
    if (index >= 500 && index < 1500) {
        const StationEvent& e = m_events[index % 500];
        *v = EventValueAsFloat(e, index >= 1000);
        return 1;
    }
    // These come from the live tube data, whereas the range from 30 gives the values held in the
    // tube state record.
    if (index >= 1500 && index < 1500 + 170) {
        *v = m_live[(index - 1500) % 10].values[(index - 1500) / 10];
        return 1;
    }
    return 0;
}

// The field of a register of array 4, read and written alike; code (the
// write's event, 0 none) and src (the event's tube) when asked.
Register* CStationApp::RegField(uint16_t index, uint32_t* code, int32_t* src)
{
    uint32_t c = 0;
    int32_t from = 0;
    Register* field = nullptr;
    if (index == 0 || index == 1) {
        field = index == 0 ? &m_set.doRegister : &m_set.diRegister;
        c = index == 0 ? 47 : 48;
    } else if (index >= 10 && index < 180) {
        // The tens after the base select the register and the units digit the entry: index 47 is
        // regs[3] of entry 7. No event code is set, so changes to tube registers are not logged,
        // nor are those of custom items below.
        field = &m_tubes[(index - 10) % 10].regs[(index - 10) / 10];
    } else if (index >= 180 && index < 350) {
        field = &m_custom[(index - 180) % 10].regs[(index - 180) / 10];
    } else if (index >= 350 && index < 400) {
        SwitcherItemConfig& sw = m_sw[index % 10];
        // The order fixes both the register numbers and the event codes: openDo is at 350 with
        // code 42, and commStatus at 390 with code 46.
        Register* regs[5] = {&sw.openDo, &sw.closeDo, &sw.fullOpen, &sw.fullClose, &sw.commStatus};
        field = regs[(index - 350) / 10];
        c = 42 + (index - 350) / 10;
        from = sw.tube;
    }
    if (code != nullptr)
        *code = c;
    if (src != nullptr)
        *src = from;
    return field;
}

int CStationApp::GetReg(uint16_t index, Register* r)
{
    // Uses the mapping of the writes, so the two cannot drift apart.
    const Register* field = RegField(index, nullptr, nullptr);
    if (field == nullptr)
        return 0;
    *r = *field;
    return 1;
}

int CStationApp::GetString(uint16_t index, char* out)
{
    // Indexes 0 and 1 give the same name. The stored name has 32 bytes, so at most 31 are copied,
    // and an empty one is replaced by the default name.
    if (index <= 1) {
        if (m_set.name[0] == 0)
            DefaultDisplayName(out);
        else
            std::snprintf(out, 65, "%.*s", 31, m_set.name);
        return 1;
    }
    if (index == 2 || index == 3) {
        // An input beyond the table is treated as 0, whose record is 0, and so yields an empty
        // text instead of a read past the array.
        const uint8_t in = m_set.doInput <= 5 ? m_set.doInput : 0;
        UnitText(index == 2 ? kRateRecord[in] : kTotalRecord[in], out);
        return 1;
    }
    if (index >= 10 && index < 50) {
        const int n = index % 10;
        switch (index / 10) {
        case 1: TubeName(m_tubes[n].id, out); return 1;
        case 2: std::memcpy(out, m_custom[n].name, 65); out[64] = 0; return 1;
        case 3: TubeName(m_sw[n].tube, out); return 1;
        case 4: {
            const uint8_t src = m_sw[n].pvSource <= 5 ? m_sw[n].pvSource : 0;
            UnitText(kRateRecord[src], out);
            return 1;
        }
        default: return 0;
        }
    }
    if (index >= 500 && index < 1500) {
        const int e = index % 500;
        if (e >= m_tot.eventCount)
            return 0;
        if (index < 1000) {
            // Source 0 marks an event of the station itself; other values are looked up as tube
            // ids.
            if (m_events[e].source == 0)
                std::snprintf(out, 65, "Station");
            else
                TubeName(m_events[e].source, out);
        } else {
            std::snprintf(out, 65, "%s", StationEventText(m_events[e].code));
        }
        return 1;
    }
    if (index >= 1500 && index < 1500 + kStationAppList) {
        std::memcpy(out, m_appList[index - 1500].name, 65);
        out[64] = 0;
        return 1;
    }
    if (index >= 2000 && index < 2000 + 10 * kStationSubRecords) {
        std::memcpy(out, m_ts[(index - 2000) % 10].units[(index - 2000) / 10].text, 65);
        out[64] = 0;
        return 1;
    }
    if (index >= 2500 && index < 3500) {
        const int e = index % 500;
        if (e >= m_tot.eventCount)
            return 0;
        const StationEvent& ev = m_events[e];
        // An event without values has a negative type, and its text stays as the caller cleared
        // it. The read then succeeds with an empty string, unlike an index past eventCount, which
        // is refused.
        if (ev.valueType >= 0)
            FormatRegValue(ev.valueType, index < 3000 ? ev.oldValue : ev.newValue, out);
        out[64] = 0;
        return 1;
    }
    return 0;
}

int CStationApp::GetDouble(uint16_t index, double* v)
{
    if (index <= 3) {
        *v = m_tot.prevPeriod[index];
        return 1;
    }
    if (index == 4) {
        *v = m_tot.station[0];
        return 1;
    }
    // As in GetFloat, index 5 is station[2] and index 19 is station[16].
    if (index <= 19) {
        *v = m_tot.station[index - 3];
        return 1;
    }
    // Four accumulators for each of ten tubes: index 43 is baselines[2] of tube 3. The next range,
    // from 60, lays out the live accumulators alike.
    if (index >= 20 && index < 60) {
        *v = m_ts[index % 10].baselines[(index - 20) / 10];
        return 1;
    }
    if (index >= 60 && index < 100) {
        *v = m_live[index % 10].acc[(index - 60) / 10];
        return 1;
    }
    return 0;
}

// ---- Writes ------------------------------------------------------------------------------

int CStationApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    // Takes the lock once and hands the value to the setter of the array. A setter returns the
    // size of the value, 1 or 4, also when the value was already there, and 0 when it refuses.
    // Only real changes are logged and mark the configuration as changed.
    if (in == nullptr)
        return 0;
    AppLockHold lock(this);
    if (!lock)
        return 0;
    int rc = 0;
    switch (array) {
    case 0: rc = SetByte(index, *static_cast<const uint8_t*>(in)); break;
    case 2: rc = SetLong(index, ValueAt<int32_t>(in)); break;
    case 3: rc = SetFloat(index, ValueAt<float>(in)); break;
    case 4: rc = SetReg(index, ValueAt<Register>(in)); break;
    case 5: {
        // Among the texts only the custom names at 20..29 can be written.
        if (index < 20 || index >= 30 || index - 20 >= kStationItems)
            return 0;
        char text[65] = {};
        // At most 64 bytes are taken, so the cleared last byte always ends the text, whatever size
        // the access gives.
        std::memcpy(text, in, std::min<uint32_t>(access.size, 64));
        rc = SetCustomName(index - 20, text);
        break;
    }
    case 16: case 18: case 22: rc = SetUnitRegister(array, index, in, access); break;
    default: return 0;
    }
    // Runs after the setters so that one place acts on the change flags they raised.
    ScheduleIfChanged();
    return rc;
}

// The unit text and record must be fetched before the base class changes them, since the event
// carries both texts. Comparing unit and modifiers keeps a write of the same value out of the log.
int CStationApp::SetUnitRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    char before[65] = {}, after[65] = {};
    UnitText(index, before);
    UnitRecord old{};
    GetUnitRecord(index, &old);
    const int rc = UnitRegisterSet(array, index, in, access);
    UnitRecord now{};
    GetUnitRecord(index, &now);
    if (rc > 0 && (old.unit != now.unit || old.mods != now.mods)) {
        UnitText(index, after);
        for (const UnitEvent& u : kUnitEvents)
            if (u.record == index)
                AddEventText(0, u.code, before, after);
    }
    return rc;
}

int CStationApp::SetByte(uint16_t index, uint8_t v)
{
    StationSettings& s = m_set;
    // On/off fields store 0 or 1, so writing 5 to a field that is already 1 counts as no change.
    const uint8_t one = v != 0 ? 1 : 0;
    // Events are logged before the field is overwritten, because the old value is taken from it.
    auto flag = [&](uint8_t& field, uint32_t code) {
        if (field != one) {
            AddEventByte(0, code, field, one);
            field = one;
            m_cfgChanged = 1;
        }
        return 1;
    };
    switch (index) {
    case 0:
        if (v < 1 || v > 10)
            return 0;
        if (v != s.totalizerSize) {
            AddEventByte(0, 33, static_cast<uint8_t>(s.totalizerSize), v);
            s.totalizerSize = static_cast<int8_t>(v);
            // Entries beyond the new size are reset at once: going from 10 to 8 resets entries 8
            // and 9. Growing also resets those still outside the size.
            for (int k = v; k < kStationItems; ++k)
                ResetEntry(k);
            m_cfgChanged = 1;
        }
        return 1;
    case 1:
        if (v > 10)
            return 0;
        if (v != s.customSize) {
            AddEventByte(0, 35, static_cast<uint8_t>(s.customSize), v);
            s.customSize = static_cast<int8_t>(v);
            // The names beyond the new size go back to their defaults, so size 3 restores
            // "Custom-4" to "Custom-10". Their registers are not touched here.
            for (int i = v; i < kStationItems; ++i) {
                std::memset(m_custom[i].name, 0, sizeof m_custom[i].name);
                std::snprintf(m_custom[i].name, sizeof m_custom[i].name, "Custom-%d", i + 1);
            }
            m_cfgChanged = 1;
        }
        return 1;
    case 2:
        if (v > 10 || v > s.totalizerSize)
            return 0;
        if (v != s.switcherSize) {
            AddEventByte(0, 34, static_cast<uint8_t>(s.switcherSize), v);
            // Only items newly taken into use are reset, so this loop needs the old size and has
            // to run before switcherSize is set. A smaller size makes no pass.
            for (int i = s.switcherSize; i < v; ++i)
                ResetSwitcherItem(i);
            s.switcherSize = static_cast<int8_t>(v);
            m_cfgChanged = 1;
        }
        return 1;
    case 3:
        if (v > 1)
            return 0;
        if (v != s.tubeType) {
            AddEventByte(0, 36, s.tubeType, v);
            s.tubeType = v;
            // Gas and liquid do not share tube entries, custom items or switcher items, so all ten
            // of each are reset before the default units are set for the new type. The app list is
            // only requested here, not refreshed within this call.
            for (int i = 0; i < kStationItems; ++i) {
                ResetEntry(i);
                ResetCustom(i);
                ResetSwitcherItem(i);
            }
            SetDefaultUnits();
            m_refreshRequested = 1;
            m_cfgChanged = 1;
        }
        return 1;
    case 4:
        if (one == s.switcherEnable)
            return 1;
        AddEventByte(0, 21, s.switcherEnable, one);
        s.switcherEnable = one;
        // Enabling with no items gives the switcher as many as the totalizer has; a size already
        // chosen is kept.
        if (one && s.switcherSize == 0)
            s.switcherSize = s.totalizerSize;
        if (!one)
            DisableSwitcher();
        m_cfgChanged = 1;
        return 1;
    case 6:
        if (v > 2)
            return 0;
        if (v != s.switchControl) {
            AddEventByte(0, 37, s.switchControl, v);
            s.switchControl = v;
            m_cfgChanged = 1;
            if (v == 0) {
                // Back in automatic control, the primary is kept if it is still a switcher item in
                // automatic mode; otherwise a new one is selected. That has to come before
                // OpenPrimary, which works on the primary, and the current tube is brought up to
                // date last.
                const int i = ItemOfTube(s.primary);
                if (!(s.primary != 0 && i >= 0 && m_sw[i].mode == 0))
                    SelectPrimary();
                OpenPrimary();
                UpdateCurrentTube();
            } else if (v == 2) {
                // Closes the tubes marked open and leaves the rest alone, so a tube already closed
                // causes no further action.
                for (int i = 0; i < s.switcherSize; ++i)
                    if (m_ss[i].open)
                        CloseTube(i, 77);
            }
        }
        return 1;
    case 7:
        if (v == 2 || v > 5)
            return 0;
        if (v != s.doInput) {
            // The event code depends on the tube type, 66 for liquid and 27 for gas.
            AddEventByte(0, s.tubeType == 1 ? 66 : 27, s.doInput, v);
            s.doInput = v;
            m_cfgChanged = 1;
        }
        return 1;
    case 8: return flag(s.samplerEnable, 57);
    case 9: return flag(s.lowEnable, 60);
    case 10: return flag(s.highEnable, 61);
    case 11: return flag(s.diEnable, 58);
    case 12:
        if (one != s.doAction) {
            AddEventByte(0, 59, s.doAction, one);
            s.doAction = one;
            m_cfgChanged = 1;
            // The action decides how the trip state maps to the output, so the output is worked
            // out again once the new action is stored.
            SetDoFromState(false);
        }
        return 1;
    case 13: return flag(s.doAutoReset, 22);
    case 14:
        if (v != m_doReadback) {
            AddEventByte(0, 41, m_doReadback, v);
            // A manual write sets the output and derives the state back from it: with doAction 1,
            // writing 1 gives state 0, and writing 0 gives state 1. The comparison is with the
            // value read back, not with the last one commanded.
            m_doOutput = v;
            m_doState = s.doAction ? static_cast<uint8_t>(v ? 0 : 1) : v;
            m_doPending = 1;
        }
        return 1;
    case 16:
        m_diState = one;
        m_cfgChanged = 1;
        return 1;
    case 20:
        // The log is cleared first and the event added afterwards, so the record of the clearing
        // is not wiped with the rest.
        std::memset(m_events, 0, sizeof m_events);
        m_tot.eventCount = 0;
        AddEventNone(0, 20);
        return 1;
    case 21:
        if (v < 1 || v > 60)
            return 0;
        if (v != s.period) {
            AddEventByte(0, 40, s.period, v);
            s.period = v;
            m_cfgChanged = 1;
        }
        return 1;
    // Only leaves a request; nothing is reset during this write.
    case 22: m_resetRequested = 1; return 1;
    case 23: m_refreshRequested = 1; return 1;
    default: break;
    }
    if (index < 30 || index >= 210)
        return 0;
    const int n = index % 10;
    SwitcherItemConfig& c = m_sw[n];
    const int32_t src = c.tube;
    // Returns false for a value above max, without touching the field, and true otherwise, changed
    // or not. Callers that add side effects test it first.
    auto itemByte = [&](uint8_t& field, uint8_t value, uint8_t max, uint32_t code) {
        if (value > max)
            return false;
        if (field != value) {
            AddEventByte(src, code, field, value);
            field = value;
            m_cfgChanged = 1;
        }
        return true;
    };
    switch (index / 10) {
    case 3:
        if (one != c.doType) {
            AddEventByte(src, 65, c.doType, one);
            c.doType = one;
            m_cfgChanged = 1;
            // The valve outputs are driven again because the new type changes how a command is
            // given. The polarity change below does the same, but with an event.
            DriveAgain(n, false);
        }
        return 1;
    case 4:
        if (one != c.polarity) {
            AddEventByte(src, 59, c.polarity, one);
            c.polarity = one;
            m_cfgChanged = 1;
            DriveAgain(n, true);
        }
        return 1;
    case 5:
        if (!itemByte(c.commAction, v, 2, 23))
            return 0;
        // With no action on communication failure the state is put to 2 at once. This also happens
        // when the action was 0 before.
        if (v == 0)
            m_ss[n].comm = 2;
        return 1;
    case 6:
        if (!itemByte(c.flowFailAction, v, 2, 28))
            return 0;
        if (v == 0)
            m_ss[n].flowFail = 2;
        return 1;
    case 7: {
        // The old mode is kept because itemByte overwrites it, and the valve may move only on a
        // real change. Entering mode 1 closes the tube and entering mode 3 opens it; modes 0 and 2
        // leave the valve as it is here.
        const uint8_t old = c.mode;
        if (!itemByte(c.mode, v, 3, 50))
            return 0;
        if (old != v && v == 1)
            CloseTube(n, 7);
        if (old != v && v == 3)
            OpenTube(n, 8);
        return 1;
    }
    case 8: {
        if (v > 5)
            return 0;
        if (v == 2) {
            const Register* r = m_tubes[n].id > 0 ? &m_tubes[n].regs[1]
                                : m_tubes[n].id < 0 ? &m_custom[n].regs[1] : nullptr;
            if (r != nullptr && IsRegisterNull(r))
                return 0;
        }
        return itemByte(c.pvSource, v, 5, s.tubeType == 1 ? 63 : 30) ? 1 : 0;
    }
    case 12: return itemByte(c.diAction, one, 1, 78) ? 1 : 0;
    case 13:
        // A reset command that stores nothing in the configuration: the failure becomes "ok", or
        // "not watched" when no action is set. Writing 0 is accepted and does nothing.
        if (v != 0) {
            m_ss[n].flowFail = c.flowFailAction == 0 ? 2 : 1;
            AddEventNone(src, 6);
        }
        return 1;
    case 20: return itemByte(c.actualSource, one, 1, 81) ? 1 : 0;
    default: return 0;
    }
}

int CStationApp::SetLong(uint16_t index, int32_t v)
{
    StationSettings& s = m_set;
    if (index == 0) {
        if (v < 1 || v > 3600)
            return 0;
        if (v != s.autoResetDelay) {
            AddEventI32(0, 64, s.autoResetDelay, v);
            s.autoResetDelay = v;
            m_cfgChanged = 1;
        }
        return 4;
    }
    if (index == 6) {
        // The primary must be a tube of an enabled switcher; it cannot be cleared to 0 through
        // this register.
        if (!s.switcherEnable || v == 0 || ItemOfTube(v) < 0)
            return 0;
        const int i = ItemOfTube(v);
        // Under automatic control an item in one of the manual modes cannot be primary. Under
        // manual control or close-all the mode does not matter.
        if (s.switchControl == 0 && m_sw[i].mode != 0)
            return 0;
        if (v == s.primary)
            return 4;
        char o[65], n[65];
        TubeName(s.primary, o);
        TubeName(v, n);
        AddEventText(0, 29, o, n);
        s.primary = v;
        m_cfgChanged = 1;
        // The new primary is opened only when both the control and the item are automatic;
        // otherwise just the setting changes.
        if (m_sw[i].mode == 0 && s.switchControl == 0)
            OpenTube(i, 4);
        return 4;
    }
    if (index == 7) {
        // These writes are accepted but change nothing, and no event is logged.
        if (v == 0 || ItemOfTube(v) < 0 || v == m_tot.currentTube)
            return 4;
        char o[65], n[65];
        if (m_tot.currentTube == 0)
            std::snprintf(o, sizeof o, "n/a");
        else
            TubeName(m_tot.currentTube, o);
        TubeName(v, n);
        AddEventText(0, 79, o, n);
        m_tot.currentTube = v;
        m_cfgChanged = 1;
        return 4;
    }
    if (index >= 10 && index < 20)
        return SetTubeEntry(index - 10, v);
    if (index >= 20 && index < 30) {
        const int i = index - 20;
        if (i >= s.switcherSize)
            return 0;
        // A tube may serve one switcher item, so a taken id is refused before anything is changed
        // or logged.
        if (IsTubeTaken(v, true))
            return 0;
        if (v == m_sw[i].tube)
            return 4;
        char o[65], n[65];
        // Both names are needed for the event, and the old id is lost once the item is assigned.
        TubeName(m_sw[i].tube, o);
        TubeName(v, n);
        AddEventText(v, 32, o, n);
        if (v == 0) {
            ResetSwitcherItem(i);
        } else {
            m_sw[i].tube = v;
            // A positive id also points the communication status at a register of that app, with
            // the id in the register's app byte; a custom item has no app behind it and gets an
            // empty register.
            m_sw[i].commStatus = v > 0 ? Register{static_cast<uint8_t>(v), 0, 70} : Register{};
            ClaimRowSet(i, static_cast<uint32_t>(v));
            // The first tube assigned becomes the primary when there is none yet.
            if (s.primary == 0)
                s.primary = v;
        }
        // The item keeps a copy of its tube's name, which is renewed before the names and pick
        // lists are rebuilt.
        TubeName(m_sw[i].tube, m_rt[i].name);
        RebuildNamesAndList0();
        RebuildLists12();
        m_cfgChanged = 1;
        return 4;
    }
    if (index >= 30 && index < 80) {
        if (v < 1 || v > 3600)
            return 0;
        SwitcherItemConfig& c = m_sw[index % 10];
        // Fields and event codes run in parallel: index 52 gives f = 2 and item 2, so its
        // pulseLength is written and event 52 logged. The fields are packed, hence the copying
        // through untyped pointers.
        void* fields[5] = {&c.commDelay, &c.flowFailDelay, &c.pulseLength, &c.lowDelay, &c.highDelay};
        const uint32_t codes[5] = {56, 53, 52, 54, 55};
        const int f = (index - 30) / 10;
        const int32_t old = ValueAt<int32_t>(fields[f]);
        if (old != v) {
            AddEventI32(c.tube, codes[f], old, v);
            std::memcpy(fields[f], &v, 4);
            m_cfgChanged = 1;
        }
        return 4;
    }
    return 0;
}

int CStationApp::SetFloat(uint16_t index, float v)
{
    StationSettings& s = m_set;
    // Packed fields: reached by address and copied, never by reference.
    auto limit = [&](void* field, uint32_t code) {
        // Written as a negation so that NaN, which fails every comparison, is refused along with
        // negative values.
        if (!(v >= 0))
            return 0;
        const float old = ValueAt<float>(field);
        if (old != v) {
            AddEventFloat(0, code, old, v);
            std::memcpy(field, &v, 4);
            m_cfgChanged = 1;
        }
        return 4;
    };
    switch (index) {
    case 0: return limit(&s.lowLimit, 39);
    case 1: return limit(&s.highLimit, 38);
    case 2: return limit(&s.samplerLimit, 49);
    case 3:
        // The sampler volume can be reset but not set: only 0 is taken.
        if (v != 0)
            return 0;
        m_tot.samplerAccum = 0;
        m_cfgChanged = 1;
        return 4;
    default: break;
    }
    if (index < 200 || index >= 300)
        return 0;
    SwitcherItemConfig& c = m_sw[index % 10];
    void* field = nullptr;
    uint32_t code = 0;
    switch (index / 10) {
    case 20:
        if (!(v >= 0))
            return 0;
        field = &c.lowCutoff;
        code = 80;
        break;
    case 28:
        // The low bound may equal the high one but not pass it. To move both upwards, the high
        // bound has to be written first.
        if (!(v >= 0) || v > c.pvHigh)
            return 0;
        field = &c.pvLow;
        code = 26;
        break;
    case 29:
        if (v < c.pvLow)
            return 0;
        field = &c.pvHigh;
        code = 25;
        break;
    default: return 0;
    }
    // Compares the bytes, not the numbers, so 0 and -0 count as different.
    if (std::memcmp(field, &v, 4) != 0) {
        AddEventFloat(c.tube, code, ValueAt<float>(field), v);
        std::memcpy(field, &v, 4);
        m_cfgChanged = 1;
    }
    return 4;
}

int CStationApp::SetReg(uint16_t index, Register r)
{
    uint32_t code = 0;
    int32_t src = 0;
    // Points straight into the settings, so the old value must go into the event before the
    // assignment below replaces it.
    Register* field = RegField(index, &code, &src);
    if (field == nullptr)
        return 0;
    if (!(*field == r)) {
        if (code != 0)
            AddEventReg(src, code, *field, r);
        *field = r;
        m_cfgChanged = 1;
    }
    return 4;
}
