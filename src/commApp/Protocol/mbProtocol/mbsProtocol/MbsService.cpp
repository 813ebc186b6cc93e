/*
 * Answers Modbus requests from register maps and cuts RTU frames out of a byte stream.
 * CMbsMapSet::Handle takes the first map whose range holds the start address, opens it, dispatches
 * by function code and map type to a reader or writer, commits register writes and closes the map.
 * Readers and writers turn addresses into value offsets, follow the map's references to app
 * registers, and convert between little-endian values and big-endian frame bytes. CMbsRtuFramer
 * works apart from the maps: Push feeds it one byte at a time, its buffer lasts between calls, and
 * it reports a frame once the CRC matches. Handle works on frames without that CRC.
 */
#include "commApp/Protocol/mbProtocol/mbsProtocol/MbsService.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <strings.h>
#include <vector>

#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/MbFiles.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxFile/qxFile.h"

namespace {

// Codes handed to the annunciate callback when one is set. A read announces itself after the
// broadcast and length checks, a write before its other checks, so refused requests can be
// announced too.
constexpr uint8_t kAnnunciateRead = 126;
constexpr uint8_t kAnnunciateWrite = 127;
// Scratch area of raw values: the widest value a map serves and more.
constexpr uint32_t kScratch = 256;

// Builds the exception reply with the request's address and function, and returns its length so
// that callers can return the result directly.
uint32_t Exception(const uint8_t* f, uint8_t* reply, uint8_t code)
{
    return MbException(reply, f[0], f[1], code);
}

// The types that ReadRegisters and WriteRegisters handle. Bit maps go to ReadBits and WriteBits;
// archive and raw-bit maps are read by ReadRaw.
bool IsRegisterType(uint8_t type)
{
    return type == MrmU16 || type == MrmU32 || type == MrmFloat || type == MrmRaw;
}

// Bytes a written value takes in a frame: raw maps the register's width,
// the others at least 2.
uint32_t WriteValueBytes(const MrmMap& map, uint32_t width)
{
    // A U16 value takes 2 bytes, a float 4, and a raw register of 7 bytes takes 7.
    return map.Type() == MrmRaw ? width : std::max<uint32_t>(width, 2);
}

// The references of count addresses from offset; false when one of them
// leads to no register.
bool References(MrmMap& map, uint32_t offset, uint32_t count, std::vector<Register>& refs)
{
    refs.assign(count, Register{});
    // Stops at the first address without a register and leaves the rest of refs empty, so after
    // false the list must not be used.
    for (uint32_t i = 0; i < count; ++i)
        if (!map.ReadReference(offset + i, &refs[i]))
            return false;
    return true;
}

// Little-endian bytes of the value of a reference, for a read.
void ReadValue(uint8_t type, const Register& r, uint32_t width, uint8_t* out)
{
    // The memcpy calls keep the host's byte order, so the little-endian result relies on a
    // little-endian host. Callers reverse the bytes for the frame.
    switch (type) {
    case MrmU16: {
        const uint16_t v = GetRegU16(&r);
        std::memcpy(out, &v, 2);
        break;
    }
    case MrmU32: {
        const uint32_t v = GetRegU32(&r);
        std::memcpy(out, &v, 4);
        break;
    }
    case MrmFloat: {
        const float v = GetRegFloat(&r);
        std::memcpy(out, &v, 4);
        break;
    }
    default: {
        // The read goes through a zeroed scratch buffer because width was taken from the map's
        // first register: if this one delivers fewer bytes, the rest of out is zero.
        uint8_t scratch[kScratch] = {};
        AppRegisterGet(r.app, r.array, r.index, scratch, kScratch, RegOrigin::Host);
        std::memcpy(out, scratch, width);
        break;
    }
    }
}

// Takes the value little-endian, as ReadValue delivers it. True only when the register's setter
// reports a positive result.
bool WriteValue(uint8_t type, const Register& r, const uint8_t* value, uint32_t width)
{
    switch (type) {
    case MrmU16: {
        uint16_t v = 0;
        std::memcpy(&v, value, 2);
        return SetRegU16(&r, v) > 0;
    }
    case MrmU32: {
        uint32_t v = 0;
        std::memcpy(&v, value, 4);
        return SetRegU32(&r, v) > 0;
    }
    case MrmFloat: {
        float v = 0;
        std::memcpy(&v, value, 4);
        return SetRegFloat(&r, v) > 0;
    }
    default: {
        uint8_t scratch[kScratch] = {};
        std::memcpy(scratch, value, std::min(width, kScratch));
        return AppRegisterSet(r.app, r.array, r.index, scratch, width, RegOrigin::Host) > 0;
    }
    }
}

// The RegisterRun code of a map type's values (RegConvert), 0 for none.
int RunCode(uint8_t type)
{
    return type == MrmU16 ? 4 : type == MrmU32 ? 6 : type == MrmFloat ? 7 : 0;
}

// Values of one array read at once for a run of the map: a host's range
// read takes the app's lock once instead of several times a register. Apps
// that do not serve an array this way are read register by register, as
// before.
class RunCache {
public:
    // The value of ref as the map type into out; false when no run holds it.
    bool Read(uint8_t type, CqxBaseApp* app, const Register& ref, uint32_t wanted, uint8_t* out)
    {
        if (!Take(type, app, ref, wanted))
            return false;
        // The app may hold the array in another type than the map serves; m_type is what
        // RegisterRun reported, and the conversion goes from there.
        return ConvertRawAs(m_type, At(ref), m_size, RunCode(type), out) > 0;
    }
    // How many values from ref on (at most count, all of one run of the
    // map) the run holds whose bytes are the map type's value unchanged;
    // they are at At(ref), Size() bytes apart.
    uint32_t Plain(uint8_t type, CqxBaseApp* app, const Register& ref, uint32_t count)
    {
        if (!Take(type, app, ref, count) || !RawCopiesAs(m_type, m_size, RunCode(type)))
            return 0;
        // Only the part of the run from ref on counts: with a run of 20 values starting at index
        // 100 and ref at 105, 15 are left, so a count of 30 yields 15. The caller comes back for
        // the rest, which makes Take fill a new run.
        return std::min(count, m_count - static_cast<uint32_t>(ref.index - m_first));
    }
    // Valid only after Read or Plain succeeded for this ref, since the index is not checked here.
    const uint8_t* At(const Register& ref) const { return &m_values[static_cast<uint32_t>(ref.index - m_first) * m_size]; }
    uint32_t Size() const { return m_size; }

private:
    static constexpr uint32_t kRunBytes = 1024;

    // True when the run holds ref, read now when it did not.
    bool Take(uint8_t type, CqxBaseApp* app, const Register& ref, uint32_t wanted)
    {
        // Raw, bit and archive types have no run code, so they take the register-by-register path.
        if (RunCode(type) == 0 || app == nullptr)
            return false;
        if (Holds(ref))
            return true;
        // Remembers a refusal, so a range over an array that cannot be read in runs asks the app
        // once and not again for each register. Only the latest app and array are remembered.
        if (m_refused && m_app == ref.app && m_array == ref.array)
            return false;
        Fill(app, ref, wanted);
        return Holds(ref);
    }

    // The index is compared with m_first before the subtraction; otherwise a smaller index would
    // turn into a huge offset.
    bool Holds(const Register& ref) const
    {
        return m_count != 0 && m_app == ref.app && m_array == ref.array && ref.index >= m_first &&
               static_cast<uint32_t>(ref.index - m_first) < m_count;
    }

    void Fill(CqxBaseApp* app, const Register& ref, uint32_t wanted)
    {
        // The key is stored even when the app refuses, because Take compares it with the next
        // reference to skip a second attempt.
        m_app = ref.app;
        m_array = ref.array;
        m_first = ref.index;
        // RegisterRun takes a 16-bit count, so a larger wish is capped instead of wrapping to a
        // small one.
        const uint16_t count = static_cast<uint16_t>(std::min<uint32_t>(wanted, 0xFFFF));
        const int n = app->RegisterRun(ref.array, ref.index, count, &m_type, &m_size, m_values, kRunBytes);
        m_count = n > 0 ? static_cast<uint32_t>(n) : 0;
        m_refused = n <= 0;
    }

    uint8_t m_app = 0;
    uint8_t m_array = 0;
    uint16_t m_first = 0;
    uint32_t m_count = 0;
    int m_type = 0;
    uint32_t m_size = 0;
    bool m_refused = false;
    // Not initialised: only the first m_count * m_size bytes mean anything, and Holds guards
    // access to them.
    uint8_t m_values[kRunBytes];
};

// Big-endian bytes of n plain values (Plain) of 2 or 4 bytes, the words of
// 4-byte ones swapped in the swapped formats.
void PutPlain(const uint8_t* raw, uint32_t rawSize, uint32_t n, uint32_t valueBytes, bool wordSwap, uint8_t* out)
{
    for (uint32_t k = 0; k < n; ++k, raw += rawSize, out += valueBytes) {
        if (valueBytes == 2) {
            uint16_t v = 0;
            std::memcpy(&v, raw, 2);
            out[0] = static_cast<uint8_t>(v >> 8);
            out[1] = static_cast<uint8_t>(v);
        } else {
            // The value 0x11223344 goes out as 11 22 33 44, or as 33 44 11 22 when the words are
            // swapped.
            uint32_t v = 0;
            std::memcpy(&v, raw, 4);
            if (wordSwap)
                v = (v << 16) | (v >> 16);
            out[0] = static_cast<uint8_t>(v >> 24);
            out[1] = static_cast<uint8_t>(v >> 16);
            out[2] = static_cast<uint8_t>(v >> 8);
            out[3] = static_cast<uint8_t>(v);
        }
    }
}

}  // namespace

// ---- Maps ------------------------------------------------------------------------------

void CMbsMapSet::Clear()
{
    m_maps.clear();
}

// The order of adding counts: where ranges overlap, FindMap returns the map added first. A null
// map is ignored.
void CMbsMapSet::Add(std::unique_ptr<MrmMap> map)
{
    if (map)
        m_maps.push_back(std::move(map));
}

uint32_t CMbsMapSet::Load(const std::string& folder, uint8_t appNo)
{
    // Loading replaces the whole set, maps given through Add included. Files that fail to load are
    // skipped, and the result counts only the maps held.
    Clear();
    for (const std::string& n : MbListFolder(folder, ".MRM")) {
        auto map = std::make_unique<MrmMap>();
        if (map->Load(folder, n, appNo))
            m_maps.push_back(std::move(map));
    }
    return Count();
}

// The wire address of the map's first value: a start of 4001 becomes 4000 in a one-based format.
// The result is signed and wide, so a one-based start of 0 gives -1 instead of wrapping.
int64_t CMbsMapSet::Base(const MrmMap& map, uint8_t format)
{
    return static_cast<int64_t>(map.Header().start) - (MbOneBased(format) ? 1 : 0);
}

// Bytes of one value. For raw, archive and raw-bit maps the register behind the first reference
// decides for the whole map; 0 means that reference leads nowhere.
uint32_t CMbsMapSet::Width(MrmMap& map)
{
    switch (map.Type()) {
    case MrmU16:
    case MrmBit: return 2;
    case MrmU32:
    case MrmFloat: return 4;
    case MrmRaw:
    case MrmArchive:
    case MrmRawBits: {
        Register r{};
        if (!map.ReadReference(0, &r))
            return 0;
        return static_cast<uint32_t>(AppRegisterGetSize(r.app, r.array, r.index));
    }
    default: return 2;
    }
}

// With open set, a map that is returned has been opened and the caller must close it. If the first
// match cannot be opened the search ends with null; later maps are not tried.
MrmMap* CMbsMapSet::FindMap(uint16_t start, uint8_t format, bool open)
{
    for (auto& m : m_maps) {
        const int64_t base = Base(*m, format);
        if (start < base)
            continue;
        const auto offset = static_cast<uint32_t>(start - base);
        const uint32_t count = m->Header().count;
        // In a 16-bit format a value wider than 2 bytes spans two addresses, so a map of 10 floats
        // holds offsets 0 to 19. In the other formats each value has one address.
        const bool holds = MbIs16Bit(format) && m->Usable() && Width(*m) > 2 ? offset / 2 < count : offset < count;
        if (!holds)
            continue;
        if (open && !m->Open())
            return nullptr;
        return m.get();
    }
    return nullptr;
}

uint32_t CMbsMapSet::WriteValueBytesAt(uint16_t start, uint8_t format)
{
    // The map is looked up without opening it, so there is nothing to close. An address no usable
    // map holds counts as 2 bytes wide.
    MrmMap* map = FindMap(start, format, false);
    if (map == nullptr || !map->Usable())
        return 2;
    // A write to a bit map (an event acknowledge too) is a coil's word,
    // whatever its read answers (WriteBits).
    if (map->Type() == MrmRawBits)
        return 2;
    return WriteValueBytes(*map, Width(*map));
}

// Turns wire addresses into value positions. With base 100, a float map and a 16-bit format, start
// 104 and quantity 6 become offset 2 and quantity 3 with width 4. The divisions round down, so
// WriteRegisters has to refuse odd quantities itself.
bool CMbsMapSet::AdjustRange(MrmMap& map, uint16_t start, uint32_t quantity, uint8_t format, Range* out)
{
    const int64_t base = Base(map, format);
    if (start < base)
        return false;
    uint32_t offset = static_cast<uint32_t>(start - base);
    const uint32_t width = Width(map);
    if (width == 4 && map.Type() != MrmRaw && MbIs16Bit(format)) {
        offset /= 2;
        quantity /= 2;
    }
    // Added in 64 bits so that the sum cannot wrap and pass the check.
    if (static_cast<uint64_t>(offset) + quantity > map.Header().count)
        return false;
    *out = Range{offset, quantity, width};
    return true;
}

// ---- Requests ----------------------------------------------------------------------------

uint32_t CMbsMapSet::Handle(const uint8_t* f, uint32_t len, uint8_t format, uint8_t* reply, uint16_t* archiveQuantity)
{
    // A result of 0 means there is nothing to send. The start address occupies f[2] and f[3],
    // hence the minimum length; the branches below check the length for the bytes they use beyond
    // that.
    if (f == nullptr || reply == nullptr || len <= 3)
        return 0;
    const uint8_t fn = f[1];
    // The map is open from here on, so the branches set n instead of returning and thereby all
    // reach the Close at the end.
    MrmMap* map = FindMap(MbGet16(f + 2), format, true);
    if (map == nullptr)
        return Exception(f, reply, kMbExIllegalAddress);
    uint32_t n = 0;
    const uint8_t type = map->Type();
    // The range test works because the four read functions have consecutive codes, 1 to 4. A
    // broadcast read gets no answer, as several devices would reply at once.
    if (fn >= kMbReadCoils && fn <= kMbReadInputRegisters) {
        if (f[0] == kMbBroadcast) {
            n = 0;
        } else if (len != 6) {
            n = Exception(f, reply, kMbExIllegalAddress);
        } else {
            if (annunciate)
                annunciate(kAnnunciateRead);
            if (!map->Usable())
                n = Exception(f, reply, kMbExIllegalAddress);
            else if (IsRegisterType(type))
                n = ReadRegisters(*map, f, format, reply);
            else if (type == MrmBit)
                n = ReadBits(*map, f, format, reply);
            else if (type == MrmArchive || type == MrmRawBits) {
                // Tells the caller the quantity field of an archive read, which ReadRaw itself
                // does not look at. For other requests the caller's variable stays untouched.
                if (type == MrmArchive && archiveQuantity != nullptr)
                    *archiveQuantity = MbGet16(f + 4);
                n = ReadRaw(*map, f, format, reply);
            } else
                n = Exception(f, reply, kMbExIllegalAddress);
        }
    } else if (fn == kMbWriteCoil || fn == kMbWriteRegister || fn == kMbWriteCoils || fn == kMbWriteRegisters) {
        if (annunciate)
            annunciate(kAnnunciateWrite);
        if (!map->Usable())
            n = Exception(f, reply, kMbExIllegalAddress);
        else if (!StorageTakesWrites())
            n = Exception(f, reply, kMbExDeviceFailure);  // nothing changed: the change could not be kept
        else if (IsRegisterType(type))
            n = WriteRegisters(*map, f, len, format, reply);
        else if (type == MrmBit || type == MrmRawBits)
            n = WriteBits(*map, f, len, format, reply);
        else
            n = Exception(f, reply, kMbExIllegalAddress);
        // A write is answered as done only once its changes are stored.
        if (!CommitRegisterWrites() && n > 1 && (reply[1] & kMbExceptionBit) == 0)
            n = Exception(f, reply, kMbExDeviceFailure);
    } else {
        n = Exception(f, reply, kMbExIllegalFunction);
    }
    map->Close();
    return n;
}

// Answers a range by two routes: values whose bytes need no conversion are copied a run at a time,
// the others are converted one by one, falling back to single register reads when no run holds
// them. An address without an existing register answers zero and does not fail the request.
uint32_t CMbsMapSet::ReadRegisters(MrmMap& map, const uint8_t* f, uint8_t format, uint8_t* reply)
{
    const uint16_t quantity = MbGet16(f + 4);
    Range r{};
    if (quantity == 0 || !AdjustRange(map, MbGet16(f + 2), quantity, format, &r))
        return Exception(f, reply, kMbExIllegalValue);
    if (r.width == 0 || r.width > kMbsRawWidthMax)
        return Exception(f, reply, kMbExIllegalValue);
    const uint32_t valueBytes = std::max<uint32_t>(r.width, 2);
    // The reply's byte count is a single byte: 63 four-byte values make 252 bytes and pass, 64
    // make 256 and are refused.
    if (static_cast<uint64_t>(r.quantity) * valueBytes > 255)
        return Exception(f, reply, kMbExIllegalValue);
    // Floats stay on the value-by-value route, where the modulo formats re-encode them.
    const uint8_t type = map.Type();
    // Plain values of the map's own width are copied a run at a time.
    const bool copies = (type == MrmU16 && valueBytes == 2) || (type == MrmU32 && valueBytes == 4);
    // The three header bytes are filled in last, when the number of data bytes is known.
    uint8_t* out = reply + 3;
    // The app of the references stays pinned across the range, so each of
    // the reads below only looks it up.
    std::optional<PinnedApp> pinned;
    uint8_t pinnedSlot = 0;
    RunCache run;
    for (uint32_t i = 0; i < r.quantity;) {
        uint8_t value[kScratch];
        std::memset(value, 0, valueBytes);
        Register ref{};
        if (map.StoredReference(r.offset + i, &ref)) {
            // Pins again only when the reference belongs to another app than the previous one.
            if (!pinned || pinnedSlot != ref.app) {
                pinned.reset();
                pinned.emplace(ref.app);
                pinnedSlot = ref.app;
            }
            // The span ends where the map's run or the request ends, whichever comes first, so no
            // value outside the request is copied.
            const uint32_t span = std::min(map.RunFrom(r.offset + i), r.quantity - i);
            const uint32_t plain = copies ? run.Plain(type, pinned->get(), ref, span) : 0;
            if (plain != 0) {
                PutPlain(run.At(ref), run.Size(), plain, valueBytes, MbWordSwap(format), out);
                out += plain * valueBytes;
                i += plain;
                continue;
            }
            if (!run.Read(type, pinned->get(), ref, span, value) && MrmMap::ReferenceExists(ref))
                ReadValue(type, ref, r.width, value);
        }
        if (r.width == 4 && (type == MrmU32 || type == MrmFloat)) {
            uint32_t v = 0;
            std::memcpy(&v, value, 4);
            // The modulo encoding comes before the word swap because it works on the value, while
            // the swap only concerns the order on the wire. WriteRegisters undoes both in the
            // opposite order.
            if (type == MrmFloat && MbModulo(format)) {
                float fv = 0;
                std::memcpy(&fv, value, 4);
                v = MbModEncode(fv);
            }
            if (MbWordSwap(format))
                v = (v << 16) | (v >> 16);
            std::memcpy(value, &v, 4);
        }
        // Reversal makes the value big-endian. A one-byte register holding 0x5A goes out as 00 5A,
        // since value was zeroed up to valueBytes.
        for (uint32_t k = 0; k < valueBytes; ++k)
            out[k] = value[valueBytes - 1 - k];
        out += valueBytes;
        ++i;
    }
    const uint32_t data = static_cast<uint32_t>(out - (reply + 3));
    reply[0] = f[0];
    reply[1] = f[1];
    reply[2] = static_cast<uint8_t>(data);
    return 3 + data;
}

// Checks length, range and every reference first, then converts and writes value by value. The
// reply echoes the request, whole for a single write and its first six bytes for a multiple one.
uint32_t CMbsMapSet::WriteRegisters(MrmMap& map, const uint8_t* f, uint32_t len, uint8_t format, uint8_t* reply)
{
    const uint8_t fn = f[1];
    const uint8_t type = map.Type();
    const uint32_t width = Width(map);
    if (width == 0 || width > kMbsRawWidthMax)
        return Exception(f, reply, kMbExIllegalValue);
    // True when two Modbus registers carry one 32-bit value; the quantity in the request then
    // counts registers, not values.
    const bool halved = width == 4 && type != MrmRaw && MbIs16Bit(format);
    const uint32_t valueBytes = WriteValueBytes(map, width);
    const uint16_t start = MbGet16(f + 2);
    const uint8_t* data = nullptr;
    Range r{};
    uint32_t replyLen = 0;
    if (fn == kMbWriteRegister) {
        // Four bytes of address, function and start precede the value, so a U16 write has 6 bytes
        // and a U32 or float write 8.
        if (len != valueBytes + 4)
            return Exception(f, reply, kMbExIllegalAddress);
        // One whole value, also when two Modbus registers carry it.
        if (!AdjustRange(map, start, halved ? 2 : 1, format, &r))
            return Exception(f, reply, kMbExIllegalValue);
        data = f + 4;
        replyLen = len;
    } else if (fn == kMbWriteRegisters) {
        if (len < 7)
            return Exception(f, reply, kMbExIllegalAddress);
        const uint32_t quantity = MbGet16(f + 4);
        const uint32_t byteCount = f[6];
        // Three floats are 12 bytes either way: quantity 6 times 2 in a 16-bit format, quantity 3
        // times 4 in the others.
        const uint32_t expected = halved ? quantity * 2 : quantity * valueBytes;
        if (byteCount != expected || len != byteCount + 7)
            return Exception(f, reply, kMbExIllegalAddress);
        // Two registers make one value here: an odd quantity would leave
        // half a value unwritten while the answer echoes the whole count.
        if (quantity == 0 || (halved && (quantity & 1) != 0) || !AdjustRange(map, start, quantity, format, &r))
            return Exception(f, reply, kMbExIllegalValue);
        data = f + 7;
        replyLen = 6;
    } else {
        return Exception(f, reply, kMbExIllegalAddress);
    }
    // Every address must lead to a register before any is written: a
    // request refused for one of them writes none.
    std::vector<Register> refs;
    if (!References(map, r.offset, r.quantity, refs))
        return Exception(f, reply, kMbExIllegalAddress);
    const uint32_t bytesPerValue = halved ? 4 : valueBytes;
    for (uint32_t i = 0; i < r.quantity; ++i) {
        uint8_t value[kScratch] = {};
        for (uint32_t k = 0; k < bytesPerValue; ++k)
            value[k] = data[i * bytesPerValue + bytesPerValue - 1 - k];
        if (width == 4 && (type == MrmU32 || type == MrmFloat)) {
            uint32_t v = 0;
            std::memcpy(&v, value, 4);
            // The swap is undone before the modulo decoding, which needs the words in their normal
            // order.
            if (MbWordSwap(format))
                v = (v << 16) | (v >> 16);
            if (type == MrmFloat && MbModulo(format)) {
                const float fv = MbModDecode(v);
                std::memcpy(&v, &fv, 4);
            }
            std::memcpy(value, &v, 4);
        }
        // A register can still refuse its value here. The loop then ends with an exception, and
        // the values already written stay.
        if (!WriteValue(type, refs[i], value, width))
            return Exception(f, reply, kMbExIllegalAddress);
    }
    std::memcpy(reply, f, replyLen);
    return replyLen;
}

uint32_t CMbsMapSet::ReadBits(MrmMap& map, const uint8_t* f, uint8_t format, uint8_t* reply)
{
    const uint16_t quantity = MbGet16(f + 4);
    Range r{};
    if (quantity == 0 || !AdjustRange(map, MbGet16(f + 2), quantity, format, &r))
        return Exception(f, reply, kMbExIllegalValue);
    // Rounded up to whole bytes: 10 bits take 2 bytes, the ninth sitting in bit 0 of the second.
    const uint32_t bytes = (r.quantity + 7) / 8;
    if (bytes > 254)
        return Exception(f, reply, kMbExIllegalValue);
    // The loop only sets bits, so the bytes must start at zero.
    std::memset(reply + 3, 0, bytes);
    for (uint32_t i = 0; i < r.quantity; ++i) {
        Register ref{};
        // Unlike in ReadRegisters, one address without a register refuses the whole read.
        if (!map.ReadReference(r.offset + i, &ref))
            return Exception(f, reply, kMbExIllegalValue);
        if (GetRegU8(&ref) != 0)
            reply[3 + i / 8] = static_cast<uint8_t>(reply[3 + i / 8] | (1u << (i % 8)));
    }
    reply[0] = f[0];
    reply[1] = f[1];
    reply[2] = static_cast<uint8_t>(bytes);
    return 3 + bytes;
}

uint32_t CMbsMapSet::WriteBits(MrmMap& map, const uint8_t* f, uint32_t len, uint8_t format, uint8_t* reply)
{
    const int64_t base = Base(map, format);
    // Cannot go negative: FindMap matched this map only because the start is not below its base.
    const auto offset = static_cast<uint32_t>(MbGet16(f + 2) - base);
    const uint8_t fn = f[1];
    if (fn == kMbWriteCoils) {
        if (len < 7)
            return Exception(f, reply, kMbExIllegalValue);
        const uint32_t quantity = MbGet16(f + 4);
        const uint32_t byteCount = f[6];
        if (quantity < 1 || quantity > kMbMaxWriteCoils || byteCount != (quantity + 7) / 8 || len != 7 + byteCount)
            return Exception(f, reply, kMbExIllegalValue);
        // The whole range first, and every address leading to a register,
        // so a request refused for one of them writes nothing.
        std::vector<Register> refs;
        if (static_cast<uint64_t>(offset) + quantity > map.Header().count || !References(map, offset, quantity, refs))
            return Exception(f, reply, kMbExIllegalAddress);
        for (uint32_t i = 0; i < quantity; ++i) {
            // Bits are packed lowest first: coil 9 of the request (i = 8) is bit 0 of f[8].
            const uint8_t bit = static_cast<uint8_t>((f[7 + i / 8] >> (i % 8)) & 1);
            if (SetRegU8(&refs[i], bit) <= 0)
                return Exception(f, reply, kMbExIllegalAddress);
        }
        std::memcpy(reply, f, 6);
        return 6;
    }
    if (fn == kMbWriteCoil || fn == kMbWriteRegister) {
        if (len != 6)
            return Exception(f, reply, kMbExIllegalAddress);
        Register ref{};
        // Only the high byte of the value decides: 0xFF00 sets the bit, 0x0000 clears it.
        if (!map.ReadReference(offset, &ref) || SetRegU8(&ref, static_cast<uint8_t>(f[4] != 0 ? 1 : 0)) <= 0)
            return Exception(f, reply, kMbExIllegalAddress);
        std::memcpy(reply, f, 6);
        return 6;
    }
    return Exception(f, reply, kMbExIllegalAddress);
}

// Answers exactly one value, whatever quantity was asked for, with its bytes reversed to
// big-endian.
uint32_t CMbsMapSet::ReadRaw(MrmMap& map, const uint8_t* f, uint8_t format, uint8_t* reply)
{
    const int64_t base = Base(map, format);
    const auto offset = static_cast<uint32_t>(MbGet16(f + 2) - base);
    reply[0] = f[0];
    reply[1] = f[1];
    reply[2] = 0;
    Register ref{};
    // No register behind the address is not an error here: the reply has a byte count of 0 and is
    // 3 bytes long.
    if (!map.ReadReference(offset, &ref))
        return 3;
    // The bytes the read answered: a value whose size changes between a
    // size query and the read (an event batch) is sent as it was read.
    uint8_t value[kScratch] = {};
    const int got = AppRegisterGet(ref.app, ref.array, ref.index, value, kScratch, RegOrigin::Host);
    if (got <= 0 || static_cast<uint32_t>(got) > kMbsRawWidthMax)
        return Exception(f, reply, kMbExIllegalValue);
    // A one-byte value is padded to two; the zeroed buffer supplies the leading 00.
    const uint32_t n = std::max<uint32_t>(static_cast<uint32_t>(got), 2);
    for (uint32_t k = 0; k < n; ++k)
        reply[3 + k] = value[n - 1 - k];
    reply[2] = static_cast<uint8_t>(n);
    return 3 + n;
}

bool CMbsMapSet::ValueAsFloat(uint16_t address, uint8_t format, float* out)
{
    *out = 0;
    MrmMap* map = FindMap(address, format, true);
    if (map == nullptr)
        return false;
    bool ok = false;
    const uint8_t type = map->Type();
    Range r{};
    // A 32-bit value in a 16-bit format spans two addresses.
    const uint32_t quantity = MbIs16Bit(format) && Width(*map) == 4 ? 2 : 1;
    // The comparison leans on the order of the type constants: types placed after MrmBit are not
    // offered as a float. The output stays 0 whenever the result is false.
    if (map->Usable() && type <= MrmBit && AdjustRange(*map, address, quantity, format, &r)) {
        Register ref{};
        if (map->ReadReference(r.offset, &ref)) {
            *out = type == MrmBit ? (GetRegU8(&ref) != 0 ? 1.0f : 0.0f) : GetRegFloat(&ref);
            ok = true;
        }
    }
    map->Close();
    return ok;
}

// ---- RTU framing ------------------------------------------------------------------------

uint32_t CMbsRtuFramer::FrameLength(const uint8_t* buf, uint8_t format, const WidthAt& widthAt)
{
    // Gives the full length with CRC, or 0 when the function is unknown or the byte count
    // contradicts the quantity. Scan calls it with at least 8 bytes buffered, so buf[6] is there
    // to read.
    const uint8_t fn = buf[1];
    const uint16_t start = MbGet16(buf + 2);
    switch (fn) {
    case kMbReadCoils:
    case kMbReadInputs:
    case kMbReadHolding:
    case kMbReadInputRegisters:
    case kMbWriteCoil:
        return 8;
    case kMbWriteRegister:
        // Four header bytes and two of CRC surround the value: a 4-byte value makes a frame of 10.
        // Without a width callback the value counts as 2 bytes.
        return MbIs16Bit(format) ? 8 : 6 + (widthAt ? widthAt(start) : 2);
    case kMbWriteCoils: {
        const uint32_t quantity = MbGet16(buf + 4);
        // Nine is the seven bytes before the data plus the CRC: 10 coils need 2 data bytes, 11 in
        // all.
        return buf[6] == (quantity + 7) / 8 ? 9u + buf[6] : 0;
    }
    case kMbWriteRegisters: {
        const uint32_t quantity = MbGet16(buf + 4);
        // In the formats that are not 16-bit the width depends on the map: three 4-byte values
        // give a byte count of 12 and a frame of 21 bytes.
        const uint32_t width = MbIs16Bit(format) ? 2 : (widthAt ? widthAt(start) : 2);
        return buf[6] == width * quantity ? 9u + buf[6] : 0;
    }
    default:
        return 0;
    }
}

void CMbsRtuFramer::Resync(uint8_t slave)
{
    if (m_len == 0)
        return;
    // Starts at 1 so that at least the first byte goes; keeping it would make Scan reject the same
    // bytes forever. The buffer then begins at the next byte that could be an address, or is
    // empty.
    uint32_t drop = 1;
    while (drop < m_len && m_buf[drop] != kMbBroadcast && m_buf[drop] != slave)
        ++drop;
    std::memmove(m_buf, m_buf + drop, m_len - drop);
    m_len -= drop;
}

// Looks for a complete frame at the start of the buffer. Each continue has dropped at least one
// byte, so the loop ends. A result of 0 means more bytes are needed.
uint32_t CMbsRtuFramer::Scan(uint8_t slave, uint8_t format, const WidthAt& widthAt)
{
    for (;;) {
        if (m_len == 0)
            return 0;
        if (m_buf[0] != kMbBroadcast && m_buf[0] != slave) {
            std::memmove(m_buf, m_buf + 1, m_len - 1);
            --m_len;
            continue;
        }
        if (m_len < 8)
            return 0;
        const uint32_t need = FrameLength(m_buf, format, widthAt);
        if (need == 0 || need > sizeof m_buf) {
            Resync(slave);
            continue;
        }
        if (m_len < need) {
            if (m_len >= sizeof m_buf) {
                Resync(slave);
                continue;
            }
            return 0;
        }
        // The frame stays at the start of m_buf for the caller, and m_done notes how much to
        // remove later. The returned length leaves out the two CRC bytes.
        if (MbRtuCrcOk(m_buf, need)) {
            m_done = need;
            return need - 2;
        }
        Resync(slave);
    }
}

// Adds one byte and returns the length of a finished frame, else 0. The frame reported last is
// removed only here, so its bytes must be used before the next call; bytes behind it move to the
// front.
uint32_t CMbsRtuFramer::Push(uint8_t byte, uint8_t slave, uint8_t format, const WidthAt& widthAt)
{
    if (m_done != 0 && m_done <= m_len) {
        std::memmove(m_buf, m_buf + m_done, m_len - m_done);
        m_len -= m_done;
    }
    m_done = 0;
    // A full buffer gives up its oldest bytes first, so the append below has room.
    if (m_len >= sizeof m_buf)
        Resync(slave);
    m_buf[m_len++] = byte;
    return Scan(slave, format, widthAt);
}
