// A stand-in for the Coriolis interface app (type 58): arrays 100-113 as
// stored bytes (107 one byte, 108 two, 109 and 110 four, the others four),
// set by the test and read by the meter run; every read index and every
// write is kept.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/qxApp.h"

namespace qx::sucortest {

// Holds each register as a raw 32-bit pattern under its (array, index) pair; a pair that was never
// set reads as 0. One mutex guards the values and both logs, so a test may look in while register
// calls arrive from another thread.
class CorInterfaceStandIn : public CqxApp {
public:
    CorInterfaceStandIn(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 58; }
    static uint32_t SizeOf(uint8_t array) { return array == 107 ? 1u : array == 108 ? 2u : 4u; }
    int RegisterType(uint8_t array, uint16_t) override
    {
        return array == 110 ? RegTypeFLOAT : array == 108 ? RegTypeUINT : RegTypeULONG;
    }
    int RegisterSize(uint8_t array, uint16_t) override { return static_cast<int>(SizeOf(array)); }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        // Arrays outside 100-113 answer 0 and leave no trace in the read log.
        if (array < 100 || array > 113)
            return 0;
        std::lock_guard<std::mutex> g(m_mutex);
        // Logged before the lookup, so a read of an index that holds no value counts too.
        m_reads.emplace_back(array, index);
        const auto it = m_values.find({array, index});
        const uint32_t v = it == m_values.end() ? 0u : it->second;
        return RegPut(out, access, &v, SizeOf(array));
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        // The size check protects the copy below, which takes SizeOf(array) bytes from the caller.
        // A refused write changes nothing and isn't logged.
        if (array < 100 || array > 113 || access.size < SizeOf(array))
            return 0;
        std::lock_guard<std::mutex> g(m_mutex);
        // Starts at zero so that a one or two byte write leaves no stray upper bytes, and Value
        // can be compared as a whole number.
        uint32_t v = 0;
        std::memcpy(&v, in, SizeOf(array));
        m_values[{array, index}] = v;
        m_writes.emplace_back(array, index);
        return static_cast<int>(SizeOf(array));
    }
    void WriteConfig() override {}

    // Stores the float's bit pattern, not a converted number, which is what a four-byte read of
    // array 110 hands back.
    void SetFloat(uint16_t index, float f)
    {
        uint32_t v = 0;
        std::memcpy(&v, &f, 4);
        Set(110, index, v);
    }
    // Test-side setter: it bypasses m_writes, so Writes() lists just what came in through
    // RegisterSet.
    void Set(uint8_t array, uint16_t index, uint32_t v)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_values[{array, index}] = v;
    }
    // Looks at the value without adding to the read log, so checks don't disturb WasRead.
    uint32_t Value(uint8_t array, uint16_t index)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        const auto it = m_values.find({array, index});
        return it == m_values.end() ? 0u : it->second;
    }
    float Float(uint16_t index)
    {
        const uint32_t v = Value(110, index);
        float f = 0;
        std::memcpy(&f, &v, 4);
        return f;
    }
    bool WasRead(uint8_t array, uint16_t index)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (const auto& r : m_reads)
            if (r.first == array && r.second == index)
                return true;
        return false;
    }
    // Returns a copy made under the lock; the caller can walk it while further writes arrive.
    std::vector<std::pair<uint8_t, uint16_t>> Writes()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_writes;
    }
    // Forgets the reads alone; values and logged writes stay.
    void ClearReads()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_reads.clear();
    }

    static CqxBaseApp* Create(uint8_t, uint8_t slot, char* row, char* options)
    {
        return new CorInterfaceStandIn(slot, row, options);
    }

private:
    std::mutex m_mutex;
    std::map<std::pair<uint8_t, uint16_t>, uint32_t> m_values;
    std::vector<std::pair<uint8_t, uint16_t>> m_reads;
    std::vector<std::pair<uint8_t, uint16_t>> m_writes;
};

}  // namespace qx::sucortest
