/*
 * Converts meter-run records and clock seconds into the number formats an Enron host reads, and
 * does the index arithmetic of logs and the event ring. An archive record starts with the meter
 * class, which decides the record's length and fields; a table of byte offsets then says where the
 * daily or log-period source keeps each value. Sequence numbers and ring indexes run well past the
 * capacity and wrap at a multiple of it, so index % capacity stays the slot across the wrap. The
 * functions work on their arguments alone and keep no state between calls.
 */
#include "tubeApp/enronIfcApp/EnronRecords.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "qxCommon/TimeUtils.h"
#include "qxCommon/UnitConstants.h"
#include "qxCommon/ByteHelpers.h"

namespace {

template <typename T>
T At(const uint8_t* p, uint32_t offset)
{
    return LoadLe<T>(p, offset);
}

// field counts 4-byte fields, not bytes: field 3 fills bytes 12 to 15. The caller must have sized
// out beforehand.
void Put(std::vector<uint8_t>& out, uint32_t field, float v)
{
    std::memcpy(out.data() + field * 4, &v, 4);
}

// Copies the four bytes without passing them through a float, so the host gets the exact bit
// pattern of the meter run.
void PutRaw(std::vector<uint8_t>& out, uint32_t field, const uint8_t* rec, uint32_t offset)
{
    std::memcpy(out.data() + field * 4, rec + offset, 4);
}

// Where the fields of a meter-run record are.
struct Offsets {
    // Byte offsets into the source record. avgB goes under the square root with the Rankine
    // offset, and avgA has the atmospheric pressure taken off.
    uint32_t energy, volume, classValue, avgB, avgA, classRaw, flowing, count;
    bool wide;  // flowing and count are u32
    // The smallest size that covers every field read: 32 + 2 = 34 for the log period, 80 + 4 = 84
    // for the daily record. It must grow with any offset added beyond it.
    uint32_t need;
};
constexpr Offsets kLogPeriod{26, 22, 18, 14, 10, 6, 30, 32, false, 34};
constexpr Offsets kDaily{21, 17, 13, 80, 40, 60, 25, 33, true, 84};

// code: register of the default event map.
struct DefaultEventReg {
    uint16_t code;
    uint16_t reg;
};
// Registers are those of block 0, and EnronDefaultEventMap moves them. Codes are used as an index
// there, so they must stay below kEnronEventCodes.
constexpr DefaultEventReg kDefaultEventMap[] = {
    {1, 7004},   {5, 7006},   {8, 5007},   {9, 1026},   {10, 1012},  {11, 1028},  {13, 65535}, {14, 7128},
    {16, 1024},  {20, 1010},  {21, 1011},  {34, 1014},  {35, 1015},  {36, 1016},  {37, 1017},  {38, 1018},
    {39, 1019},  {40, 1021},  {41, 1020},  {50, 7129},  {51, 1012},  {53, 1010},  {54, 1011},  {61, 7070},
    {62, 7072},  {63, 7037},  {64, 7119},  {65, 7120},  {66, 7121},  {67, 7122},  {68, 7038},  {69, 7039},
    {70, 7130},  {71, 7131},  {72, 7132},  {73, 7133},  {74, 7134},  {75, 7135},  {76, 7118},  {77, 7061},
    {78, 7062},  {79, 7059},  {80, 7060},  {81, 7064},  {82, 7063},  {83, 7067},  {84, 7068},  {85, 7036},
    {86, 7013},  {87, 7014},  {100, 7066}, {102, 1025}, {108, 3007}, {111, 3005}, {112, 7065}, {115, 7069},
    {116, 7003}, {117, 3010}, {118, 5002}, {119, 7051}, {120, 7058}, {121, 7053}, {122, 7040}, {123, 7041},
    {124, 7042}, {125, 7044}, {126, 7043}, {127, 7046}, {128, 7045}, {129, 7047}, {130, 7048}, {131, 7049},
    {132, 7050}, {133, 7057}, {134, 7054}, {135, 7055}, {136, 7071}, {137, 7073}, {138, 7074}, {143, 1007},
    {144, 7056}, {145, 7052}, {146, 7128}, {157, 1005}, {158, 1006}, {159, 1002}, {160, 1003}, {161, 1004},
    {162, 1013}, {164, 1001}, {165, 1023}, {166, 3021}, {167, 3028}, {168, 3026}, {171, 5013}, {172, 1027},
    {173, 7075}, {174, 7076}, {175, 1029},
};

}  // namespace

std::string EnronNumbered(const char* pattern, uint8_t d)
{
    char name[64] = {};
    std::snprintf(name, sizeof name, pattern, d + 1);
    return name;
}

uint8_t EnronMeterClassOf(uint8_t type)
{
    switch (type) {
    case 4: case 20: case 23: case 53: case 69: case 72: return kEnronClassDifferential;
    case 5: case 21: case 55: return kEnronClassLinear;
    // Counts as a supported class, so values are served for it, but EnronArchiveRecord returns
    // nothing.
    case 70: return kEnronClassNoArchive;
    default: return kEnronClassNone;
    }
}

float EnronMinutes(uint32_t seconds)
{
    // The part after the point is seconds, not a fraction of a minute, and ends at .59: 5459
    // seconds give 90.59.
    return static_cast<float>(static_cast<double>(seconds / 60) + static_cast<double>(seconds % 60) * 0.01);
}

float EnronDate(uint32_t seconds)
{
    PackedDateTime d{};
    SecondsToPackedDate(&d, seconds);
    // 7 March 2024 gives 30000 + 700 + 24 = 30724. The largest value, 123199, is still exact in a
    // float.
    return static_cast<float>(d.month * 10000u + d.day * 100u + d.year);
}

float EnronTime(uint32_t seconds)
{
    PackedDateTime d{};
    SecondsToPackedDate(&d, seconds);
    return static_cast<float>(d.hour * 10000u + d.minute * 100u + d.second);
}

bool EnronApplyClockValue(uint32_t now, float value, bool timeOfDay, uint32_t* out)
{
    // Through 64 bits: the board's long is 32 bits wide.
    if (!std::isfinite(value) || value < 0.0f || value >= 1000000.0f)
        return false;
    // Drops any fraction. Below 1000000 each pair of digits fits a byte: 134530 splits into 13, 45
    // and 30.
    const auto v = static_cast<int64_t>(value);
    const auto a = static_cast<uint8_t>(v / 10000);
    const auto b = static_cast<uint8_t>((v / 100) % 100);
    const auto c = static_cast<uint8_t>(v % 100);
    PackedDateTime d{};
    SecondsToPackedDate(&d, now);
    if (timeOfDay) {
        d.hour = a;
        d.minute = b;
        d.second = c;
    } else {
        d.month = a;
        d.day = b;
        d.year = c;
    }
    uint32_t t = 0;
    // The written half is checked together with the half kept from now, so 23000 as a date (month
    // 2, day 30, year 0) is refused and out stays untouched.
    if (!IsValidPackedDate(&d) || !PackedDateToSecondsChecked(&d, &t))
        return false;
    *out = t;
    return true;
}

uint32_t EnronWrap(uint16_t capacity)
{
    // Capacity 1000 gives 65000: after 64999, slot 999, comes 0, slot 0. Letting a 16-bit counter
    // overflow at 65536 would jump from slot 535 to 0.
    return capacity == 0 ? 0 : capacity * (65535u / capacity);
}

float EnronArchivePointer(uint16_t capacity, uint16_t seq)
{
    if (capacity == 0)
        return 0.0f;
    // seq is the number the next record will get, so the newest is one before it. For capacity
    // 1000, seq 1 gives index 1, and seq 0 steps back over the wrap to 64999, index 1000.
    const uint32_t p = seq == 0 ? EnronWrap(capacity) - 1 : seq - 1u;
    return static_cast<float>(p % capacity + 1);
}

uint32_t EnronSequenceOfSlot(uint32_t slot, uint32_t newest, uint16_t capacity)
{
    if (capacity == 0)
        return 0;
    // With capacity 100 and newest 250, slot 30 gives 250 - 220 % 100 = 230 and slot 60 gives 250
    // - 190 % 100 = 160.
    if (newest >= slot)
        return newest - (newest - slot) % capacity;
    // The slot was last filled before the counter wrapped: newest 20 and slot 60 give 65500 - 100
    // + 60 = 65460.
    return EnronWrap(capacity) - capacity + slot;
}

uint32_t EnronArchiveRecordSize(uint8_t meterClass)
{
    // Eight 4-byte fields, or nine with the extra one of the differential class.
    return meterClass == kEnronClassLinear ? 32 : 36;
}

std::vector<uint8_t> EnronArchiveRecord(uint8_t meterClass, bool daily, const uint8_t* rec, uint32_t size, float atm)
{
    if (meterClass != kEnronClassLinear && meterClass != kEnronClassDifferential)
        return {};
    const Offsets& o = daily ? kDaily : kLogPeriod;
    if (rec == nullptr || size < o.need)
        return {};
    std::vector<uint8_t> out(EnronArchiveRecordSize(meterClass), 0);
    const uint32_t start = At<uint32_t>(rec, 0);
    // A start time of 0 marks a slot without a record; the host then gets a full-length record of
    // zeros rather than an empty answer.
    if (start == 0)
        return out;
    const uint32_t flowing = o.wide ? At<uint32_t>(rec, o.flowing) : At<uint16_t>(rec, o.flowing);
    const uint32_t count = o.wide ? At<uint32_t>(rec, o.count) : At<uint16_t>(rec, o.count);
    const uint32_t end = start + count;
    Put(out, 0, EnronMinutes(flowing));
    PutRaw(out, 1, rec, o.energy);
    PutRaw(out, 2, rec, o.volume);
    const float avgB = At<float>(rec, o.avgB);
    // The linear class takes the value as stored. The differential class has it multiplied by the
    // square root of the absolute temperature, worked out in double and rounded once.
    if (meterClass == kEnronClassLinear)
        PutRaw(out, 3, rec, o.classValue);
    else
        Put(out, 3, static_cast<float>(At<float>(rec, o.classValue) * std::sqrt(static_cast<double>(avgB) + kRankineOffset)));
    Put(out, 4, avgB);
    Put(out, 5, At<float>(rec, o.avgA) - atm);
    uint32_t field = 6;
    // This extra field pushes time and date from fields 6 and 7 to fields 7 and 8.
    if (meterClass == kEnronClassDifferential)
        PutRaw(out, field++, rec, o.classRaw);
    // The stamp is the end of the period: a start of 09:00:00 with count 3600 gives 100000 / 100 =
    // 1000.00, that is HHMM.SS.
    Put(out, field++, EnronTime(end) / 100.0f);
    Put(out, field, EnronDate(end));
    return out;
}

uint16_t EnronNextIndex(uint16_t i, uint16_t capacity)
{
    const uint32_t n = i + 1u;
    // For capacity 0 the wrap is 0 and the result stays 0.
    return n >= EnronWrap(capacity) ? 0 : static_cast<uint16_t>(n);
}

void EnronRecount(EnronRing* r, uint16_t c)
{
    if (c == 0) {
        r->unread = 0;
        r->read = r->write;
        r->batchEnd = r->write;
        return;
    }
    const uint32_t m = EnronWrap(c);
    const uint32_t w = r->write;
    const uint32_t rd = r->read;
    if (w >= rd) {
        const uint32_t u = w - rd;
        // More was written than the ring holds, so the oldest events are overwritten. Read and
        // batch end move together to the oldest one left; otherwise a batch could end before it
        // starts.
        if (u > c) {
            r->unread = c;
            r->read = r->batchEnd = static_cast<uint16_t>(w - c);
        } else {
            r->unread = static_cast<uint16_t>(u);
        }
        return;
    }
    // The write index has wrapped and more than c events came after the wrap, so the newest c all
    // lie in the current round.
    if (w > c) {
        r->unread = c;
        r->read = r->batchEnd = static_cast<uint16_t>(w - c);
        return;
    }
    // With c 100, wrap 65500, read 65480 and write 50, 20 + 50 = 70 are unread. A read index at or
    // past the wrap belongs to no position of this ring, so counting starts at 0.
    const uint32_t u = m > rd ? m - rd + w : w;
    if (u > c) {
        r->unread = c;
        r->read = r->batchEnd = static_cast<uint16_t>(w + m - c);
    } else {
        r->unread = static_cast<uint16_t>(u);
    }
}

std::vector<uint16_t> EnronDefaultEventMap(uint8_t block)
{
    std::vector<uint16_t> map(kEnronEventCodes, 0);
    for (const DefaultEventReg& e : kDefaultEventMap) {
        uint32_t v = e.reg;
        // Uses the same steps as the value maps: in block 2, 1012 becomes 1512 and 7004 becomes
        // 9004. Code 13 keeps its 65535. Codes missing from the table stay 0.
        if (e.code != 13)
            v += v < 7000 ? 250u * block : 1000u * block;
        map[e.code] = static_cast<uint16_t>(v);
    }
    return map;
}
