// A stand-in for the I/O Interface app (type 1) with valve-control modules
// 0-7, for the apps that drive such a module through registers. It serves
// register 246.0 (1: it serves modules 0-7) and the even module arrays
// 192 + 2m (ULONG): every index holds a value; the timers 45-52 count
// down from the value written by the stand-in's clock (ms), as a module's
// timers do. Every write is recorded with the clock's tick.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "qxBaseApp/qxApp.h"

namespace qx::test {

class ValveModuleStandIn : public CqxApp {
public:
    struct Write {
        uint32_t ms;
        uint8_t module;
        uint16_t index;
        uint32_t value;
    };
    static constexpr uint16_t kIndexes = 72;

    ValveModuleStandIn(uint8_t slot, char* row, char* options);

    // The factory of type 1 builds stand-ins (null: no class for type 1).
    static void Install(bool on);
    // The tick the timers count with (null: the platform's ms tick).
    using Clock = uint32_t (*)();
    static void SetClock(Clock clock);

    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override {}

    // A module input (an end position, say) set as the module would: not
    // recorded as a write.
    void SetInput(uint8_t module, uint16_t index, uint32_t value);
    // The value as a register read answers it now.
    uint32_t Value(uint8_t module, uint16_t index);
    std::vector<Write> Writes();
    // The writes of one index, in order.
    std::vector<Write> WritesOf(uint8_t module, uint16_t index);
    void ClearWrites();

private:
    static bool IsTimer(uint16_t index) { return index >= 45 && index <= 52; }
    static int ModuleOf(uint8_t array);
    uint32_t ValueLocked(uint8_t module, uint16_t index, uint32_t now) const;

    std::mutex m_mutex;
    uint32_t m_values[8][kIndexes] = {};
    uint32_t m_written[8][kIndexes] = {};  // tick of the last write
    std::vector<Write> m_writes;
};

}  // namespace qx::test
