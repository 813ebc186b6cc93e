// Register arrays of the plunger lift app.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "operApp/OperApp.h"
#include "plungerApp/PlungerApp.h"
#include "qxBaseApp/RegTable.h"
#include "qxCommon/AppLock.h"

namespace {

// Indexed by B(18), so the order must follow PlungerState.
const char* const kStateNames[7] = {"Failed", "Closing", "Closed", "Arriving", "Blow", "Arrived", "After Flow"};

// The register arrays of the settings, named by what they hold.
enum PlungerArray : uint8_t {
    kTexts = 0,
    kBytes = 1,
    kWords = 2,
    kReferences = 3,
    kTimes = 4,  // seconds
    kFloats = 5,
    kMinutes = 6,  // the times of array 4 in minutes
    kDayStats = 29,
    kCycleStats = 40,
    kLastArray = 65,
};

// Bytes and words with a rule of their own.
enum PlungerByte : uint16_t {
    // SetByte logs 0 as disabled, 1 as manual and 2 as automatic.
    kByteMode = 0,
    // Bytes 7 to 10 are commands: a nonzero write carries out the action, zero does nothing, and
    // SetByte does not store the written value in either case.
    kByteCounterReset = 7,
    kByteRestart = 8,
    kByteValveDefaults = 9,
    kByteDefaults = 10,
    kByteControl = 15,
    kByteMeterDefaults = 133,
    kByteClearAlarm = 134,
    kByteControlShown = 135,  // read: control above 1
    kByteTubingSize = 136,
};
enum PlungerWord : uint16_t {
    kWordCycleLogSize = 0,
    kWordShownAsNext = 11,  // reading answers the next word
    kWordEventLogSize = 19,
    kWordCycleLogLast = 99,  // read: the cycle log's size less one
};
enum PlungerText : uint16_t {
    kTextName = 0,
    kTextState = 1,
    kTextClockFirst = 2,
    kTextClockLast = 5,
    kTextDescription = 6,
    kTextString = 10,
};

// Arrays not named here fall through to the log table, so a new log array needs its type only
// there.
int ArrayType(uint8_t array)
{
    switch (array) {
    case kTexts: return RegTypeSTRING;
    case kBytes: return RegTypeUCHAR;
    case kWords: return RegTypeUINT;
    case kReferences: return RegTypeREGISTER;
    case kTimes: case kDayStats: return RegTypeULONG;
    case kFloats: case kMinutes: case kCycleStats: case 63: case 64: case 65: return RegTypeFLOAT;
    // These have size 0 in ArraySize, which makes RegisterSet refuse them.
    case 7: case 8: case 9: case 58: case 59: return RegTypePointer;
    default: return PlungerLogArrayType(array);
    }
}

// Text takes 64 characters and the closing zero. The 0 for other types is what RegisterSet uses to
// turn a write away.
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

// The whole 65-byte area is handed over, zero-filled after the text, so no leftover stack bytes go
// out. Longer text is cut to 64 characters.
int PutText(void* out, const RegAccess& access, const char* text)
{
    char area[65] = {};
    std::snprintf(area, sizeof area, "%s", text);
    return RegPut(out, access, area, sizeof area);
}

// 3725 seconds give 01:02:05. Hours are not wrapped at 24, so 360000 gives 100:00:00.
void FormatClock(uint32_t seconds, char* out65)
{
    std::snprintf(out65, 65, "%02u:%02u:%02u", seconds / 3600u, seconds / 60u % 60u, seconds % 60u);
}

}  // namespace

// The index is ignored because all registers of an array share one type.
int CplungerApp::RegisterType(uint8_t array, uint16_t)
{
    return array > kLastArray ? RegTypeInvalid : ArrayType(array);
}

int CplungerApp::RegisterSize(uint8_t array, uint16_t)
{
    return array > kLastArray ? 0 : ArraySize(ArrayType(array));
}

int CplungerApp::GetTextReg(uint16_t index, void* out, const RegAccess& access)
{
    char text[65] = {};
    switch (index) {
    case kTextName:
        GetName(text);
        return PutText(out, access, text);
    case kTextState:
        // The mode comes before the cycle state: B(18) is named only when the mode is neither
        // disabled nor manual.
        if (B(0) == 0)
            return PutText(out, access, "Disabled");
        if (B(0) == 1)
            return PutText(out, access, "Manual");
        return PutText(out, access, B(18) < 7 ? kStateNames[B(18)] : "");
    case 2: case 3: case 4: case 5: {
        // Text registers 2 to 5 show T(1), T(2), T(62) and T(63), in that order.
        static const int kTimes[4] = {1, 2, 62, 63};
        FormatClock(T(kTimes[index - 2]), text);
        return PutText(out, access, text);
    }
    case kTextDescription:
        GetText(text);
        return PutText(out, access, text);
    case kTextString:
        return PutText(out, access, m_c.string);
    default:
        return 0;
    }
}

// The field of a stored reference, time or float: read and write both
// find it here.
void* CplungerApp::PlainField(uint8_t array, uint16_t index)
{
    switch (array) {
    case kReferences: return index < kPlRegs ? &R(index) : nullptr;
    case kTimes: return index < kPlTimes ? &T(index) : nullptr;
    case kFloats: return index < kPlFloats ? &F(index) : nullptr;
    default: return nullptr;
    }
}

// Takes the lock for the whole read, so a log resize cannot swap the records away meanwhile.
// Returns 0 if the lock is not obtained.
int CplungerApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array > kLastArray)
        return 0;
    AppLockHold lock(this);
    if (!lock)
        return 0;
    switch (array) {
    case kTexts: return GetTextReg(index, out, access);
    case kBytes:
        if (index >= kPlBytes)
            return 0;
        // Computed from the control byte, whatever is stored at 135: control 2 reads as 1, control
        // 1 as 0.
        if (index == kByteControlShown)
            return RegPutValue(out, access, static_cast<uint8_t>(B(kByteControl) > 1));
        return RegPutValue(out, access, B(index));
    case kWords:
        // Has to come before the range check, since 99 lies beyond the stored words. A log size of
        // 30 reads as 29.
        if (index == kWordCycleLogLast)
            return RegPutValue(out, access, static_cast<uint16_t>(W(kWordCycleLogSize) - 1));
        if (index >= kPlWords)
            return 0;
        return RegPutValue(out, access, index == kWordShownAsNext ? W(kWordShownAsNext + 1) : W(index));
    case kReferences: case kTimes: case kFloats:
        return RegArrayGet(RegArrayRow{array, static_cast<uint8_t>(ArrayType(array))}, PlainField(array, index), out,
                           access);
    case kMinutes:
        return index < kPlTimes ? RegPutValue(out, access, static_cast<float>(T(index)) / 60.0f) : 0;
    case kDayStats: return index < kPlStats29 ? RegPutValue(out, access, m_stats29[index]) : 0;
    case kCycleStats:
        if (index >= kPlStats40)
            return 0;
        // Registers 4 to 7 exist but read as 0.
        return RegPutValue(out, access, index >= 4 ? 0.0f : m_stats40[index]);
    default: return GetLogRegister(array, index, out, access);
    }
}

// Returns 1 for an accepted write and 0 for a refused one. Cases that break go on to the common
// store at the end; cases that return have done all their work themselves.
int CplungerApp::SetByte(uint16_t index, uint8_t v)
{
    if (index >= kPlBytes)
        return 0;
    switch (index) {
    case kByteMode:
        // The event is logged even if the mode stays the same. Modes above 2 are stored without an
        // event.
        if (v == 1) {
            LogEvent(kPlEvManual, 0.0f);
        } else if (v == 2) {
            LogEvent(kPlEvAutomatic, 0.0f);
            // B(0) still holds the old mode here because the store comes last, so the cycle
            // restarts only when going from disabled to automatic.
            if (B(kByteMode) == 0)
                RestartCycle();
        } else if (v == 0) {
            LogEvent(kPlEvDisabled, 0.0f);
        }
        break;
    case kByteCounterReset:
        if (v != 0) {
            for (int i : {8, 9, 10, 12, 13, 21, 22, 23})
                W(i) = 0;
            m_stats29[1] = 0;
            F(150) = 0;
            // Keeps the time of this reset beside the counters it cleared.
            m_stats29[3] = CoperApp::Now();
            m_cfgDirty = true;
        }
        return 1;
    case kByteRestart:
        if (v != 0) {
            LogEvent(kPlEvRestartCommand, 0.0f);
            RestartCycle();
            m_cfgDirty = true;
        }
        return 1;
    case kByteValveDefaults:
        if (v != 0)
            ApplyValveDefaults();
        return 1;
    case kByteDefaults:
        if (v != 0) {
            // The sizes are taken before SetDefaults can change them, because the resize calls
            // need the old counts to know how many records to keep.
            const uint32_t n = W(kWordCycleLogSize), m = W(kWordEventLogSize);
            SetDefaults();
            ResizeCycleLog(n);
            ResizeEventLog(m);
        }
        return 1;
    case kByteControl:
        // Only a real change calls EnterFailed. Writing the same value again succeeds without
        // disturbing the cycle.
        if (v != B(kByteControl)) {
            B(kByteControl) = v;
            m_cfgDirty = true;
            EnterFailed();
        }
        return 1;
    // These bytes are writable only while the control byte is 0 or 1.
    case 31: case 34: case 39: case 41: case 137: case 138:
        if (B(kByteControl) >= 2)
            return 0;
        break;
    case kByteMeterDefaults:
        if (v != 0) {
            // Stored before ApplyMeterDefaults runs, so the new choice is in place for it. A zero
            // takes the common store instead and applies nothing.
            B(kByteMeterDefaults) = v;
            ApplyMeterDefaults();
            m_cfgDirty = true;
            return 1;
        }
        break;
    case kByteClearAlarm:
        // Writing 0 clears B(80) if it is 1 and leaves byte 134 itself alone. Other values are
        // simply stored.
        if (v == 0) {
            if (B(80) == 1) {
                B(80) = 0;
                m_cfgDirty = true;
            }
            return 1;
        }
        break;
    case kByteTubingSize:
        // Refused before SetTubingSize, which therefore gets only 1, 2 or 3 from here.
        if (v < 1 || v > 3)
            return 0;
        SetTubingSize(v);
        return 1;
    default: break;
    }
    // Comparing first keeps repeated writes of one value from marking the configuration as
    // changed.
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
    // Stored before the resize, since the resize methods read the new size from W and cut it to
    // kPlMaxRecords there.
    W(index) = v;
    if (index == kWordCycleLogSize)
        ResizeCycleLog(old);
    else if (index == kWordEventLogSize)
        ResizeEventLog(old);
    // Compared after the resize, so a cut value counts: with 100 stored, writing 500 ends at 100
    // again and is no change.
    if (old != W(index))
        m_cfgDirty = true;
    return 2;
}

// Writes the same field as array 4, converted to whole seconds: 1.5 minutes store 90, and a
// fraction of a second is dropped. NaN is refused because it has no place in the range below.
int CplungerApp::SetMinutes(uint16_t index, float minutes)
{
    if (index >= kPlTimes || std::isnan(minutes))
        return 0;
    // Held to what array 4 can take.
    const double seconds = std::trunc(static_cast<double>(minutes) * 60.0);
    const double top = static_cast<double>(std::numeric_limits<uint32_t>::max());
    // Negative input becomes 0 and too large input the highest count. The limits come before the
    // cast because converting a double outside the range of uint32_t is undefined.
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
    if (array > kLastArray || in == nullptr)
        return 0;
    const int size = ArraySize(ArrayType(array));
    // Numbers must arrive in full, while text may be shorter than its 65 bytes but needs at least
    // 4.
    if (size == 0 || access.size < static_cast<uint32_t>(std::min(size, 4)))
        return 0;
    AppLockHold lock(this);
    if (!lock)
        return 0;
    int done = 0;
    switch (array) {
    case kTexts: {
        char text[65] = {};
        // Copies at most 64 bytes, so the last byte of the zeroed buffer still ends the text.
        std::memcpy(text, in, std::min<uint32_t>(access.size, 64));
        if (index == kTextName)
            done = SetName(text) >= 0 ? 65 : 0;
        else if (index == kTextDescription)
            done = SetText(text) >= 0 ? 65 : 0;
        else if (index == kTextString) {
            std::memcpy(m_c.string, text, sizeof m_c.string);
            m_cfgDirty = true;
            done = 65;
        }
        break;
    }
    case kBytes: done = SetByte(index, ValueAt<uint8_t>(in)); break;
    case kWords: done = SetWord(index, ValueAt<uint16_t>(in)); break;
    case kReferences: case kTimes: case kFloats: {
        bool changed = false;
        done = RegArraySet(RegArrayRow{array, static_cast<uint8_t>(ArrayType(array))}, PlainField(array, index), 4, in,
                           access, &changed);
        if (done != 0)
            m_cfgDirty = true;
        break;
    }
    case kMinutes: done = SetMinutes(index, ValueAt<float>(in)); break;
    // The log and statistics arrays end here with done at 0, so they are read-only.
    default: break;
    }
    // Checks all three flags, since a byte write can also add an event or resize the logs. A write
    // that changed nothing does not call Schedule unless an earlier change is still waiting.
    if (done != 0 && (m_cfgDirty || m_eventDirty || m_cycleDirty))
        Schedule(kPlungerWriteDelayMs);
    return done;
}
