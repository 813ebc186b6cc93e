/*
 * Answers register reads and writes for eight modules from two tables, the last value and the tick
 * at which it was written, behind one mutex. RegisterSet fills both and appends to the write log;
 * RegisterGet and Value work out a timer's remaining time when asked, so no thread has to count.
 * Arrays outside the module range go on to CqxApp. The clock is shared by all instances, and
 * Install affects the apps that the type 1 factory builds after it.
 */
#include "support/ValveModuleStandIn.h"

#include <atomic>

#include "qxBaseApp/AppFactory.h"
#include "qxCommon/TimeUtils.h"

namespace qx::test {

namespace {

std::atomic<ValveModuleStandIn::Clock> g_clock{nullptr};

// Loads the pointer once, so the null check and the call use the same clock even when SetClock
// runs in between.
uint32_t Tick()
{
    const ValveModuleStandIn::Clock c = g_clock.load();
    return c != nullptr ? c() : ElapsedMs(0);
}

constexpr uint8_t kServesArray = 246;

}  // namespace

ValveModuleStandIn::ValveModuleStandIn(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
{
    m_type = 1;
    MakeAppDir("IO", 0, row);
}

void ValveModuleStandIn::Install(bool on)
{
    if (!on) {
        RegisterAppClass(1, nullptr);
        return;
    }
    RegisterAppClass(1, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new ValveModuleStandIn(slot, row, options);
    });
}

void ValveModuleStandIn::SetClock(Clock clock)
{
    g_clock.store(clock);
}

int ValveModuleStandIn::ModuleOf(uint8_t array)
{
    // Even arrays map to modules, 192 to 0, 198 to 3 and 206 to 7; an odd array gives -1 and so
    // falls through to the base class.
    if (array < 192 || array > 206 || (array & 1) != 0)
        return -1;
    return (array - 192) / 2;
}

int ValveModuleStandIn::RegisterType(uint8_t array, uint16_t index)
{
    if (array == kServesArray || ModuleOf(array) >= 0)
        return RegTypeULONG;
    return CqxApp::RegisterType(array, index);
}

int ValveModuleStandIn::RegisterSize(uint8_t array, uint16_t index)
{
    if (array == kServesArray || ModuleOf(array) >= 0)
        return 4;
    return CqxApp::RegisterSize(array, index);
}

uint32_t ValveModuleStandIn::ValueLocked(uint8_t module, uint16_t index, uint32_t now) const
{
    const uint32_t v = m_values[module][index];
    if (!IsTimer(index))
        return v;
    // Unsigned subtraction stays right when the tick wraps. A timer set to 500 at tick 1000 reads
    // 300 at tick 1200, and 0 from tick 1500 on.
    const uint32_t gone = now - m_written[module][index];
    return gone >= v ? 0 : v - gone;
}

int ValveModuleStandIn::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array == kServesArray)
        return index == 0 ? RegPutValue(out, access, static_cast<uint32_t>(1)) : 0;
    const int m = ModuleOf(array);
    if (m < 0)
        return CqxApp::RegisterGet(array, index, out, access);
    if (index >= kIndexes)
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    return RegPutValue(out, access, ValueLocked(static_cast<uint8_t>(m), index, Tick()));
}

int ValveModuleStandIn::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    const int m = ModuleOf(array);
    if (m < 0)
        return CqxApp::RegisterSet(array, index, in, access);
    // Checked before the input is read, because ValueAt takes four bytes; a refused write leaves
    // neither a value nor a log entry.
    if (index >= kIndexes || access.size < 4)
        return 0;
    const uint32_t v = ValueAt<uint32_t>(in);
    const uint32_t now = Tick();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values[m][index] = v;
    m_written[m][index] = now;
    m_writes.push_back(Write{now, static_cast<uint8_t>(m), index, v});
    return 4;
}

void ValveModuleStandIn::SetInput(uint8_t module, uint16_t index, uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (module < 8 && index < kIndexes) {
        m_values[module][index] = value;
        // A timer set this way starts its countdown here, just as after a register write.
        m_written[module][index] = Tick();
    }
}

uint32_t ValveModuleStandIn::Value(uint8_t module, uint16_t index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return module < 8 && index < kIndexes ? ValueLocked(module, index, Tick()) : 0;
}

std::vector<ValveModuleStandIn::Write> ValveModuleStandIn::Writes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

std::vector<ValveModuleStandIn::Write> ValveModuleStandIn::WritesOf(uint8_t module, uint16_t index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Write> out;
    for (const Write& w : m_writes)
        if (w.module == module && w.index == index)
            out.push_back(w);
    return out;
}

void ValveModuleStandIn::ClearWrites()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Values and running timers stay as they are; just the log starts anew.
    m_writes.clear();
}

}  // namespace qx::test
