// Mirrored register values of a remote unit: one double-buffered entry per
// register, so that values received during a poll cycle become visible
// together when the cycle is committed and readers never wait for the link.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "qxCommon/RegisterTypes.h"

class ValueHolder {
public:
    virtual ~ValueHolder() = default;
    // Makes the received value the visible one; answers whether there was one.
    virtual bool Commit() = 0;
    virtual bool IsDirty() const = 0;
};

// Equality of received values: floats as floats, the analog-input value by
// value and word, texts by content, addresses by all four bytes.
inline bool SameCacheValue(const AIStruct& a, const AIStruct& b)
{
    return a.value == b.value && a.flag == b.flag && a.second == b.second;
}
inline bool SameCacheValue(const Register& a, const Register& b) { return a == b; }
template <typename T>
bool SameCacheValue(const T& a, const T& b)
{
    return a == b;
}

template <typename T>
class RegValueCache : public ValueHolder {
public:
    bool Commit() override
    {
        const bool was = dirty;
        if (dirty)
            current ^= 1;
        dirty = 0;
        invalid = 0;
        return was;
    }
    bool IsDirty() const override { return dirty != 0; }

    const T& Current() const { return value[current]; }
    // A local client's write: only into an entry that has a value.
    bool ClientWrite(const T& v)
    {
        if (invalid)
            return false;
        Force(v);
        return true;
    }
    // Both buffers, to be sent; also makes the entry valid.
    void Force(const T& v)
    {
        value[0] = v;
        value[1] = v;
        invalid = 0;
        dirty = 1;
    }
    // A value received from the unit. Steady state: into the other buffer
    // when it differs (or the entry never had one); answers true when the
    // entry must go on the commit list. Before the steady state the value
    // is taken at once.
    bool Receive(const T& v, bool steady)
    {
        if (!steady) {
            Force(v);
            return false;
        }
        dirty = (!SameCacheValue(v, value[current]) || invalid) ? 1 : 0;
        if (dirty)
            value[current ^ 1] = v;
        return true;
    }

    T value[2]{};
    uint8_t current = 0;
    uint8_t dirty = 0;
    uint8_t invalid = 1;
};

// Hash of a register address for the address-translation maps.
struct RegisterHash {
    size_t operator()(const Register& r) const
    {
        return static_cast<uint32_t>(r.index) | static_cast<uint32_t>(r.array) << 16 |
               static_cast<uint32_t>(r.app) << 24;
    }
};
template <typename V>
using RegisterHashMap = std::unordered_map<Register, V, RegisterHash>;

// Bytes served by a register type of the cache; 0 for types without one.
uint32_t CacheServedWidth(int regType);

// The values of one mirrored app, one map per value type, keyed by the
// 16-bit local register index. The virtual array (local array & 15) picks
// the register type and so the map.
class RemoteValueStore {
public:
    RemoteValueStore();

    // Virtual array -> register type (-1 none).
    void SetType(uint8_t virtualArray, int regType);
    int TypeOf(uint8_t localArray) const { return virtualTypes_[localArray & 15]; }
    const std::array<int, 16>& Types() const { return virtualTypes_; }
    void SetTypes(const std::array<int, 16>& types) { virtualTypes_ = nativeTypes_ = types; }

    // Read by local address: the visible value in its served width (texts
    // 65 bytes, NUL-filled); 0 when the entry never received a value, when
    // the type has no cache or the buffer is smaller.
    int Read(uint8_t array, uint16_t index, void* out, uint32_t capacity);
    // A local client's write (raw value of the register's width); 0 unless
    // the entry exists and holds a value.
    int ClientWrite(uint8_t array, uint16_t index, const void* value);
    // A value from the unit; steady state entries that must be committed
    // are appended to pending. Answers the served width, 0 without a cache.
    int Receive(uint8_t array, uint16_t index, const void* value, bool steady,
                std::vector<ValueHolder*>* pending);
    // Both buffers, marked to be sent; the entry is made when missing.
    int Force(uint8_t array, uint16_t index, const void* value);
    // Also takes the entry off pending, which would keep its address.
    bool Remove(uint8_t array, uint16_t index, std::vector<ValueHolder*>* pending = nullptr);
    bool Exists(uint8_t array, uint16_t index) const;
    // The entry exists and holds a value (received, written or forced).
    bool HasValue(uint8_t array, uint16_t index) const;
    // The word of every analog-input value (or of one) is cleared: word 0 in
    // both buffers, the entry dirty and valid.
    void ClearAiWords();
    bool ClearAiWord(uint8_t array, uint16_t index);
    void Clear();
    // Entries currently marked to be sent or committed.
    uint32_t DirtyCount() const;

private:
    template <typename Fn>
    int Visit(int regType, Fn&& fn);

    std::array<int, 16> nativeTypes_{};
    std::array<int, 16> virtualTypes_{};
    std::unordered_map<uint32_t, RegValueCache<unsigned char>> u8_;
    std::unordered_map<uint32_t, RegValueCache<char>> s8_;
    std::unordered_map<uint32_t, RegValueCache<int>> s16_;
    std::unordered_map<uint32_t, RegValueCache<unsigned int>> u16_;
    std::unordered_map<uint32_t, RegValueCache<long>> s32_;
    std::unordered_map<uint32_t, RegValueCache<unsigned long>> u32_;
    std::unordered_map<uint32_t, RegValueCache<float>> f32_;
    std::unordered_map<uint32_t, RegValueCache<double>> f64_;
    std::unordered_map<uint32_t, RegValueCache<std::string>> text_;
    std::unordered_map<uint32_t, RegValueCache<AIStruct>> ai_;
    std::unordered_map<uint32_t, RegValueCache<Register>> reg_;
};

// Commits the entries of a cycle in list order and empties the list.
void CommitPending(std::vector<ValueHolder*>* pending);
