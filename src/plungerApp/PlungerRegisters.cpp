// Register arrays of the plunger lift app.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "operApp/OperApp.h"
#include "plungerApp/PlungerApp.h"
#include "qxCommon/AppLock.h"

namespace {

const char* const kStateNames[7] = {"Failed", "Closing", "Closed", "Arriving", "Blow", "Arrived", "After Flow"};

int ArrayType(uint8_t array)
{
    switch (array) {
    case 0: return RegTypeSTRING;
    case 1: return RegTypeUCHAR;
    case 2: return RegTypeUINT;
    case 3: return RegTypeREGISTER;
    case 4: case 29: return RegTypeULONG;
    case 5: case 6: case 40: case 63: case 64: case 65: return RegTypeFLOAT;
    case 7: case 8: case 9: case 58: case 59: return RegTypePointer;
    default: return PlungerLogArrayType(array);
    }
}

int ArraySize(int type)
{
    switch (type) {
    case RegTypeSTRING: return 65;
    case RegTypeUCHAR: return 1;
    case RegTypeUINT: case RegTypeSINT: return 2;
    case RegTypeREGISTER: case RegTypeULONG: case RegTypeFLOAT: return 4;
    default: return 0;
    }
}

int PutText(void* out, const RegAccess& access, const char* text)
{
    char area[65] = {};
    std::snprintf(area, sizeof area, "%s", text);
    return RegPut(out, access, area, sizeof area);
}

void FormatClock(uint32_t seconds, char* out65)
{
    std::snprintf(out65, 65, "%02u:%02u:%02u", seconds / 3600u, seconds / 60u % 60u, seconds % 60u);
}

}  // namespace

int CplungerApp::RegisterType(uint8_t array, uint16_t)
{
    return array > 65 ? RegTypeInvalid : ArrayType(array);
}

int CplungerApp::RegisterSize(uint8_t array, uint16_t)
{
    return array > 65 ? 0 : ArraySize(ArrayType(array));
}

int CplungerApp::GetTextReg(uint16_t index, void* out, const RegAccess& access)
{
    char text[65] = {};
    switch (index) {
    case 0:
        GetName(text);
        return PutText(out, access, text);
    case 1:
        if (B(0) == 0)
            return PutText(out, access, "Disabled");
        if (B(0) == 1)
            return PutText(out, access, "Manual");
        return PutText(out, access, B(18) < 7 ? kStateNames[B(18)] : "");
    case 2: case 3: case 4: case 5: {
        static const int kTimes[4] = {1, 2, 62, 63};
        FormatClock(T(kTimes[index - 2]), text);
        return PutText(out, access, text);
    }
    case 6:
        GetText(text);
        return PutText(out, access, text);
    case 10:
        return PutText(out, access, m_c.string);
    default:
        return 0;
    }
}

int CplungerApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array > 65)
        return 0;
    AppLockHold lock(this);
    if (!lock)
        return 0;
    switch (array) {
    case 0: return GetTextReg(index, out, access);
    case 1:
        if (index >= kPlBytes)
            return 0;
        if (index == 135)
            return RegPutValue(out, access, static_cast<uint8_t>(B(15) > 1));
        return RegPutValue(out, access, B(index));
    case 2:
        if (index == 99)
            return RegPutValue(out, access, static_cast<uint16_t>(W(0) - 1));
        if (index >= kPlWords)
            return 0;
        return RegPutValue(out, access, index == 11 ? W(12) : W(index));
    case 3: {
        if (index >= kPlRegs)
            return 0;
        const Register r = R(index);
        return RegPutValue(out, access, r);
    }
    case 4: return index < kPlTimes ? RegPutValue(out, access, T(index)) : 0;
    case 5: return index < kPlFloats ? RegPutValue(out, access, F(index)) : 0;
    case 6: return index < kPlTimes ? RegPutValue(out, access, static_cast<float>(T(index)) / 60.0f) : 0;
    case 29: return index < kPlStats29 ? RegPutValue(out, access, m_stats29[index]) : 0;
    case 40:
        if (index >= kPlStats40)
            return 0;
        return RegPutValue(out, access, index >= 4 ? 0.0f : m_stats40[index]);
    default: return GetLogRegister(array, index, out, access);
    }
}

int CplungerApp::SetByte(uint16_t index, uint8_t v)
{
    if (index >= kPlBytes)
        return 0;
    switch (index) {
    case 0:
        if (v == 1) {
            LogEvent(kPlEvManual, 0.0f);
        } else if (v == 2) {
            LogEvent(kPlEvAutomatic, 0.0f);
            if (B(0) == 0)
                RestartCycle();
        } else if (v == 0) {
            LogEvent(kPlEvDisabled, 0.0f);
        }
        break;
    case 7:
        if (v != 0) {
            for (int i : {8, 9, 10, 12, 13, 21, 22, 23})
                W(i) = 0;
            m_stats29[1] = 0;
            F(150) = 0;
            m_stats29[3] = CoperApp::Now();
            m_cfgDirty = true;
        }
        return 1;
    case 8:
        if (v != 0) {
            LogEvent(kPlEvRestartCommand, 0.0f);
            RestartCycle();
            m_cfgDirty = true;
        }
        return 1;
    case 9:
        if (v != 0)
            ApplyValveDefaults();
        return 1;
    case 10:
        if (v != 0) {
            const uint32_t n = W(0), m = W(19);
            SetDefaults();
            ResizeCycleLog(n);
            ResizeEventLog(m);
        }
        return 1;
    case 15:
        if (v != B(15)) {
            B(15) = v;
            m_cfgDirty = true;
            EnterFailed();
        }
        return 1;
    case 31: case 34: case 39: case 41: case 137: case 138:
        if (B(15) >= 2)
            return 0;
        break;
    case 133:
        if (v != 0) {
            B(133) = v;
            ApplyMeterDefaults();
            m_cfgDirty = true;
            return 1;
        }
        break;
    case 134:
        if (v == 0) {
            if (B(80) == 1) {
                B(80) = 0;
                m_cfgDirty = true;
            }
            return 1;
        }
        break;
    case 136:
        if (v < 1 || v > 3)
            return 0;
        SetTubingSize(v);
        return 1;
    default: break;
    }
    if (B(index) != v) {
        B(index) = v;
        m_cfgDirty = true;
    }
    return 1;
}

int CplungerApp::SetWord(uint16_t index, uint16_t v)
{
    if (index >= kPlWords)
        return 0;
    const uint16_t old = W(index);
    W(index) = v;
    if (index == 0)
        ResizeCycleLog(old);
    else if (index == 19)
        ResizeEventLog(old);
    if (old != W(index))
        m_cfgDirty = true;
    return 2;
}

int CplungerApp::SetMinutes(uint16_t index, float minutes)
{
    if (index >= kPlTimes || std::isnan(minutes))
        return 0;
    // Held to what array 4 can take.
    const double seconds = std::trunc(static_cast<double>(minutes) * 60.0);
    const double top = static_cast<double>(std::numeric_limits<uint32_t>::max());
    const uint32_t v = seconds <= 0.0 ? 0u : seconds >= top ? std::numeric_limits<uint32_t>::max()
                                                             : static_cast<uint32_t>(seconds);
    if (T(index) != v) {
        T(index) = v;
        m_cfgDirty = true;
    }
    return 4;
}

int CplungerApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array > 65 || in == nullptr)
        return 0;
    const int size = ArraySize(ArrayType(array));
    if (size == 0 || access.size < static_cast<uint32_t>(std::min(size, 4)))
        return 0;
    AppLockHold lock(this);
    if (!lock)
        return 0;
    int done = 0;
    switch (array) {
    case 0: {
        char text[65] = {};
        std::memcpy(text, in, std::min<uint32_t>(access.size, 64));
        if (index == 0)
            done = SetName(text) >= 0 ? 65 : 0;
        else if (index == 6)
            done = SetText(text) >= 0 ? 65 : 0;
        else if (index == 10) {
            std::memcpy(m_c.string, text, sizeof m_c.string);
            m_cfgDirty = true;
            done = 65;
        }
        break;
    }
    case 1: done = SetByte(index, ValueAt<uint8_t>(in)); break;
    case 2: done = SetWord(index, ValueAt<uint16_t>(in)); break;
    case 3:
        if (index < kPlRegs) {
            R(index) = ValueAt<Register>(in);
            m_cfgDirty = true;
            done = 4;
        }
        break;
    case 4:
        if (index < kPlTimes) {
            T(index) = ValueAt<uint32_t>(in);
            m_cfgDirty = true;
            done = 4;
        }
        break;
    case 5:
        if (index < kPlFloats) {
            F(index) = ValueAt<float>(in);
            m_cfgDirty = true;
            done = 4;
        }
        break;
    case 6: done = SetMinutes(index, ValueAt<float>(in)); break;
    default: break;
    }
    if (done != 0 && (m_cfgDirty || m_eventDirty || m_cycleDirty))
        Schedule(kPlungerWriteDelayMs);
    return done;
}
