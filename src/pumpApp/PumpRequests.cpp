// Device tables of a pump, its point map and write buffer, the coding of
// block answers and register writes, and the requests handed to the
// protocol one per read of array 254.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "pumpApp/PumpApp.h"
#include "qxCommon/AppLock.h"

namespace {

// Register array named by write requests; items count from 0, and the builders put the words into
// m_staged in that same order before calling FillRequest.
constexpr uint8_t kStagedArray = 253;
// Failed requests in a row after which OnRequestResult declares the communication lost.
constexpr uint32_t kCommFailRun = 6;
// Status of a slot that has had no result since the tables were selected or the communication was
// lost.
constexpr uint8_t kNoComm = 128;
constexpr uint8_t kNoBlock = 255;
// Marks a map entry whose word lies beyond the write buffer; EncodeEntry refuses such an entry.
constexpr uint8_t kNoSlot = 255;

// The order of the five factors is fixed here for both coding directions. SelectDeviceTables
// overwrites f[12] or f[14] for some device types, so the configured value does not count there.
PumpFactors FactorsOf(const PumpConfig& c)
{
    return PumpFactors{{c.f[12], c.f[13], c.f[14], c.f[21], c.f[22]}};
}

// Modes 1 and 2 allow the initialisation, the write block and the cyclic reads. Mode 3 still
// flushes, sends commands and makes test reads; mode 0 does none of these.
bool Running(const PumpConfig& c)
{
    return c.b[2] == 1 || c.b[2] == 2;
}

// Each countdown raises its flag at 0 and starts again from its period.
void Countdown(uint8_t& down, bool& flag, uint8_t period)
{
    // The flag comes up on every (period + 1)th call: with period 2 the counter runs 2, 1, 0 and
    // the next call raises it. Period 0 raises it on each call. Clearing the flag is left to the
    // step that uses it.
    if (down == 0) {
        flag = true;
        down = period;
    } else {
        --down;
    }
}

}  // namespace

// ---- Tables and point map ------------------------------------------------------------------------

void CpumpApp::SelectDeviceTables(uint32_t pump)
{
    // Must run again whenever the device type changes: the map, the cursors and the write buffer
    // all hold positions in the tables of one type.
    if (pump >= m_pumps.size())
        return;
    PumpRecord& p = m_pumps[pump];
    const uint8_t type = p.cfg.b[1];
    // These types work with a fixed factor, which replaces the configured one before anything is
    // coded with it.
    if (type == 0 || type == 1 || type == 5 || type == 8)
        p.cfg.f[14] = 0.569f;
    else if (type == 7)
        p.cfg.f[12] = 1.0f;
    PumpRuntime& r = p.rt;
    // Cleared before BuildPointMap, which stores the device address of each writable word in these
    // slots; clearing afterwards would lose the addresses.
    std::fill(std::begin(r.wbuf), std::end(r.wbuf), PumpWriteSlot{});
    BuildPointMap(pump);
    r.b[8] = 0;
    r.priorityCursor = r.readCursor = r.backgroundCursor = r.initCursor = 0;
    r.initPending = true;
    r.skip = 0;
    // Covers both parts of the array: the latest result of each slot and, above kPumpRequestSlots,
    // its latest failure.
    std::fill(std::begin(r.status), std::end(r.status), kNoComm);
    r.flushCursor = 0;
    const PumpDescriptor* d = PumpDeviceTables(type);
    // With firstPriority 0 this is the slot number of the last block: 10 blocks give 11. A type
    // without tables gives 0.
    p.cfg.b[20] = d != nullptr ? static_cast<uint8_t>(d->blockCount + 1) : 0;
}

// Walks the blocks in table order, moving three positions together: the raw word, the write slot
// and the device address. Writable points become entries, which are then sorted for FindEntry.
// Read-only blocks use up slots as well, so a slot number depends on all non-fixed blocks before
// it.
void CpumpApp::BuildPointMap(uint32_t pump)
{
    PumpRecord& p = m_pumps[pump];
    std::vector<PumpMapEntry>& map = p.rt.map;
    map.clear();
    const PumpDescriptor* d = PumpDeviceTables(p.cfg.b[1]);
    if (d == nullptr)
        return;
    uint32_t slot = 0;
    auto add = [&](const PumpPoint& pt, uint32_t b, uint32_t pi, uint32_t raw, uint32_t s, uint32_t address,
                   uint32_t sub) {
        if (map.size() >= kPumpMapEntries)
            return;  // the map is full: later points stay unwritable
        PumpMapEntry e{};
        e.item = static_cast<uint16_t>(pt.item + sub);
        e.array = pt.array;
        e.block = static_cast<uint8_t>(b);
        e.point = static_cast<uint8_t>(pi);
        e.raw = static_cast<uint8_t>(raw);
        // An entry without a slot stays in the map, but a write to it is refused.
        e.slot = s < kPumpWriteSlots ? static_cast<uint8_t>(s) : kNoSlot;
        e.sub = static_cast<uint8_t>(sub);
        if (e.slot != kNoSlot)
            p.rt.wbuf[e.slot].address = static_cast<uint16_t>(address);
        map.push_back(e);
    };
    for (uint32_t b = 0; b < d->blockCount; ++b) {
        const PumpBlock& blk = d->blocks[b];
        // Fixed blocks take their words from the descriptor when they are sent, so they need
        // neither entries nor slots.
        if ((blk.flags & kBlkFixed) != 0)
            continue;
        uint32_t address = blk.start;
        uint32_t raw = PumpBlockBase(*d, b);
        const bool writable = (blk.flags & (kBlkWritable | kBlkBackgroundWrite)) != 0;
        for (uint32_t pi = 0; pi < blk.pointCount; ++pi) {
            const PumpPoint& pt = blk.points[pi];
            const uint32_t n = PumpPointRegisters(pt);
            // A point of zero registers still needs one word to look at. The break ends this block
            // only; the next one starts again from its own base.
            if (raw + std::max<uint32_t>(n, 1) > kPumpRawWords)
                break;
            const uint32_t fmt = pt.format & 0x0F;
            // The size is the number of items; the sign only gives the direction in which
            // DecodeBlock walks the bits.
            const uint32_t count = static_cast<uint32_t>(std::abs(static_cast<int>(pt.countShift)));
            if (writable && pt.array >= 100 && pt.array <= 104 && pt.item <= 400) {
                // Bits of one word: consecutive items share the raw word, the slot and the
                // address, and sub tells them apart.
                if (fmt == 4) {
                    for (uint32_t i = 0; i < count; ++i)
                        add(pt, b, pi, raw, slot, address, i);
                } else if (fmt == 5) {
                    // One word per item, so each gets its own slot. With pairs the addresses go up
                    // by two: three items from address 100 lie at 100, 102 and 104.
                    for (uint32_t i = 0; i < count; ++i)
                        add(pt, b, pi, raw + i, slot + i, address + i * (d->pairs ? 2 : 1), i);
                } else if (fmt != 0 && fmt != 11 && fmt != 12) {
                    add(pt, b, pi, raw, slot, address, 0);
                }
            }
            // A point with kFmtNoAdvance leaves the positions alone, so the next point lies on the
            // same word. This is how several entries come to share one slot.
            if ((pt.format & kFmtNoAdvance) == 0) {
                raw += n;
                slot += n;
                address += d->pairs ? 2 * n : n;
            }
        }
    }
    // FindEntry's binary search needs this order. The sort is stable, so of two entries for the
    // same register the one earlier in the tables is found first.
    std::stable_sort(map.begin(), map.end(), [](const PumpMapEntry& a, const PumpMapEntry& b) {
        return a.array != b.array ? a.array < b.array : a.item < b.item;
    });
}

// The pointer goes into the map itself and is valid only until the map is rebuilt. Null means that
// the register has no writable point.
const PumpMapEntry* CpumpApp::FindEntry(uint32_t pump, uint8_t array, uint16_t item) const
{
    const std::vector<PumpMapEntry>& map = m_pumps[pump].rt.map;
    auto it = std::lower_bound(map.begin(), map.end(), std::make_pair(array, item),
                               [](const PumpMapEntry& e, const std::pair<uint8_t, uint16_t>& k) {
                                   return e.array != k.first ? e.array < k.first : e.item < k.second;
                               });
    return it != map.end() && it->array == array && it->item == item ? &*it : nullptr;
}

// Puts a value into the write buffer as register words and marks them pending. State 0 is nothing
// pending, 1 a whole word, 2 a momentary word, 4 the high byte only and 5 the low byte only;
// BuildWriteFlush sends by these states. When it returns false the buffer is unchanged.
bool CpumpApp::EncodeEntry(uint32_t pump, const PumpMapEntry& e, double value)
{
    PumpRecord& p = m_pumps[pump];
    const PumpDescriptor* d = PumpDeviceTables(p.cfg.b[1]);
    if (d == nullptr || e.block >= d->blockCount || e.slot == kNoSlot)
        return false;
    const PumpBlock& blk = d->blocks[e.block];
    if (e.point >= blk.pointCount)
        return false;
    const PumpPoint& pt = blk.points[e.point];
    PumpEncoded enc;
    if (!PumpEncodeValue(pt, PumpEncodeIn{value, e.array == 104}, FactorsOf(p.cfg), &enc))
        return false;
    PumpWriteSlot* w = p.rt.wbuf;
    const uint32_t fmt = pt.format & 0x0F;
    switch (fmt) {
    case 5:
        w[e.slot].value = enc.w[0];
        // State 2 makes BuildWriteFlush queue a 0 after the value has gone out.
        w[e.slot].state = (pt.flags & kPtMomentary) != 0 ? 2 : 1;
        return true;
    case 6: case 7: {
        PumpWriteSlot& s = w[e.slot];
        // A word that is not pending holds old data, so the merge starts from 0; RefreshSlot then
        // fills in the neighbouring fields. A pending word keeps the fields already merged into
        // it.
        const uint16_t base = s.state == 0 ? 0 : s.value;
        s.value = PumpMergeField(pt, base, enc.w[0]);
        // With kPtMergeNoPending the state stays as it was, so this field alone does not cause a
        // write.
        if ((pt.flags & kPtMergeNoPending) == 0)
            s.state = (pt.flags & kPtLowByte) != 0 ? 5 : 4;
        return true;
    }
    default:
        // A value of two words also needs the next slot; it is refused whole rather than written
        // in half.
        if (enc.words == 2 && e.slot + 1u >= kPumpWriteSlots)
            return false;
        for (uint32_t i = 0; i < enc.words; ++i) {
            PumpWriteSlot& s = w[e.slot + i];
            // A split value takes the low byte of the first word and the high byte of the second,
            // keeping the other halves. A first part of 0x0034 over a pending 0x1256 gives 0x1234.
            if (enc.split) {
                const uint16_t keep = i == 0 ? 0xFF00 : 0x00FF;
                const uint16_t base = s.state == 0 ? 0 : s.value;
                s.value = static_cast<uint16_t>((base & keep) | enc.w[i]);
            } else {
                s.value = enc.w[i];
            }
            s.state = 1;
        }
        return true;
    }
}

// A word goes to the device whole, so after one field is written the others on the same slot are
// encoded again from their current register values. Otherwise a merge that began from 0 would send
// them as 0.
void CpumpApp::RefreshSlot(uint32_t pump, const PumpMapEntry& written)
{
    PumpRecord& p = m_pumps[pump];
    const PumpDescriptor* d = PumpDeviceTables(p.cfg.b[1]);
    if (d == nullptr || written.block >= d->blockCount)
        return;
    const PumpPoint& wp = d->blocks[written.block].points[written.point];
    for (const PumpMapEntry& e : p.rt.map) {
        // The comparison is by address, so the argument must be the entry in the map and not a
        // copy of it.
        if (&e == &written || e.slot != written.slot || e.block >= d->blockCount)
            continue;
        const PumpPoint& pt = d->blocks[e.block].points[e.point];
        // The two byte halves of a word are sent separately, so only fields of the same half are
        // refreshed.
        if ((pt.flags & kPtLowByte) != (wp.flags & kPtLowByte) || (pt.flags & kPtNoRefresh) != 0)
            continue;
        double v = 0.0;
        if (RegisterValue(pump, e.array, e.item, &v))
            EncodeEntry(pump, e, v);
    }
}

// Only fills the write buffer; the words go out with a later BuildWriteFlush. Returns 0 when the
// register has no writable point or the value cannot be encoded, otherwise the number of map
// entries on the slot: a word with three fields gives 3.
int CpumpApp::QueueDeviceWrite(uint32_t pump, uint8_t array, uint16_t item, double value)
{
    if (pump >= m_pumps.size())
        return 0;
    const PumpMapEntry* e = FindEntry(pump, array, item);
    if (e == nullptr || !EncodeEntry(pump, *e, value))
        return 0;
    int n = 1;
    for (const PumpMapEntry& other : m_pumps[pump].rt.map)
        n += &other != e && other.slot == e->slot ? 1 : 0;
    RefreshSlot(pump, *e);
    return n;
}

// ---- Decoding ---------------------------------------------------------------------------------------

void CpumpApp::DecodeBlock(uint32_t pump, uint32_t block)
{
    // Goes over the raw words from PumpBlockBase, the same place to which FillRequest directs the
    // answer of a read. The position must advance exactly as in BuildPointMap, or reads and writes
    // of a point would use different words.
    PumpRecord& p = m_pumps[pump];
    const PumpDescriptor* d = PumpDeviceTables(p.cfg.b[1]);
    if (d == nullptr || block >= d->blockCount)
        return;
    const PumpBlock& blk = d->blocks[block];
    const PumpFactors k = FactorsOf(p.cfg);
    uint32_t raw = PumpBlockBase(*d, block);
    for (uint32_t pi = 0; pi < blk.pointCount; ++pi) {
        const PumpPoint& pt = blk.points[pi];
        const uint32_t n = PumpPointRegisters(pt);
        // The first test is for points of zero registers, which would otherwise pass at the very
        // end of the buffer.
        if (raw >= kPumpRawWords || raw + n > kPumpRawWords)
            break;
        const uint32_t fmt = pt.format & 0x0F;
        const uint32_t count = static_cast<uint32_t>(std::abs(static_cast<int>(pt.countShift)));
        if (pt.array >= 100 && pt.array <= 104) {
            if (fmt == 4) {
                // An empty mask means bit 0. A positive countShift moves up and a negative one
                // down: mask 0x80 with -3 gives bits 7, 6 and 5 to items item, item + 1 and item +
                // 2.
                uint32_t mask = pt.mask != 0 ? pt.mask : 1;
                for (uint32_t i = 0; i < count; ++i) {
                    const uint8_t bit = (p.rt.raw[raw] & mask) != 0 ? 1 : 0;
                    StoreDecoded(pump, pt.array, static_cast<uint16_t>(pt.item + i), bit, bit, bit);
                    mask = pt.countShift >= 1 ? mask << 1 : mask >> 1;
                }
            } else if (fmt == 5) {
                for (uint32_t i = 0; i < count; ++i) {
                    const uint8_t on = p.rt.raw[raw + i] != 0 ? 1 : 0;
                    StoreDecoded(pump, pt.array, static_cast<uint16_t>(pt.item + i), on, on, on);
                }
            } else {
                // The number of words left is passed along, so the decoder knows where the buffer
                // ends.
                const PumpDecoded v = PumpDecodePoint(pt, &p.rt.raw[raw], kPumpRawWords - raw, k);
                if (v.stores)
                    StoreDecoded(pump, pt.array, pt.item, v.u, v.s, v.f);
            }
        }
        if ((pt.format & kFmtNoAdvance) == 0)
            raw += n;
    }
    // A block without points still gets its follow-up work here.
    if ((blk.flags & kBlkAfterDecode) != 0 || blk.pointCount == 0)
        AfterDecode(pump, SlotOfBlock(pump, block));
}

// Derives values that need several decoded registers at once, so it runs after the whole block is
// stored. The fault byte is 1 when set from device data here; a 2 is left untouched.
void CpumpApp::AfterDecode(uint32_t pump, uint32_t slot)
{
    PumpRecord& p = m_pumps[pump];
    const uint8_t type = p.cfg.b[1];
    uint8_t& fault = p.rt.b[7];
    if (type == 0 || type == 8) {
        // High byte and low byte joined: 1 and 44 give 300.
        p.b101[8] = static_cast<int16_t>(p.b100[8] * 256 + p.b100[9]);
        // Slot 2 is the first priority block.
        if (slot == 2 && fault != 2) {
            if (p.b101[0] != 0 || p.b101[1] != 0 || p.b101[2] != 0) {
                fault = 1;
            } else if (fault == 1) {
                // Only the change from 1 to 0 is logged, so repeated reads without a fault add no
                // entries.
                fault = 0;
                AddLogEntry(pump, 14);
            }
        }
    } else if (type == 3) {
        if (slot == 2) {
            float a0 = 0.0f;
            // Area A is a plain byte array, so the float is copied out instead of being read
            // through a cast pointer.
            std::memcpy(&a0, p.areaA + 52, sizeof a0);
            // A percentage of the area A value: 50 percent of 30 gives 15.
            p.rt.m[19] = p.b104[0] / 100.0f * a0;
        } else if (slot == 4) {
            if (fault != 2)
                fault = p.b100[23] != 0 ? 1 : 0;
            // Every decoded answer of this block queues the value again, and it goes out with the
            // next flush.
            QueueDeviceWrite(pump, 100, 200, p.b100[28]);
        }
    }
}

// ---- Device commands ----------------------------------------------------------------------------------

int CpumpApp::SendDeviceCommand(uint32_t pump)
{
    // Turns the command in b[0] into a queued write that suits the device type. NextRequest sends
    // it when the result is above 0. Most types take the command once; types 1, 2 and 7 keep it.
    PumpRecord& p = m_pumps[pump];
    const uint8_t cmd = p.rt.b[0];
    const uint8_t type = p.cfg.b[1];
    int n = 0;
    // Clears the command so that it is not repeated and keeps its number in b[27].
    auto done = [&] {
        p.rt.b[27] = cmd;
        p.rt.b[0] = 0;
    };
    switch (type) {
    case 0: case 5: case 8: {
        // Indexed by command - 1; commands 5, 7 and 8 share one code. A number outside 1 to 8
        // writes nothing but is still cleared.
        static const uint8_t kCodes[8] = {68, 85, 102, 119, 170, 221, 170, 170};
        if (cmd >= 1 && cmd <= 8)
            n = QueueDeviceWrite(pump, 100, 303, kCodes[cmd - 1]);
        done();
        break;
    }
    case 1: case 2: case 7: {
        // Sent again every command period until the command changes.
        uint16_t w = static_cast<uint16_t>(p.b101[12]);
        switch (cmd) {
        case 1: case 2: case 3: break;
        case 4: w = static_cast<uint16_t>(w & ~(type == 7 ? 0x08 : 0x20)); break;
        // Bits 0 and 1 exclude each other, so one is cleared as the other is set: 0x22 becomes
        // 0x21.
        case 5: case 7: w = static_cast<uint16_t>((w & ~0x02) | 0x01); break;
        case 6: w = static_cast<uint16_t>(w & ~0x03); break;
        case 8: w = static_cast<uint16_t>((w & ~0x01) | 0x02); break;
        default: return 0;
        }
        n = QueueDeviceWrite(pump, 101, 312, static_cast<int16_t>(w));
        break;
    }
    case 3: {
        uint16_t coil = 0;
        switch (cmd) {
        case 4: coil = 307; break;
        case 5: case 7: coil = 303; break;
        case 6: coil = 302; break;
        case 8: coil = 301; break;
        default: break;
        }
        if (coil != 0)
            n = QueueDeviceWrite(pump, 100, coil, 1);
        done();
        break;
    }
    case 6: {
        // The first byte of area A picks one of items 301 to 304; 2 gives 303, and a value above 3
        // falls back to 301.
        const uint8_t sel = p.areaA[0] < 4 ? p.areaA[0] : 0;
        const uint16_t coil = static_cast<uint16_t>(301 + sel);
        if (cmd == 4)
            n = QueueDeviceWrite(pump, 100, 354, 1);
        else if (cmd == 5 || cmd == 7 || cmd == 8)
            n = QueueDeviceWrite(pump, 100, coil, 1);
        else if (cmd == 6)
            n = QueueDeviceWrite(pump, 100, coil, 0);
        done();
        break;
    }
    default: break;
    }
    return n;
}

// ---- Requests -----------------------------------------------------------------------------------------

bool CpumpApp::Masked(uint32_t pump, uint32_t slot) const
{
    // One bit per slot: 0x0005 masks slots 0 and 2. Slots from 16 up cannot be masked.
    return slot < 16 && ((m_pumps[pump].cfg.w[18] >> slot) & 1u) != 0;
}

// Slot 0 stands for commands and slot 1 for the write flush, so the first priority block gets slot
// 2. With firstPriority 3, block 5 has slot 4.
uint32_t CpumpApp::SlotOfBlock(uint32_t pump, uint32_t block) const
{
    const PumpDescriptor* d = PumpDeviceTables(m_pumps[pump].cfg.b[1]);
    return d != nullptr ? block + 2 - d->firstPriority : 0;
}

// The inverse of SlotOfBlock. Slots 0 and 1 and numbers outside the tables give -1, since no block
// belongs to them.
int CpumpApp::BlockOfSlot(uint32_t pump, uint32_t slot) const
{
    const PumpDescriptor* d = PumpDeviceTables(m_pumps[pump].cfg.b[1]);
    if (d == nullptr || slot < 2)
        return -1;
    const int b = static_cast<int>(slot) - 2 + d->firstPriority;
    return b >= 0 && b < d->blockCount ? b : -1;
}

// Decides whether a good answer is decoded and which failure counter a bad one raises. A slot
// without a block counts as a write, so nothing is decoded for it.
bool CpumpApp::IsWriteSlot(uint32_t pump, uint32_t slot) const
{
    if (slot < 2)
        return true;
    const PumpDescriptor* d = PumpDeviceTables(m_pumps[pump].cfg.b[1]);
    const int b = BlockOfSlot(pump, slot);
    if (d == nullptr || b < 0)
        return true;
    if (b >= d->firstInit && b < d->firstInit + d->initCount)
        return true;
    if (d->writeBlock != 0 && b == d->writeBlock)
        return true;
    // Background blocks sent as reads are decoded like any read.
    const bool background = b >= d->firstBackground && b < d->firstBackground + d->backgroundCount;
    return background && (d->blocks[b].flags & kBlkBackgroundWrite) != 0;
}

// The format comes from the running protocol when it is the Modbus host, otherwise from
// m_hostFormat. With a one-based format, table address 100 is handed over as 101.
uint16_t CpumpApp::StartAddress(uint16_t address) const
{
    uint8_t format = m_hostFormat;
    if (std::shared_ptr<CProtocol> proto = const_cast<CpumpApp*>(this)->GetProtocol())
        if (auto* h = dynamic_cast<CmbhProtocol*>(proto.get()))
            format = h->GetConfig().registerFormat;
    // The host takes one off again with its address offset option.
    return static_cast<uint16_t>(address + (MbOneBased(format) ? 1 : 0));
}

void CpumpApp::FillRequest(uint32_t pump, uint32_t slot, uint8_t function, uint16_t start, uint16_t count,
                           bool write, uint8_t slave)
{
    // Released before the reset on the next line, which overwrites the handle to the previous
    // request's area.
    MbhAreaRelease(m_request.area);
    m_request = MbhBlockSpec{};
    MrbHeader& r = m_request.request;
    r.kind = kMrbKind;
    r.version = kMrbVersion;
    r.trigger = MrbEveryCycle;
    // The item carries pump and slot together: pump 2, slot 5 gives 2005. Slots must therefore
    // stay below 1000.
    r.status = Register{m_appNo, 108, static_cast<uint16_t>(pump * 1000 + slot)};
    r.slave = slave;
    r.function = function;
    r.start = StartAddress(start);
    r.count = count;
    r.dataType = MrbU16;
    PumpRuntime& rt = m_pumps[pump].rt;
    std::vector<Register> refs;
    // A diagnostics request carries its two data bytes directly instead of register references.
    if (function == kMbDiagnostics) {
        const uint8_t data[2] = {0xAA, 0x55};
        m_request.area = MbhAreaCreate(data, sizeof data);
    } else {
        const PumpDescriptor* d = PumpDeviceTables(m_pumps[pump].cfg.b[1]);
        const int b = BlockOfSlot(pump, slot);
        const uint32_t base = d != nullptr && b >= 0 ? PumpBlockBase(*d, static_cast<uint32_t>(b)) : 0;
        // A write refers to the staged words, a read to the pump's raw words: pump 1 with base 40
        // and count 3 gives items 1040 to 1042 of array 107.
        for (uint32_t k = 0; k < count; ++k)
            refs.push_back(write ? Register{m_appNo, kStagedArray, static_cast<uint16_t>(k)}
                                 : Register{m_appNo, 107, static_cast<uint16_t>(pump * 1000 + base + k)});
        m_request.area = MbhAreaCreate(refs.data(), static_cast<uint32_t>(refs.size() * sizeof(Register)));
    }
    rt.inFlight = static_cast<uint8_t>(slot);
    rt.b[8] = static_cast<uint8_t>(slot);
}

bool CpumpApp::BuildBlockRead(uint32_t pump, uint32_t block)
{
    PumpRecord& p = m_pumps[pump];
    const PumpDescriptor* d = PumpDeviceTables(p.cfg.b[1]);
    if (d == nullptr || block >= d->blockCount)
        return false;
    const PumpBlock& blk = d->blocks[block];
    const uint32_t base = PumpBlockBase(*d, block);
    // The whole answer must fit into the raw buffer, otherwise no request is made.
    if (blk.count == 0 || base + blk.count > kPumpRawWords)
        return false;
    // A loopback goes out with count 1 and marked as a write, because its answer has no place in
    // the raw words.
    const bool loop = blk.function == kMbDiagnostics;
    m_staged.clear();
    FillRequest(pump, SlotOfBlock(pump, block), blk.function, blk.start, loop ? 1 : blk.count, loop, p.cfg.b[5]);
    return true;
}

// Sends a whole block with its current values, whether or not they have changed; BuildWriteFlush
// sends only pending words. False means that no request was made and the caller may try its next
// step.
bool CpumpApp::BuildBlockWrite(uint32_t pump, uint32_t block)
{
    PumpRecord& p = m_pumps[pump];
    const PumpDescriptor* d = PumpDeviceTables(p.cfg.b[1]);
    if (d == nullptr || block >= d->blockCount)
        return false;
    const PumpBlock& blk = d->blocks[block];
    uint8_t function = blk.function;
    // The tables name the read function of a block, so the matching write function is chosen here.
    if (function == kMbReadCoils)
        function = kMbWriteCoils;
    else if (function == kMbReadHolding)
        function = d->pairs ? kMbWriteRegister : kMbWriteRegisters;
    std::vector<uint16_t> words;
    if ((blk.flags & kBlkFixed) != 0) {
        // A fixed block of a type without fixed data sends nothing.
        for (uint32_t k = 0; k < blk.count && k < d->fixedCount && d->fixedData != nullptr; ++k)
            words.push_back(d->fixedData[k]);
    } else {
        // Brings every word of the block up to date from the registers before any is copied out.
        for (const PumpMapEntry& e : p.rt.map) {
            if (e.block != block)
                continue;
            double v = 0.0;
            if (RegisterValue(pump, e.array, e.item, &v))
                EncodeEntry(pump, e, v);
        }
        // The map is sorted by register and not by slot, so the start of the block has to be
        // searched for: the entry of point 0, or else the lowest slot in the block.
        const PumpMapEntry* first = nullptr;
        for (const PumpMapEntry& e : p.rt.map)
            if (e.block == block && e.point == 0 && e.sub == 0 && e.slot != kNoSlot)
                first = &e;
        if (first == nullptr)
            for (const PumpMapEntry& e : p.rt.map)
                if (e.block == block && e.slot != kNoSlot && (first == nullptr || e.slot < first->slot))
                    first = &e;
        if (first != nullptr)
            for (uint32_t k = 0; k < blk.count && first->slot + k < kPumpWriteSlots; ++k) {
                PumpWriteSlot& s = p.rt.wbuf[first->slot + k];
                words.push_back(s.value);
                // Marked as sent, so the next flush does not send the word a second time.
                s.state = 0;
            }
    }
    if (words.empty())
        return false;
    if (function == kMbWriteRegister)
        words.resize(1);
    m_staged = words;
    // Address 0 is the broadcast address of Modbus on a serial line.
    const uint8_t slave = (blk.flags & kBlkSlaveZero) != 0 ? 0 : p.cfg.b[5];
    FillRequest(pump, SlotOfBlock(pump, block), function, blk.start, static_cast<uint16_t>(words.size()), true,
                slave);
    if ((blk.flags & kBlkArmsWriteBlock) != 0)
        p.rt.writeBlockDue = true;
    return true;
}

// Collects one run of pending words with adjoining slots in one block and makes a single request
// of it, reported as slot 1. The search begins where the last flush stopped, so entries early in
// the map cannot hold back later ones.
bool CpumpApp::BuildWriteFlush(uint32_t pump)
{
    PumpRecord& p = m_pumps[pump];
    const PumpDescriptor* d = PumpDeviceTables(p.cfg.b[1]);
    std::vector<PumpMapEntry>& map = p.rt.map;
    if (d == nullptr || map.empty())
        return false;
    const uint32_t n = static_cast<uint32_t>(map.size());
    auto pending = [&](const PumpMapEntry& e) {
        return e.block != kNoBlock && e.block < d->blockCount && e.slot != kNoSlot && p.rt.wbuf[e.slot].state != 0;
    };
    uint32_t at = n;
    for (uint32_t k = 0; k < n; ++k) {
        // Wraps round: with 10 entries and the cursor at 8 the order is 8, 9, 0, 1 and so on.
        const uint32_t i = (p.rt.flushCursor + k) % n;
        if (pending(map[i])) {
            at = i;
            break;
        }
    }
    if (at == n) {
        p.rt.flushCursor = 0;
        return false;
    }
    const PumpMapEntry first = map[at];
    const PumpBlock& blk = d->blocks[first.block];
    uint8_t function = 0;
    if (blk.function == kMbReadCoils)
        function = kMbWriteCoils;
    else if (blk.function == kMbReadHolding)
        function = d->pairs ? kMbWriteRegister : kMbWriteRegisters;
    else
        function = blk.function == kMbWriteRegisters || blk.function == kMbWriteCoils ? blk.function : 0;
    const PumpWriteSlot& s0 = p.rt.wbuf[first.slot];
    // A low byte alone lies one address after the high byte of its word.
    const uint16_t address = static_cast<uint16_t>(s0.address + (s0.state == 5 ? 1 : 0));
    std::vector<uint32_t> taken{first.slot};
    uint32_t j = at + 1;
    const uint32_t most = function == kMbWriteRegister ? 1 : 120;
    // Entries on slots 4, 4, 5 and 7, all pending, send slots 4 and 5; the cursor then stands on
    // the entry of slot 7.
    for (; j < n && map[j].block == first.block && taken.size() < most; ++j) {
        if (map[j].slot == taken.back())
            continue;  // another field of the same word
        if (!pending(map[j]) || map[j].slot != taken.back() + 1)
            break;
        taken.push_back(map[j].slot);
    }
    p.rt.flushCursor = j % n;
    m_staged.clear();
    std::vector<const PumpMapEntry*> momentary;
    for (uint32_t slot : taken) {
        PumpWriteSlot& s = p.rt.wbuf[slot];
        // Of 0x1234, state 4 sends 0x12 and state 5 sends 0x34.
        const uint16_t word = s.state == 4 ? static_cast<uint16_t>(s.value >> 8)
                              : s.state == 5 ? static_cast<uint16_t>(s.value & 0xFF)
                                             : s.value;
        m_staged.push_back(word);
        // A 0 needs no release, which also ends the sequence once the release itself has been
        // sent.
        if (s.state == 2 && s.value != 0) {
            for (const PumpMapEntry& e : map)
                if (e.slot == slot)
                    momentary.push_back(&e);
        }
        s.state = 0;
    }
    // Done after the loop, because the state reset there would wipe out the newly queued release.
    for (const PumpMapEntry* e : momentary)
        EncodeEntry(pump, *e, 0.0);  // the release of a momentary point follows
    if (function == 0)
        return false;  // a block that cannot be written: the words are dropped
    FillRequest(pump, 1, function, address, static_cast<uint16_t>(m_staged.size()), true, p.cfg.b[5]);
    if ((blk.flags & kBlkArmsWriteBlock) != 0)
        p.rt.writeBlockDue = true;
    return true;
}

// Runs once per NextRequest for the pump whose turn it is, so all periods count turns of this pump
// and not time. With four pumps, each has a turn on every fourth call.
void CpumpApp::PumpTurn(uint32_t pump)
{
    PumpRecord& p = m_pumps[pump];
    PumpRuntime& r = p.rt;
    Countdown(r.backgroundDown, r.backgroundDue, p.cfg.b[9]);
    Countdown(r.readDown, r.readsDue, p.cfg.b[6]);
    Countdown(r.writeDown, r.flushDue, p.cfg.b[7]);
    Countdown(r.commandDown, r.commandDue, p.cfg.b[8]);
    // 0 means that no save is waiting, so each start of the countdown queues one save.
    if (r.saveDown > 0 && --r.saveDown == 0)
        m_toSave.push_back(pump);
    if (++r.turns % 60 == 0) {
        // Requests made in the last 60 turns: a count of 250 now and 200 at the previous mark
        // gives 50.
        r.c[30] = r.c[0] - r.reads60;
        r.c[31] = r.c[1] - r.writes60;
        r.reads60 = r.c[0];
        r.writes60 = r.c[1];
    }
    RunControl(pump);
}

// Gives one pump its turn and makes at most one request, trying the steps in a fixed order. A step
// that makes nothing lets the next one try. False means that this pump has nothing to send; the
// next call moves on to the next pump.
bool CpumpApp::NextRequest()
{
    if (m_pumps.empty())
        return false;
    m_cursor = (m_cursor + 1) % PumpCount();
    const uint32_t pump = m_cursor;
    PumpTurn(pump);
    // The control pass released the lock: the pumps may have changed.
    if (IsStopped() || pump >= m_pumps.size())
        return false;
    // Taken only after PumpTurn, since references from before it could point to a pump record that
    // is gone.
    PumpRecord& p = m_pumps[pump];
    PumpRuntime& r = p.rt;
    const PumpDescriptor* d = PumpDeviceTables(p.cfg.b[1]);
    if (d == nullptr)
        return false;
    const bool running = Running(p.cfg);
    const uint8_t mode = p.cfg.b[2];
    auto wrote = [&] {
        ++r.c[1];
        return true;
    };
    auto read = [&] {
        ++r.c[0];
        return true;
    };
    // 1. Initialisation.
    if (r.initPending && running) {
        if (d->initCount == 0) {
            r.initPending = false;
        } else {
            const uint32_t b = d->firstInit + r.initCursor;
            // A masked block is passed over but still moves the cursor, so it cannot hold up the
            // initialisation. One block is tried per turn.
            const bool built = !Masked(pump, SlotOfBlock(pump, b)) && BuildBlockWrite(pump, b);
            if (++r.initCursor >= d->initCount) {
                r.initPending = false;
                r.initCursor = 0;
            }
            if (built)
                return wrote();
        }
    }
    // 2. Write-block.
    if (r.writeBlockDue && d->writeBlock != 0 && running) {
        r.writeBlockDue = false;
        if (!Masked(pump, SlotOfBlock(pump, d->writeBlock)) && BuildBlockWrite(pump, d->writeBlock))
            return wrote();
    }
    // 3. Write flush; 4. priority; 5. the skip counter when 4 was bypassed.
    bool bypassed = false;
    if (r.flushDue) {
        // The flag stays up in mode 0, so the pending words go out once the mode allows it.
        if (mode == 0) {
            bypassed = true;
        } else {
            r.flushDue = false;
            if (BuildWriteFlush(pump)) {
                if (r.skip > 0)
                    --r.skip;
                return wrote();
            }
        }
    }
    if (bypassed) {
        if (r.skip > 0)
            --r.skip;
    } else if (r.skip > 0) {
        --r.skip;
    } else if (running && d->priorityCount > 0) {
        const uint32_t b = d->firstPriority + r.priorityCursor;
        r.priorityCursor = static_cast<uint8_t>((r.priorityCursor + 1) % d->priorityCount);
        if (!Masked(pump, SlotOfBlock(pump, b)) && BuildBlockRead(pump, b)) {
            // Keeps the next turn free of a priority read, so priority reads alternate with the
            // steps below and cannot crowd them out.
            r.skip = 1;
            return read();
        }
    }
    // 6. Test read.
    if (r.b[21] != 0 && mode == 3) {
        const int b = BlockOfSlot(pump, r.b[21]);
        // Cleared before the attempt, so a slot number without a block is not tried again.
        r.b[21] = 0;
        if (b >= 0 && BuildBlockRead(pump, static_cast<uint32_t>(b)))
            return read();
    }
    // 7. Command: the queued words go out at once as the flush.
    if (r.commandDue && mode != 0 && r.b[0] != 0) {
        r.commandDue = false;
        if (!Masked(pump, 0) && SendDeviceCommand(pump) > 0 && BuildWriteFlush(pump))
            return wrote();
    }
    // 8. Reads.
    if (r.readsDue && running && d->readCount > 0) {
        r.readsDue = false;
        // The cursor moves on even when the block is masked or cannot be read, so the other blocks
        // still get their turn.
        const uint32_t b = d->firstRead + r.readCursor;
        r.readCursor = static_cast<uint8_t>((r.readCursor + 1) % d->readCount);
        if (!Masked(pump, SlotOfBlock(pump, b)) && BuildBlockRead(pump, b))
            return read();
    }
    // 9. Background.
    if (r.backgroundDue && d->backgroundCount > 0 && running) {
        r.backgroundDue = false;
        const uint32_t b = d->firstBackground + r.backgroundCursor;
        r.backgroundCursor = static_cast<uint8_t>((r.backgroundCursor + 1) % d->backgroundCount);
        if (!Masked(pump, SlotOfBlock(pump, b))) {
            if ((d->blocks[b].flags & kBlkBackgroundWrite) != 0) {
                if (BuildBlockWrite(pump, b))
                    return wrote();
            } else if (BuildBlockRead(pump, b)) {
                return read();
            }
        }
    }
    return false;
}

// Status 0 is a good answer. Slots from kPumpRequestSlots up are only stored, without counting or
// decoding.
void CpumpApp::OnRequestResult(uint32_t pump, uint8_t status, uint32_t slot)
{
    if (pump >= m_pumps.size())
        return;
    PumpRecord& p = m_pumps[pump];
    PumpRuntime& r = p.rt;
    if (slot >= kPumpRequestSlots) {
        if (slot < std::size(r.status))
            r.status[slot] = status;
        return;
    }
    r.status[slot] = status;
    const PumpDescriptor* d = PumpDeviceTables(p.cfg.b[1]);
    const bool hasInit = d != nullptr && d->initCount > 0;
    const uint32_t now = Now();
    if (status != 0) {
        ++r.failRun;
        // The first five failures in a row keep the communication flag b[9]; the sixth clears it.
        // Code 13 is logged only if the flag was set, so a long outage gives one entry.
        if (r.failRun < kCommFailRun) {
            if (hasInit && (status == 1 || status == 4))
                r.initPending = true;
        } else {
            if (r.b[9] != 0)
                AddLogEntry(pump, 13);
            r.b[9] = 0;
            if (hasInit)
                r.initPending = true;
            // Only the latest results are reset; the failure part above them stays and receives
            // the present status below.
            std::fill(r.status, r.status + kPumpRequestSlots, kNoComm);
        }
        ++r.c[IsWriteSlot(pump, slot) ? 3 : 2];
        ++r.failCount[slot];
        r.failTime[slot] = now;
        // Kept apart from the latest result, so a later good answer does not erase the last
        // failure.
        r.status[kPumpRequestSlots + slot] = status;
        return;
    }
    ++r.goodCount[slot];
    r.goodTime[slot] = now;
    // One good answer ends the run of failures.
    r.failRun = 0;
    r.b[9] = 1;
    // The answer to a write brings no values, so only reads are decoded.
    if (!IsWriteSlot(pump, slot)) {
        const int b = BlockOfSlot(pump, slot);
        if (b >= 0)
            DecodeBlock(pump, static_cast<uint32_t>(b));
    }
}
