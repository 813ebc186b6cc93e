/*
 * Converts raw register bytes to and from typed, double-buffered entries kept in one hash map per
 * value type. An access by address looks up the array's type, and Visit hands the matching map and
 * its codec to a generic lambda, so the type switch is written once for reading, writing,
 * receiving and removing. Received values wait in the hidden buffer until CommitPending works off
 * the caller's list; client writes and Force fill both buffers at once. That list holds plain
 * addresses of map entries, so an entry must leave it before it is erased.
 */
#include "commApp/remoteDtuIfcApp/RegValueCache.h"

namespace {

// Raw register bytes <-> the value type of a cache. The 16-bit types are
// held in 32-bit entries; texts are cut to 64 characters.
template <typename T, typename Wire>
struct NumberCodec {
    // The width is that of the wire type, not of the entry: a long may take 8 bytes in memory
    // while 4 are served.
    static constexpr uint32_t kWidth = sizeof(Wire);
    static T Decode(const void* raw) { return static_cast<T>(ValueAt<Wire>(raw)); }
    static void Encode(const T& v, uint8_t* out)
    {
        // The store fills its entries through Decode, so this narrowing loses nothing: raw 0xFFFE
        // is held as the int -2 and goes out as 0xFFFE again.
        const Wire w = static_cast<Wire>(v);
        std::memcpy(out, &w, sizeof w);
    }
};
struct TextCodec {
    static constexpr uint32_t kWidth = kRegValueMax;
    static std::string Decode(const void* raw)
    {
        const char* p = static_cast<const char*>(raw);
        // strnlen bounds the scan, so a raw text without a terminator ends after kRegTextMax
        // characters.
        return std::string(p, strnlen(p, kRegTextMax));
    }
    static void Encode(const std::string& v, uint8_t* out)
    {
        // The zero fill supplies the terminator and keeps stale bytes out of the tail, because the
        // copy below stops at the text's length.
        std::memset(out, 0, kWidth);
        std::memcpy(out, v.data(), v.size() < kRegTextMax ? v.size() : kRegTextMax);
    }
};
template <typename T>
struct PlainCodec {
    static constexpr uint32_t kWidth = sizeof(T);
    static T Decode(const void* raw) { return ValueAt<T>(raw); }
    static void Encode(const T& v, uint8_t* out) { std::memcpy(out, &v, sizeof v); }
};

// Starting bucket counts. The maps may grow past them: a rehash leaves the entries of an
// unordered_map where they are, which the pointers on a pending list depend on.
constexpr size_t kHint = 43;
constexpr size_t kSmallHint = 13;

}  // namespace

// These widths repeat the kWidth of the codec that Visit picks for the same type, so a change in
// one switch belongs in the other too.
uint32_t CacheServedWidth(int regType)
{
    switch (regType) {
    case RegTypeBOOL:
    case RegTypeUCHAR:
    case RegTypeSCHAR:
        return 1;
    case RegTypeSINT:
    case RegTypeUINT:
        return 2;
    case RegTypeSLONG:
    case RegTypeULONG:
    case RegTypeFLOAT:
    case RegTypeREGISTER:
        return 4;
    case RegTypeSTRING:
        return kRegValueMax;
    case RegTypeAISTRUCT:
        return sizeof(AIStruct);
    case RegTypeDOUBLE:
        return 8;
    default:
        return 0;
    }
}

RemoteValueStore::RemoteValueStore()
    : u8_(kHint), s8_(kHint), s16_(kHint), u16_(kHint), s32_(kHint), u32_(kHint), f32_(kHint), f64_(kHint),
      text_(kSmallHint), ai_(kSmallHint), reg_(kHint)
{
    nativeTypes_.fill(RegTypeInvalid);
    virtualTypes_.fill(RegTypeInvalid);
}

// The low four bits select the slot: local arrays 0x1B and 0x2B both use slot 11. Entries made
// under a former type stay in their old map, out of reach through this array.
void RemoteValueStore::SetType(uint8_t virtualArray, int regType)
{
    nativeTypes_[virtualArray & 15] = regType;
    virtualTypes_[virtualArray & 15] = regType;
}

// The codec argument is an empty object; its type carries the width and both conversions. The
// branches pass different map types, so fn has to be generic and return int. A type without a case
// answers 0, which callers pass on as nothing served.
template <typename Fn>
int RemoteValueStore::Visit(int regType, Fn&& fn)
{
    switch (regType) {
    case RegTypeBOOL:
    case RegTypeUCHAR:
        return fn(u8_, PlainCodec<unsigned char>{});
    case RegTypeSCHAR:
        return fn(s8_, PlainCodec<char>{});
    case RegTypeSINT:
        return fn(s16_, NumberCodec<int, int16_t>{});
    case RegTypeUINT:
        return fn(u16_, NumberCodec<unsigned int, uint16_t>{});
    case RegTypeSLONG:
        return fn(s32_, NumberCodec<long, int32_t>{});
    case RegTypeULONG:
        return fn(u32_, NumberCodec<unsigned long, uint32_t>{});
    case RegTypeFLOAT:
        return fn(f32_, PlainCodec<float>{});
    case RegTypeDOUBLE:
        return fn(f64_, PlainCodec<double>{});
    case RegTypeSTRING:
        return fn(text_, TextCodec{});
    case RegTypeAISTRUCT:
        return fn(ai_, PlainCodec<AIStruct>{});
    case RegTypeREGISTER:
        return fn(reg_, PlainCodec<Register>{});
    default:
        return 0;
    }
}

int RemoteValueStore::Read(uint8_t array, uint16_t index, void* out, uint32_t capacity)
{
    if (!out)
        return 0;
    return Visit(TypeOf(array), [&](auto& map, auto codec) -> int {
        using C = decltype(codec);
        auto& entry = map[index];  // a first read makes the entry, still without a value
        // A buffer that is too small gets nothing rather than a cut value.
        if (entry.invalid || capacity < C::kWidth)
            return 0;
        uint8_t bytes[kRegValueMax + 8];
        C::Encode(entry.Current(), bytes);
        std::memcpy(out, bytes, C::kWidth);
        return static_cast<int>(C::kWidth);
    });
}

int RemoteValueStore::ClientWrite(uint8_t array, uint16_t index, const void* value)
{
    if (!value)
        return 0;
    return Visit(TypeOf(array), [&](auto& map, auto codec) -> int {
        using C = decltype(codec);
        auto it = map.find(index);
        // find instead of operator[] keeps a client from creating entries. An accepted write lands
        // in both buffers, so the client reads its own value back before any commit.
        if (it == map.end() || !it->second.ClientWrite(C::Decode(value)))
            return 0;
        return static_cast<int>(C::kWidth);
    });
}

int RemoteValueStore::Receive(uint8_t array, uint16_t index, const void* value, bool steady,
                              std::vector<ValueHolder*>* pending)
{
    if (!value)
        return 0;
    return Visit(TypeOf(array), [&](auto& map, auto codec) -> int {
        using C = decltype(codec);
        auto& entry = map[index];
        // In the steady state even an unchanged value is listed. With 5 visible, receiving 7 and
        // then 5 in one cycle lists the entry twice; the second call takes dirty back to 0, so
        // neither Commit flips the buffers and 5 stays.
        if (entry.Receive(C::Decode(value), steady) && pending)
            pending->push_back(&entry);
        return static_cast<int>(C::kWidth);
    });
}

int RemoteValueStore::Force(uint8_t array, uint16_t index, const void* value)
{
    if (!value)
        return 0;
    return Visit(TypeOf(array), [&](auto& map, auto codec) -> int {
        using C = decltype(codec);
        map[index].Force(C::Decode(value));
        return static_cast<int>(C::kWidth);
    });
}

bool RemoteValueStore::Remove(uint8_t array, uint16_t index, std::vector<ValueHolder*>* pending)
{
    return Visit(TypeOf(array), [&](auto& map, auto) -> int {
               auto it = map.find(index);
               if (it == map.end())
                   return 0;
               // std::erase drops every occurrence, which matters because an entry received twice
               // in a cycle is listed twice. It has to run before the map erase ends the entry's
               // life.
               if (pending)
                   std::erase(*pending, static_cast<ValueHolder*>(&it->second));
               map.erase(it);
               return 1;
           }) > 0;
}

bool RemoteValueStore::Exists(uint8_t array, uint16_t index) const
{
    // Visit is not const; the cast is acceptable because this lambda just counts.
    return const_cast<RemoteValueStore*>(this)->Visit(
               TypeOf(array), [&](auto& map, auto) -> int { return map.count(index) ? 1 : 0; }) > 0;
}

bool RemoteValueStore::HasValue(uint8_t array, uint16_t index) const
{
    return const_cast<RemoteValueStore*>(this)->Visit(TypeOf(array), [&](auto& map, auto) -> int {
               auto it = map.find(index);
               return it != map.end() && !it->second.invalid ? 1 : 0;
           }) > 0;
}

namespace {
// Keeps the visible value and zeroes its two words. Force then overwrites the hidden buffer too,
// so a received value still waiting for its commit is dropped.
void ClearWord(RegValueCache<AIStruct>& e)
{
    AIStruct v = e.Current();
    v.flag = 0;
    v.second = 0;
    e.Force(v);
}
}  // namespace

void RemoteValueStore::ClearAiWords()
{
    for (auto& [index, entry] : ai_)
        ClearWord(entry);
}

bool RemoteValueStore::ClearAiWord(uint8_t array, uint16_t index)
{
    // ai_ is used directly here, without Visit, so the type test must keep an index of another
    // array from hitting an analog entry.
    if (TypeOf(array) != RegTypeAISTRUCT)
        return false;
    auto it = ai_.find(index);
    if (it == ai_.end())
        return false;
    ClearWord(it->second);
    return true;
}

// Unlike Remove this takes no pending list: the caller has to empty its own first. The array types
// stay set.
void RemoteValueStore::Clear()
{
    u8_.clear();
    s8_.clear();
    s16_.clear();
    u16_.clear();
    s32_.clear();
    u32_.clear();
    f32_.clear();
    f64_.clear();
    text_.clear();
    ai_.clear();
    reg_.clear();
}

uint32_t RemoteValueStore::DirtyCount() const
{
    uint32_t n = 0;
    auto count = [&](const auto& map) {
        for (const auto& [index, entry] : map)
            n += entry.IsDirty() ? 1 : 0;
    };
    count(u8_);
    count(s8_);
    count(s16_);
    count(u16_);
    count(s32_);
    count(u32_);
    count(f32_);
    count(f64_);
    count(text_);
    count(ai_);
    count(reg_);
    return n;
}

void CommitPending(std::vector<ValueHolder*>* pending)
{
    // The pointers must still lead to live entries. A repeated one does no harm, since the first
    // Commit clears dirty and the second then leaves the buffers alone.
    for (ValueHolder* h : *pending)
        h->Commit();
    pending->clear();
}
