// Record collection of the data collector: once a second the apps' sequence
// counters are compared with the previous scan's, and new meter-run events,
// log-period and daily records, plunger, gas-lift and shutdown events,
// alarm definitions and alarm log entries go to the payload generator in
// one record message per app with news and a closing message.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "sysApp/DataCollector.h"

using namespace dc;

namespace {

// Reads a register into a zeroed area of n bytes; the bytes stored.
int Read(uint8_t app, uint8_t array, uint16_t index, uint8_t* out, uint32_t n)
{
    // Zeroing first means a failed or short read leaves zeros behind instead of stack contents.
    // Callers that ignore the returned length depend on this.
    std::memset(out, 0, n);
    const int got = AppRegisterGet(app, array, index, out, n);
    // A negative result is folded to 0, so callers can use the value directly as a copy length.
    return got > 0 ? got : 0;
}

// A failed read gives 0 and can't be told apart from a register that holds 0.
uint32_t ReadU32(uint8_t app, uint8_t array, uint16_t index)
{
    uint8_t v[kRegValueSize];
    Read(app, array, index, v, sizeof v);
    return Get32(v);
}

uint8_t ReadU8(uint8_t app, uint8_t array, uint16_t index)
{
    uint8_t v[kRegValueSize];
    Read(app, array, index, v, sizeof v);
    return v[0];
}

// A value of a register type as a double.
double ToDouble(int type, const uint8_t* v, const char* badType)
{
    switch (type) {
    // The signed cases go through a signed integer before widening, so the byte 0xFF is -1 for
    // type 1 but 255 for type 2.
    case 1: return static_cast<int8_t>(v[0]);
    case 2: return v[0];
    case 3: return static_cast<int16_t>(Get16(v));
    case 4: return Get16(v);
    case 5: return static_cast<int32_t>(Get32(v));
    case 6: return Get32(v);
    case 7: return ValueAt<float>(v);
    case 19: return ValueAt<double>(v);
    default:
        // A type without a case is reported with the caller's text and counts as 0, so the caller
        // still gets a usable number.
        QX_LOCATION();
        PrintDebugString("%s", badType);
        return 0;
    }
}

// The value of the register a reference names, by its register type.
double ReadAsDouble(const uint8_t* ref4, const char* badType)
{
    uint8_t v[kRegValueSize];
    // A reference takes four bytes: app, array, then a 16-bit index. The same layout is compared
    // and copied whole as 4 bytes in the alarm records.
    const uint8_t app = ref4[0], array = ref4[1];
    const uint16_t index = Get16(ref4 + 2);
    if (Read(app, array, index, v, sizeof v) > 8)
        return 0;
    return ToDouble(AppRegisterGetType(app, array, index), v, badType);
}

void Copy4(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 4); }
// An 8-byte value whose two 4-byte halves are exchanged.
void CopySwapped(uint8_t* dst, const uint8_t* src)
{
    // The source and destination must not overlap, since the first copy would overwrite a half
    // that the second still needs.
    std::memcpy(dst, src + 4, 4);
    std::memcpy(dst + 4, src, 4);
}

bool IsMeterRun(uint32_t type)
{
    return std::find(std::begin(kMeterRunTypes), std::end(kMeterRunTypes), type) != std::end(kMeterRunTypes);
}

// The largest record register read (an SU API liquid daily record reaches byte 185).
constexpr uint32_t kRecordRead = 512;

}  // namespace

// Turns a running counter into the number of new items since the last scan. The pair holds two
// values: parity selects the one written now, the other is the previous scan's. Call it once per
// pair and scan with alternating parity. A second call with the same parity would compare with the
// same old value and report the same rise again, for example 5 to 7 giving 2 twice.
uint32_t CDataCollector::CounterStep(CounterPair& p, uint32_t value, int parity, uint32_t widthBits, uint32_t limit,
                                     const char* fallLine)
{
    const int now = parity & 1, before = now ^ 1;
    p.value[now] = static_cast<int32_t>(value);
    // The first sight of a counter only sets the baseline in both halves, so records that already
    // exist at start-up are not reported as new.
    if (p.primed == 0) {
        p.primed = 1;
        p.value[before] = static_cast<int32_t>(value);
        return 0;
    }
    // Differences modulo the counter's width: a wrap (65535 -> 0) is a
    // rise, the upper half of the range a fall.
    const uint32_t mask = widthBits >= 32 ? 0xFFFFFFFFu : ((1u << widthBits) - 1);
    // For a 16-bit counter, 100 to 103 gives 3, while 10 to 8 gives 65534, which is above 32767
    // and so counts as a fall. A width of 32 has its own mask because shifting a 32-bit value by
    // 32 is undefined.
    const uint32_t d = (value - static_cast<uint32_t>(p.value[before])) & mask;
    if (d == 0)
        return 0;
    if (d > mask / 2) {
        // After a fall the old value is carried forward, so the counter must pass it before
        // anything is reported again: 10, 8, 9, 11 gives 0, 0 and then 1.
        p.value[now] = p.value[before];
        // A null fallLine keeps a fall silent, while an empty one still runs QX_LOCATION but
        // prints no text.
        if (fallLine != nullptr) {
            QX_LOCATION();
            if (*fallLine != 0)
                PrintDebugString("%s", fallLine);
        }
        return 0;
    }
    // A rise beyond the limit is skipped as a whole and the counter continues from the new value:
    // with a limit of 20, 5 to 500 returns 0 and the next scan compares with 500. A limit of 0
    // switches this off.
    if (limit != 0 && d > limit) {
        p.value[before] = static_cast<int32_t>(value);
        return 0;
    }
    p.changed = 1;
    return d;
}

// ---- Record sources ---------------------------------------------------------------------------

bool CDataCollector::MeterRunEvents(uint8_t slot, uint32_t type, int parity)
{
    uint8_t ev[kRecordRead];
    Read(slot, 252, 0, ev, sizeof ev);
    // The limit keeps d within kMaxEvents, and the loop below relies on that to stay inside the
    // block.
    const uint32_t d = CounterStep(m_efmMonitor[slot].a, Get16(ev + 5), parity, 16, kMaxEvents, nullptr);
    if (d == 0)
        return false;
    uint8_t* blk = Efm() + kEfmEvents;
    // The block is reused by each meter run in the scan, so entries of an earlier app must be
    // cleared first.
    std::memset(blk, 0, 12 + kMaxEvents * kEvSize);
    for (uint32_t k = 0; k < d; ++k) {
        // Entry 0 is already in ev from the sequence check, so only the later entries are read.
        if (k > 0)
            Read(slot, 252, static_cast<uint16_t>(k), ev, sizeof ev);
        uint8_t* e = blk + kEvEntries + k * kEvSize;
        // The source fields are packed, with the sequence at the odd offset 5. They are copied
        // bytewise into an entry where the 4-byte fields sit at multiples of four. Source byte 4
        // is not carried over.
        Copy4(e + 0, ev + 0);
        std::memcpy(e + 4, ev + 5, 2);
        std::memcpy(e + 6, ev + 7, 2);
        Copy4(e + 8, ev + 9);
        Copy4(e + 12, ev + 13);
    }
    blk[kEvSlot] = slot;
    Put32(blk + kEvType, type);
    Put32(blk + kEvCount, d);
    return true;
}

// Works like LogPeriodRecord but reads array 251 at index 1 and steps its own counter pair. Only
// whether the sequence rose matters, so one record is taken whatever the size of the step.
bool CDataCollector::DailyRecord(uint8_t slot, uint32_t type, int parity)
{
    uint8_t src[kRecordRead];
    Read(slot, 251, 1, src, sizeof src);
    const uint16_t seq = Get16(src + 4);
    if (CounterStep(m_efmMonitor[slot].c, seq, parity, 16, 0, "EFM Collector: \tInvalid Daily Log scenario\n") == 0)
        return false;
    uint8_t* blk = Efm() + kEfmDaily;
    // Both record layouts share this block and each leaves gaps. Offsets 4 and 36 of the data stay
    // zero for a liquid run, and 88 to 111 for the others.
    std::memset(blk, 0, kRecBlockSize);
    Put32(blk + kRecType, type);
    blk[kRecSlot] = slot;
    Put16(blk + kRecSeq, seq);
    uint8_t* r = blk + kRecData;
    const bool liquid = type == kLiquidType;
    struct Pair {
        // Offsets are held in one byte, which suffices because the highest one used is 181. A
        // field placed beyond 255 would need a wider type here.
        uint8_t dst, src;
    };
    // Each pair is destination first, then source, and moves four bytes: {8, 60} copies source
    // bytes 60 to 63 to data bytes 8 to 11.
    static constexpr Pair common[] = {{0, 0}, {8, 60}, {12, 40}, {16, 80}, {28, 25}, {32, 33}};
    for (const Pair& p : common)
        Copy4(r + p.dst, src + p.src);
    if (liquid) {
        static constexpr Pair own[] = {{20, 121}, {24, 133}, {88, 169}, {92, 173},
                                       {96, 177}, {100, 181}, {104, 149}, {108, 153}};
        for (const Pair& p : own)
            Copy4(r + p.dst, src + p.src);
    } else {
        static constexpr Pair own[] = {{4, 13}, {20, 17}, {24, 21}, {36, 29}};
        for (const Pair& p : own)
            Copy4(r + p.dst, src + p.src);
    }
    // These are the 8-byte fields, the same for both kinds of run. The halves are exchanged on the
    // way, so source bytes 44 to 47 land at 44 to 47 of the data and 48 to 51 at 40 to 43.
    static constexpr Pair wide[] = {{40, 44}, {48, 52}, {56, 64}, {64, 72}, {72, 84}, {80, 92}};
    for (const Pair& p : wide)
        CopySwapped(r + p.dst, src + p.src);
    r[112] = src[37];
    r[113] = src[38];
    r[114] = src[39];
    r[115] = src[12];
    return true;
}

// Uses counter pair b, so it can be stepped in the same scan as the events on pair a and the daily
// record on pair c.
bool CDataCollector::LogPeriodRecord(uint8_t slot, uint32_t type, int parity)
{
    uint8_t src[kRecordRead];
    Read(slot, 250, 0, src, sizeof src);
    const uint16_t seq = Get16(src + 4);
    if (CounterStep(m_efmMonitor[slot].b, seq, parity, 16, 0, "EFM Collector: \tInvalid Custom Log scenario\n") == 0)
        return false;
    uint8_t* blk = Efm() + kEfmLogPeriod;
    std::memset(blk, 0, kRecBlockSize);
    Put32(blk + kRecType, type);
    blk[kRecSlot] = slot;
    Put16(blk + kRecSeq, seq);
    const bool liquid = type == kLiquidType;
    // Destinations are block offsets.
    struct Pair {
        uint8_t dst, src;
    };
    // Unlike in DailyRecord, a destination here counts from the start of the block and not from
    // kRecData, so the two sets of tables can't be interchanged.
    static constexpr Pair common[] = {{8, 0}, {16, 6}, {20, 10}, {24, 14}};
    for (const Pair& p : common)
        Copy4(blk + p.dst, src + p.src);
    if (liquid) {
        static constexpr Pair own[] = {{28, 58}, {32, 70}, {96, 106}, {100, 110}, {104, 114}, {108, 118}};
        for (const Pair& p : own)
            Copy4(blk + p.dst, src + p.src);
    } else {
        static constexpr Pair own[] = {{12, 18}, {28, 22}, {32, 26}};
        for (const Pair& p : own)
            Copy4(blk + p.dst, src + p.src);
    }
    // These two source values are 16 bits wide and are widened to fill 4-byte slots, so copying
    // four bytes would pull in the neighbouring field.
    Put32(blk + 36, Get16(src + 30));
    Put32(blk + 40, Get16(src + 32));
    blk[120] = src[34];
    blk[121] = src[35];
    blk[122] = src[36];
    return true;
}

// Takes a snapshot of the cycle's registers, all at index 2, when the cycle counter in array 22
// rises. The plunger app's event list uses pair b, which leaves pair a to this counter.
bool CDataCollector::PlungerCycle(uint8_t slot, int parity)
{
    const uint32_t counter = ReadU32(slot, 22, 2);
    if (CounterStep(m_efmMonitor[slot].a, counter, parity, 32, 0,
                    "EFM Collector: \tInvalid Plunger Cycle scenario\n") == 0)
        return false;
    uint8_t* blk = Efm() + kEfmPlunger;
    std::memset(blk, 0, 76);
    // The time is that of the collector noticing the new cycle, not one read from the app.
    Put32(blk + kPlTime, GetLocalSeconds());
    struct Field {
        uint8_t offset, array, width;
    };
    // Each row gives the offset in the record, the register array and the slot width. The counter
    // itself is included through array 22 at offset 52.
    static constexpr Field fields[] = {{0, 21, 4},  {4, 23, 4},  {8, 47, 4},  {12, 48, 4}, {16, 46, 4}, {20, 55, 4},
                                       {24, 54, 4}, {28, 20, 4}, {32, 24, 4}, {36, 31, 4}, {40, 32, 4}, {44, 30, 4},
                                       {48, 38, 4}, {52, 22, 4}, {56, 25, 4}, {60, 45, 2}, {62, 10, 2}, {64, 12, 4}};
    for (const Field& f : fields) {
        uint8_t v[kRegValueSize];
        const int n = Read(slot, f.array, 2, v, sizeof v);
        // At most the slot's width, whatever the register's.
        std::memcpy(blk + kPlRecord + f.offset, v, std::min<uint32_t>(static_cast<uint32_t>(n), f.width));
    }
    blk[kPlSlot] = slot;
    return true;
}

// Serves three app types that keep a counter followed by a history of counter values. The branches
// choose the registers, texts and pair, the middle part works out how many events belong to the
// current counter value, and the last part copies them in the layout of the type.
bool CDataCollector::CountedEvents(uint8_t slot, int parity, uint32_t type)
{
    uint8_t counterArray = 4;
    uint16_t counterIndex = 1;
    const char* line = "EFM Collector: \tInvalid Gaslift Events scenario\n";
    const char* bounds = "Detected out of bounds scenario to access gas lift events buffer, avoiding the scenario\n";
    CounterPair* pair = &m_efmMonitor[slot].a;
    if (type == kPlungerType) {
        counterArray = 60;
        counterIndex = 0;
        line = "EFM Collector: \tInvalid Plunger Events scenario\n";
        bounds = "Detected out of bounds scenario to access plunger events buffer, avoiding the scenario\n";
        // PlungerCycle already steps pair a for the same app in the same scan, so the plunger
        // events need a pair of their own.
        pair = &m_efmMonitor[slot].b;
    } else if (type == kShutdownType) {
        counterArray = 9;
        counterIndex = 0;
        line = "";
        bounds = "Detected out of bounds scenario to access shutdown events buffer, avoiding the scenario\n";
    }
    const uint32_t counter = ReadU32(slot, counterArray, counterIndex);
    // This is the value CounterStep compares with. The history search below needs it as its
    // stopping point.
    const uint32_t previous = static_cast<uint32_t>(pair->value[(parity & 1) ^ 1]);
    if (CounterStep(*pair, counter, parity, 32, 0, line) == 0)
        return false;
    // The newest event is counted in advance, and history entries with the same counter value add
    // to it. With counter 12, previous 11 and a history of 12, 12, 11, n becomes 3 and the search
    // stops. Nine history entries make 10 the highest possible n.
    uint32_t n = 1;
    for (uint16_t h = 1; h <= 9; ++h) {
        const uint32_t v = ReadU32(slot, counterArray, static_cast<uint16_t>(counterIndex + h));
        if (v == counter)
            ++n;
        if (v == previous)
            break;
    }
    if (n > kMaxEvents) {
        PrintDebugString("%s", bounds);
        n = kMaxEvents;
    }
    if (type == kGasLiftType) {
        uint8_t* blk = Efm() + kEfmGasLift;
        std::memset(blk, 0, 12 + kMaxEvents * kGasLiftEventSize);
        // These registers are numbered from 1, so k runs from 1 to n and the entry offset uses k -
        // 1. The plunger and shutdown registers below start at 0.
        for (uint32_t k = 1; k <= n; ++k) {
            uint8_t* e = blk + kCtEntries + (k - 1) * kGasLiftEventSize;
            const struct {
                uint8_t array;
                uint16_t index;
            } regs[] = {{4, static_cast<uint16_t>(3000 + k)}, {4, static_cast<uint16_t>(1000 + k)},
                        {4, static_cast<uint16_t>(2000 + k)}, {5, static_cast<uint16_t>(k)},
                        {5, static_cast<uint16_t>(1000 + k)}, {5, static_cast<uint16_t>(2000 + k)},
                        {5, static_cast<uint16_t>(3000 + k)}};
            // The seven values go out in table order, four bytes each, so reordering the table
            // changes the layout of the entry.
            for (size_t i = 0; i < 7; ++i)
                Put32(e + i * 4, ReadU32(slot, regs[i].array, regs[i].index));
        }
        blk[kCtSlot] = slot;
        Put32(blk + kCtCounter, counter);
        Put32(blk + kCtCount, n);
    } else if (type == kPlungerType) {
        uint8_t* blk = Efm() + kEfmPlungerEvents;
        std::memset(blk, 0, 12 + kMaxEvents * kPlungerEventSize);
        for (uint32_t k = 0; k < n; ++k) {
            uint8_t* e = blk + kCtEntries + k * kPlungerEventSize;
            Put32(e, ReadU32(slot, 61, static_cast<uint16_t>(k)));
            Put32(e + 4, ReadU32(slot, 62, static_cast<uint16_t>(k)));
        }
        blk[kCtSlot] = slot;
        Put32(blk + kCtCounter, counter);
        Put32(blk + kCtCount, n);
    } else {
        uint8_t* blk = Efm() + kEfmShutdown;
        std::memset(blk, 0, kSdSlot + 2);
        for (uint32_t k = 0; k < n; ++k) {
            uint8_t* e = blk + kSdEntries + k * kSdEventSize;
            uint8_t v[kRegValueSize];
            Read(slot, 8, static_cast<uint16_t>(k), v, sizeof v);
            // The last byte is forced to zero so that the text ends inside its field even when the
            // register fills it.
            v[kRegValueSize - 1] = 0;
            std::memcpy(e, v, kRegValueSize);
            e[65] = ReadU8(slot, 6, static_cast<uint16_t>(k));
            e[66] = ReadU8(slot, 7, static_cast<uint16_t>(k));
        }
        Put32(blk + kSdCounter, counter);
        Put32(blk + kSdCount, n);
        blk[kSdSlot] = slot;
    }
    return true;
}

// ---- Alarm definitions and the alarm log ------------------------------------------------------

void CDataCollector::RescanAlarmDefinitions(uint32_t index)
{
    AlarmBlock& b = m_alarmBlocks[index];
    const uint8_t slot = b.slot;
    const uint8_t* uuids = &m_defUuids[kDefUuidAlarms + index * kAlarmUuidBlock + 1];
    auto affect = [&](uint32_t k) {
        // The check keeps a reference to app 255 from writing past the 255 flags.
        const uint8_t input = b.records[k * kAlarmDefRecordSize + kAdInputRef];
        if (input < kSlots)
            m_alarmAffected[input] = 1;
    };
    // Register indexes are 16 bits wide, so 0x10000 is the most that can be addressed. The loop
    // counter is wider, which lets the loop end at that bound.
    const uint32_t count = std::min<uint32_t>(ReadU32(slot, 120, 1), 0x10000);
    uint32_t k = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t ix = static_cast<uint16_t>(i);
        // A definition counts only if both registers are nonzero. Otherwise it is skipped without
        // using up a record.
        if (ReadU8(slot, 137, ix) == 0 || ReadU8(slot, 138, ix) == 0)
            continue;
        // Another definition turned up with all records in use. If the block was already full on
        // the last scan there is nothing more to note; otherwise the new count is a change that
        // concerns the input app of each stored record.
        if (k == kMaxAlarmRecords) {
            if (b.definitions == kMaxAlarmRecords)
                return;
            b.definitionsChanged = 1;
            b.definitions = kMaxAlarmRecords;
            for (uint32_t j = 0; j < kMaxAlarmRecords; ++j)
                affect(j);
            return;
        }
        uint8_t ref[kRegValueSize];
        Read(slot, 110, ix, ref, sizeof ref);
        // App 255 has no record (there are 255 of them, 0 to 254).
        if (ref[0] >= kSlots || !SlotPresent(ref[0]) || SlotType(ref[0]) == kAlarmSystemType)
            continue;
        uint8_t* rec = &b.records[k * kAlarmDefRecordSize];
        if (std::memcmp(rec + kAdInputRef, ref, 4) != 0) {
            std::memcpy(rec + kAdInputRef, ref, 4);
            b.definitionsChanged = 1;
        }
        // Copies a byte only when it differs, so that an unchanged definition does not raise the
        // flag.
        auto byteField = [&](size_t offset, uint8_t array) {
            const uint8_t v = ReadU8(slot, array, ix);
            if (rec[offset] != v) {
                rec[offset] = v;
                b.definitionsChanged = 1;
            }
        };
        byteField(kAd123, 123);
        byteField(kAd107, 107);
        byteField(kAdKind, 125);
        byteField(kAd141, 141);
        byteField(kAd116, 116);
        byteField(kAd118, 118);
        uint8_t v[kRegValueSize];
        Read(slot, 111, ix, v, sizeof v);
        if (std::memcmp(rec + kAdThresholdRef, v, 4) != 0) {
            std::memcpy(rec + kAdThresholdRef, v, 4);
            b.definitionsChanged = 1;
        }
        Read(slot, 121, ix, v, sizeof v);
        // The name is terminated before the comparison, because the stored copy was terminated as
        // well and would otherwise differ on each scan.
        v[kNameSize - 1] = 0;
        if (std::memcmp(rec + kAdText, v, kNameSize) != 0) {
            std::memcpy(rec + kAdText, v, kNameSize);
            b.definitionsChanged = 1;
        }
        Read(slot, 117, ix, v, sizeof v);
        {
            // Values are compared in whole thousandths: 1.2341 and 1.2349 both become 1234 and
            // count as equal. Two NaNs are treated as equal too, since NaN never equals itself and
            // would be reported on every scan.
            const double x = std::trunc(static_cast<double>(ValueAt<float>(v)) * 1000.0);
            const double y = std::trunc(static_cast<double>(ValueAt<float>(rec + kAd117)) * 1000.0);
            if (!(x == y || (std::isnan(x) && std::isnan(y)))) {
                std::memcpy(rec + kAd117, v, 4);
                b.definitionsChanged = 1;
            }
        }
        double threshold = 0;
        // Kind 1 takes the threshold from array 126, kind 0 from the register that the reference
        // names, and other kinds get 0. Both the kind and the reference must already be updated in
        // rec at this point.
        if (rec[kAdKind] == 1) {
            Read(slot, 126, ix, v, sizeof v);
            threshold = ValueAt<float>(v);
        } else if (rec[kAdKind] == 0) {
            threshold = ReadAsDouble(rec + kAdThresholdRef, "Invalid Data type for threshold register");
        }
        const double old = ValueAt<double>(rec + kAdThreshold);
        // The plain equality test covers equal infinities, whose difference is NaN. The tolerance
        // hides tiny movements of a threshold that is read from a live register.
        const bool same = (std::isnan(old) && std::isnan(threshold)) || old == threshold ||
                          std::fabs(old - threshold) < 1e-5;
        if (!same) {
            std::memcpy(rec + kAdThreshold, &threshold, 8);
            b.definitionsChanged = 1;
        }
        // The flag belongs to the block, not to the record. After the first difference in a pass,
        // each later record also gets its UUID renewed and its input app marked.
        if (b.definitionsChanged != 0) {
            std::memcpy(rec + kAdUuid, uuids + k * kUuidSize, kUuidSize);
            rec[kAdUuid + kUuidSize - 1] = 0;
            m_alarmAffected[ref[0]] = 1;
        }
        b.hasDefinitions = 1;
        ++k;
    }
    // A changed number of definitions shifts what the block holds, so the input apps of all
    // remaining records are marked, even where no single record differed.
    if (b.definitions != k) {
        b.definitions = k;
        b.definitionsChanged = 1;
        for (uint32_t j = 0; j < k; ++j)
            affect(j);
    }
}

// Gathers the definitions whose input is the given app from all alarm apps, up to kMaxAlarmRecords
// in total. It reads only the stored blocks, so RescanAlarmDefinitions must have run before.
bool CDataCollector::CopyAlarmDefinitions(uint8_t slot)
{
    uint8_t* blk = Efm() + kEfmAlarmDefs;
    std::memset(blk, 0, kEfmAlarmDefsSize);
    uint32_t copied = 0;
    // Every block naming a present alarm app, wherever it sits after deletions.
    for (uint32_t i = 0; i < kAlarmBlocks && copied < kMaxAlarmRecords; ++i) {
        // A block counts only if its app is present, is an alarm app and has an app table entry
        // that points back to this block. This keeps out blocks left over from a removed or
        // replaced app.
        const AlarmBlock& b = m_alarmBlocks[i];
        if (!SlotPresent(b.slot) || SlotType(b.slot) != kAlarmSystemType ||
            Get16(&m_appTable[b.slot * kAppRecordSize + kAppAlarmIndex]) != i)
            continue;
        for (uint32_t k = 0; k < b.definitions && copied < kMaxAlarmRecords; ++k) {
            const uint8_t* rec = &b.records[k * kAlarmDefRecordSize];
            if (rec[kAdInputRef] == slot)
                std::memcpy(blk + kDefsEntries + copied++ * kAlarmEntrySize, rec, kAlarmEntrySize);
        }
    }
    if (copied == 0)
        return false;
    Put16(blk + kDefsCount, static_cast<uint16_t>(copied));
    blk[kDefsSlot] = slot;
    Put32(blk + kDefsTime, GetLocalSeconds());
    return true;
}

// Sends the newest log entries of an alarm app, with entry 0 the latest. Each entry is matched by
// its text to a definition, which supplies the UUID and one further field.
bool CDataCollector::AlarmLog(uint8_t slot, int parity)
{
    const uint16_t index = Get16(&m_appTable[slot * kAppRecordSize + kAppAlarmIndex]);
    // This test comes before CounterStep, so the counter is not touched until a scan has found
    // definitions.
    if (index >= kAlarmBlocks || m_alarmBlocks[index].hasDefinitions == 0)
        return false;
    const uint32_t counter = ReadU32(slot, 158, 0);
    uint32_t d = CounterStep(m_efmMonitor[slot].a, counter, parity, 32, kMaxAlarmRecords, nullptr);
    if (d == 0)
        return false;
    if (d > kMaxAlarmRecords) {
        PrintDebugString("Overflow detected while accessing alarm log variables, out of supported range [appSlot = "
                         "%d] [alrms gen = %d]\n",
                         slot, static_cast<int>(d));
        d = kMaxAlarmRecords;
    }
    const uint8_t* uuids = &m_defUuids[kDefUuidAlarms + index * kAlarmUuidBlock + 1];
    const uint32_t defs = std::min<uint32_t>(ReadU32(slot, 120, 1), 0x10000);
    uint8_t* blk = Efm() + kEfmAlarmLog;
    std::memset(blk, 0, 8 + kMaxAlarmRecords * kAlarmEntrySize);
    for (uint32_t j = 0; j < d; ++j) {
        const uint16_t jx = static_cast<uint16_t>(j);
        uint8_t* e = blk + kEfmLogEntries + j * kAlarmEntrySize;
        uint8_t name[kRegValueSize], ref[kRegValueSize];
        Read(slot, 151, jx, name, sizeof name);
        name[kNameSize - 1] = 0;
        Read(slot, 154, jx, ref, sizeof ref);
        std::memcpy(e + kAlName, name, kNameSize);
        std::memcpy(e + kAlInputRef, ref, 4);
        // The entry keeps its name and reference, but the valid mark stays zero from the clearing
        // above. It still counts towards d.
        if (ref[0] >= kSlots || !SlotPresent(ref[0]) || SlotType(ref[0]) == kAlarmSystemType)
            continue;
        // The considered definition with the same text.
        uint32_t k = 0, found = 0x10000;
        // Two positions come out of the search: found is the register index of the definition, k
        // the number of usable definitions before it. The first match ends the loop, and 0x10000
        // lies outside the 16-bit index range, so it can stand for no match.
        for (uint32_t i = 0; i < defs && k < kMaxAlarmRecords && found == 0x10000; ++i) {
            const uint16_t ix = static_cast<uint16_t>(i);
            if (ReadU8(slot, 137, ix) == 0 || ReadU8(slot, 138, ix) == 0)
                continue;
            uint8_t text[kRegValueSize];
            Read(slot, 121, ix, text, sizeof text);
            text[kNameSize - 1] = 0;
            if (std::memcmp(text, name, kNameSize) == 0)
                found = i;
            else
                ++k;
        }
        if (found == 0x10000)
            continue;
        // The logged value is in the width of the input register's type.
        uint8_t raw[kRegValueSize];
        Read(slot, 152, jx, raw, sizeof raw);
        const double logged = ToDouble(AppRegisterGetType(ref[0], ref[1], Get16(ref + 2)), raw,
                                       "Invalid Data type for Alarm Input Register");
        std::memcpy(e + kAlValue, &logged, 8);
        std::memcpy(e + kAlUuid, uuids + k * kUuidSize, kUuidSize);
        e[kAlUuid + kUuidSize - 1] = 0;
        uint8_t v[kRegValueSize];
        Read(slot, 148, jx, v, sizeof v);
        std::memcpy(e + kAl148, v, 4);
        e[kAl149] = ReadU8(slot, 149, jx);
        e[kAl132] = ReadU8(slot, 132, static_cast<uint16_t>(found));
        e[kAl150] = ReadU8(slot, 150, jx);
        // Entries run backwards from the newest, so a counter of 50 with three new entries gives
        // them 50, 49 and 48.
        Put32(e + kAlSeq, counter - j);
        Put32(e + kAlValid, 1);
    }
    Put32(blk, d);
    return true;
}

// The outgoing trend block also serves as the memory of what was last seen, so it must keep its
// contents between scans. Only differences from it cause the definitions to be sent.
bool CDataCollector::TrendDefinitions()
{
    m_trendsChanged = 0;
    const uint8_t slot = FindAppSlot(kTrendSystemType, 0);
    if (slot >= 254 || GetAppRecordType(slot) != kTrendSystemType)
        return false;
    uint8_t* blk = Efm() + kEfmTrends;
    const uint8_t n = ReadU8(slot, 240, 0);
    if (blk[0] != n) {
        blk[0] = n;
        m_trendsChanged = 1;
    }
    // The count comes from a register and may reach 255, so the names are bounded by the room in
    // the block.
    for (uint32_t i = 0; i < std::min<uint32_t>(n, kTrendNames); ++i) {
        uint8_t v[kRegValueSize];
        Read(slot, 241, static_cast<uint16_t>(i), v, sizeof v);
        v[kNameSize - 1] = 0;
        uint8_t* name = blk + 1 + i * kNameSize;
        if (std::memcmp(name, v, kNameSize) != 0) {
            std::memcpy(name, v, kNameSize);
            m_trendsChanged = 1;
        }
    }
    return m_trendsChanged != 0;
}

void CDataCollector::ApplyDefinitionResets()
{
    if (resetTrendDefs != 0) {
        m_trendsChanged = 1;
        // Clearing the remembered names and count makes the next TrendDefinitions see any nonempty
        // definitions as changed.
        std::memset(Efm() + kEfmTrends, 0, kEfmTrendBlockSize);
    }
    if (resetAlarmDefs != 0) {
        m_alarmDefsChanged = 1;
        for (AlarmBlock& b : m_alarmBlocks) {
            // With this at zero, AlarmLog stays idle until a rescan has stored a definition again.
            b.hasDefinitions = 0;
            b.definitionsChanged = 0;
            b.definitions = 0;
            // Zeroed records differ from the definitions in the registers, so the next rescan
            // reports them as changed. The storage itself keeps its size.
            std::fill(b.records.begin(), b.records.end(), 0);
        }
    }
}

// ---- The scan ---------------------------------------------------------------------------------

int CDataCollector::SendEfm()
{
    PutHeader(m_efmOut.data(), kEfmSize);
    m_efmOut.setReceivedSize(kHeaderSize + kEfmSize);
    // Starting at -1 makes a requester that could not be created count as a failed send.
    int r = -1;
    if (m_requester == nullptr)
        CreateRequester();
    if (m_requester != nullptr) {
        m_requester->setReceiveTimeout(Times().efmReplyMs);
        r = m_requester->request(m_efmOut, m_efmReply);
    }
    if (r < 0) {
        PrintDebugString("EFM Collector: Send Failed to Data Collector on EFM logs message = %d\n", r);
        ++m_efmFailures;
        // A requester left without its reply can send no more: a fresh one.
        if (m_requester != nullptr) {
            m_requester->close();
            delete m_requester;
            m_requester = nullptr;
        }
        CreateRequester();
    }
    return r;
}

// One pass over all apps. Parity must alternate from scan to scan, because it selects which half
// of each counter pair is written and which is compared.
void CDataCollector::EfmScan(int parity)
{
    uint8_t* m = Efm();
    Put32(m + kEfmCode, kEfmRecords);
    std::memset(m_alarmAffected, 0, sizeof m_alarmAffected);
    // All alarm apps are rescanned before any message is built. An alarm app in slot 10 may watch
    // the app in slot 3, whose turn in the second loop comes first.
    for (uint32_t s = 0; s < kSlots; ++s) {
        const uint8_t slot = static_cast<uint8_t>(s);
        if (!SlotPresent(slot) || SlotType(slot) != kAlarmSystemType)
            continue;
        const uint16_t index = Get16(&m_appTable[s * kAppRecordSize + kAppAlarmIndex]);
        // The block must name this slot as its owner, otherwise the rescan would read the
        // registers of another app.
        if (index >= kAlarmBlocks || m_alarmBlocks[index].slot != slot)
            continue;
        m_alarmBlocks[index].definitionsChanged = 0;
        RescanAlarmDefinitions(index);
    }
    // The state at the start of the scan decides whether the change list is cleared at the end.
    const bool pending = m_changesPending != 0;
    bool first = true, sent = false;
    for (uint32_t s = 0; s < kSlots; ++s) {
        const uint8_t slot = static_cast<uint8_t>(s);
        if (!SlotPresent(slot))
            continue;
        const uint32_t type = SlotType(slot);
        uint16_t contents = 0;
        // Trend definitions belong to no single app, so they are checked once per scan and travel
        // with the first app present.
        if (first) {
            first = false;
            if (TrendDefinitions())
                contents |= kEfmBitTrends;
        }
        if (m_changesPending != 0) {
            TakeAppTableChanges(m + kEfmChanges);
            contents |= kEfmBitChanges;
        }
        if (Enabled(slot, type)) {
            if (IsMeterRun(type)) {
                // The three sources are tested separately rather than chained, so that each
                // counter pair is stepped on each scan even when an earlier source had news.
                if (MeterRunEvents(slot, type, parity))
                    contents |= kEfmBitEvents;
                if (LogPeriodRecord(slot, type, parity))
                    contents |= kEfmBitLogPeriod;
                if (DailyRecord(slot, type, parity))
                    contents |= kEfmBitDaily;
            } else if (type == kPlungerType) {
                if (PlungerCycle(slot, parity))
                    contents |= kEfmBitPlunger;
                if (CountedEvents(slot, parity, type))
                    contents |= kEfmBitPlungerEvents;
            } else if (type == kGasLiftType) {
                if (CountedEvents(slot, parity, type))
                    contents |= kEfmBitGasLift;
            } else if (type == kShutdownType) {
                if (CountedEvents(slot, parity, type))
                    contents |= kEfmBitShutdown;
            }
            // The mark alone is not enough: the bit is set only if a stored definition really
            // names this app as its input.
            if (m_alarmAffected[slot] != 0 && CopyAlarmDefinitions(slot))
                contents |= kEfmBitAlarmDefs;
        }
        // This stands outside the Enabled test, so the alarm log is collected whether or not the
        // alarm app is enabled.
        if (type == kAlarmSystemType && AlarmLog(slot, parity))
            contents |= kEfmBitAlarmLog;
        Put16(m + kEfmContents, contents);
        if (contents != 0) {
            // The mark tells the receiver that the scan is not finished. The closing message, with
            // no contents and the mark at 0, ends it and is sent only if something went before.
            m[kEfmMore] = 1;
            SendEfm();
            sent = true;
        }
    }
    if (sent) {
        Put16(m + kEfmContents, 0);
        m[kEfmMore] = 0;
        SendEfm();
    }
    if (pending) {
        std::memset(m_changeKind, 0, sizeof m_changeKind);
        m_changeCount = 0;
        m_changesPending = 0;
    }
}
