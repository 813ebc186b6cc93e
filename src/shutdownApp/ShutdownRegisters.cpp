// The 57 register arrays of the shutdown app.
#include <cstdio>
#include <cstring>

#include "qxBaseApp/RegTable.h"
#include "qxCommon/AppLock.h"
#include "shutdownApp/ShutdownApp.h"

namespace {

// The register arrays, named by what they hold (n: the point, well or log
// entry).
enum ShutdownArray : uint8_t {
    kTexts = 0,             // 0.0 name, 0.1 text; 0.2 reads the state, writes text 2
    kSettings = 1,          // setting bytes (1.8..1.12 run-time bytes)
    kReferences = 2,        // start/status/shutdown input references
    kStatus = 3,            // status bytes
    kSupply = 4,            // supply voltage and its limits
    kWords = 5,             // counters and periods (5.13, 5.14 run-time words)
    kLogCause = 6,
    kLogDetail = 7,
    kLogText = 8,
    kLogTime = 9,
    kAiInput = 10,
    kAiName = 11,
    kAiValue = 12,
    kAiHigh = 13,
    kAiLow = 14,
    kAiHighTripped = 15,
    kAiLowTripped = 16,
    kAiStartupFlags = 17,
    kAiDelay = 18,
    kAiCounter = 19,
    kDiInput = 20,
    kDiName = 21,
    kDiValue = 22,
    kDiLevel = 23,
    kDiTripped = 24,
    kDiStartup = 25,
    kDiEnable = 26,
    kDiDelay = 27,
    kDiCounter = 28,
    kAiEnable = 29,
    kWellApp = 30,
    kWellInputA = 31,
    kWellInputB = 32,
    kWellEnable = 33,
    kWellSetting4 = 34,
    kWellRegA = 35,
    kWellRegB = 36,
    kWellRegC = 37,
    kWellRegD = 38,
    kWellRegE = 39,
    kWellSetting5 = 40,
    kWellRegF = 41,
    kWellInputF = 42,
    kAiText = 48,
    kAiReadStatus = 49,
    kDoOutput = 50,
    kDoName = 51,
    kDoValue = 52,
    kDoAction = 53,
    kDoPulse = 54,
    kDoTimer = 55,
    kAiTripState = 56,
    kLastArray = 56,
};

// Bytes of the settings array with a meaning of their own.
enum ShutdownSetting : uint16_t {
    kSetMode = 1,
    kSetLogClear = 2,
    kSetAnalogCount = 3,
    kSetDigitalCount = 4,
    kSetWellCount = 5,
    kSetRunBytesFirst = 8,
    kSetRunBytesLast = 12,
    kSetLogCount = 13,
    kSetOutputCount = 14,
    kSettingCount = 20,
};
constexpr uint16_t kRunWordFirst = 13;  // 5.13, 5.14
constexpr uint16_t kStateText = 2;      // 0.2

constexpr RegArraySpec kArrays[] = {
    {kTexts, RegTypeSTRING},
    {kSettings, RegTypeUCHAR},
    {kReferences, RegTypeREGISTER},
    {kStatus, RegTypeUCHAR},
    {kSupply, RegTypeFLOAT},
    {kWords, RegTypeULONG},
    {kLogCause, RegTypeUCHAR},
    {kLogDetail, RegTypeUCHAR},
    {kLogText, RegTypeSTRING, kRegReadOnly},
    {kLogTime, RegTypeULONG},
    {kAiInput, RegTypeREGISTER},
    {kAiName, RegTypeSTRING},
    {kAiValue, RegTypeFLOAT, kRegWritable | kRegUnmarked},
    {kAiHigh, RegTypeFLOAT},
    {kAiLow, RegTypeFLOAT},
    {kAiHighTripped, RegTypeUCHAR},
    {kAiLowTripped, RegTypeUCHAR},
    {kAiStartupFlags, RegTypeUCHAR},
    {kAiDelay, RegTypeUINT},
    {kAiCounter, RegTypeUINT, kRegReadOnly},
    {kDiInput, RegTypeREGISTER},
    {kDiName, RegTypeSTRING},
    {kDiValue, RegTypeUCHAR},
    {kDiLevel, RegTypeUCHAR},
    {kDiTripped, RegTypeUCHAR},
    {kDiStartup, RegTypeUCHAR},
    {kDiEnable, RegTypeUCHAR},
    {kDiDelay, RegTypeUINT},
    {kDiCounter, RegTypeUINT, kRegReadOnly},
    {kAiEnable, RegTypeUCHAR},
    {kWellApp, RegTypeUCHAR},
    {kWellInputA, RegTypeUCHAR},
    {kWellInputB, RegTypeUCHAR},
    {kWellEnable, RegTypeUCHAR},
    {kWellSetting4, RegTypeUCHAR},
    {kWellRegA, RegTypeREGISTER},
    {kWellRegB, RegTypeREGISTER},
    {kWellRegC, RegTypeREGISTER},
    {kWellRegD, RegTypeREGISTER},
    {kWellRegE, RegTypeREGISTER},
    {kWellSetting5, RegTypeUCHAR},
    {kWellRegF, RegTypeREGISTER},
    {kWellInputF, RegTypeUCHAR},
    {kAiText, RegTypeSTRING},
    {kAiReadStatus, RegTypeUCHAR, kRegReadOnly},
    {kDoOutput, RegTypeREGISTER},
    {kDoName, RegTypeSTRING},
    {kDoValue, RegTypeUCHAR, kRegWritable | kRegUnmarked},
    {kDoAction, RegTypeUCHAR},
    {kDoPulse, RegTypeULONG},
    {kDoTimer, RegTypeULONG, kRegReadOnly},
    {kAiTripState, RegTypeUCHAR, kRegReadOnly},
};
constexpr RegArrayTable kTable = MakeRegArrayTable(kArrays);

template <typename T>
T* At(std::vector<T>& list, uint16_t index)
{
    return index < list.size() ? &list[index] : nullptr;
}

}  // namespace

int cShutdownApp::RegisterType(uint8_t array, uint16_t index)
{
    return array <= kLastArray ? kTable.Type(array) : CqxApp::RegisterType(array, index);
}

int cShutdownApp::RegisterSize(uint8_t array, uint16_t index)
{
    return array <= kLastArray ? static_cast<int>(kTable.Size(array)) : CqxApp::RegisterSize(array, index);
}

void cShutdownApp::LogText(uint16_t n, char* out65)
{
    std::memset(out65, 0, 65);
    const ShutdownLogEntry& e = m_log[n];
    if (e.cause > 9) {
        std::snprintf(out65, 65, "?[%d]", e.cause);
        return;
    }
    if (e.cause == 0) {
        static const char* const kStarts[6] = {"-", "START/LCL", "START/REM", "START/MANUAL", "START/MAN_TO",
                                               "START/ENABLE"};
        if (e.detail > 5)
            std::snprintf(out65, 65, "STARTUP?-[%d]", e.detail);
        else
            std::snprintf(out65, 65, "%s", kStarts[e.detail]);
        return;
    }
    if (e.cause == kShutDigital || e.cause == kShutLowAnalog || e.cause == kShutHighAnalog) {
        const char* name = "Invalid";
        if (e.cause == kShutDigital && e.detail < m_di.size())
            name = m_di[e.detail].name;
        else if (e.cause != kShutDigital && e.detail < m_ai.size())
            name = m_ai[e.detail].name;
        std::snprintf(out65, 65, "%.52s / %s[%d]", name, ShutdownCauseText(e.cause), e.detail + 1);
        return;
    }
    std::snprintf(out65, 65, "%s", ShutdownCauseText(e.cause));
}

// The one place of a stored register: read and write both find its field
// here. Null where the array has no such register (the computed ones are
// read and written apart).
void* cShutdownApp::RegisterField(uint8_t array, uint16_t index)
{
    ShutdownAnalog* a = At(m_ai, index);
    ShutdownDigital* d = At(m_di, index);
    ShutdownOutput* o = At(m_do, index);
    ShutdownWell* w = At(m_wells, index);
    ShutdownLogEntry* l = At(m_log, index);
    switch (array) {
    case kTexts: return index == 0 ? m_nameArea : index == 1 ? m_texts[0] : nullptr;
    case kSettings:
        if (index >= kSetRunBytesFirst && index <= kSetRunBytesLast)
            return &m_runBytes[index - kSetRunBytesFirst];
        return index < kSettingCount ? reinterpret_cast<uint8_t*>(&m_b1) + index : nullptr;
    case kReferences: return index < 4 ? reinterpret_cast<uint8_t*>(&m_b2) + 4 * index : nullptr;
    case kStatus: return index < 9 ? reinterpret_cast<uint8_t*>(&m_b3) + index : nullptr;
    case kSupply: return index < 3 ? reinterpret_cast<uint8_t*>(&m_b4) + 4 * index : nullptr;
    case kWords:
        if (index == kRunWordFirst || index == kRunWordFirst + 1)
            return &m_runWords[index - kRunWordFirst];
        return index < 17 ? &m_b5[index] : nullptr;
    case kLogCause: return l ? &l->cause : nullptr;
    case kLogDetail: return l ? &l->detail : nullptr;
    case kLogTime: return l ? &l->time : nullptr;
    case kAiInput: return a ? &a->input : nullptr;
    case kAiName: return a ? a->name : nullptr;
    case kAiValue: return a ? &a->value : nullptr;
    case kAiHigh: return a ? &a->high : nullptr;
    case kAiLow: return a ? &a->low : nullptr;
    case kAiHighTripped: return a ? &a->highTripped : nullptr;
    case kAiLowTripped: return a ? &a->lowTripped : nullptr;
    case kAiStartupFlags: return a ? &a->startupFlags : nullptr;
    case kAiDelay: return a ? &a->delay : nullptr;
    case kAiEnable: return a ? &a->enable : nullptr;
    case kAiText: return a ? a->text : nullptr;
    case kAiReadStatus: return a ? &a->readStatus : nullptr;
    case kDiInput: return d ? &d->input : nullptr;
    case kDiName: return d ? d->name : nullptr;
    case kDiValue: return d ? &d->value : nullptr;
    case kDiLevel: return d ? &d->level : nullptr;
    case kDiTripped: return d ? &d->tripped : nullptr;
    case kDiStartup: return d ? &d->startup : nullptr;
    case kDiEnable: return d ? &d->enable : nullptr;
    case kDiDelay: return d ? &d->delay : nullptr;
    case kWellApp: return w ? &w->app : nullptr;
    case kWellInputA: return w ? &w->inputA : nullptr;
    case kWellInputB: return w ? &w->inputB : nullptr;
    case kWellEnable: return w ? &w->enable : nullptr;
    case kWellSetting4: return w ? &w->setting4 : nullptr;
    case kWellRegA: return w ? &w->a : nullptr;
    case kWellRegB: return w ? &w->b : nullptr;
    case kWellRegC: return w ? &w->c : nullptr;
    case kWellRegD: return w ? &w->d : nullptr;
    case kWellRegE: return w ? &w->e : nullptr;
    case kWellSetting5: return w ? &w->setting5 : nullptr;
    case kWellRegF: return w ? &w->f : nullptr;
    case kWellInputF: return w ? &w->inputF : nullptr;
    case kDoOutput: return o ? &o->output : nullptr;
    case kDoName: return o ? o->name : nullptr;
    case kDoValue: return o ? &o->value : nullptr;
    case kDoAction: return o ? &o->action : nullptr;
    case kDoPulse: return o ? &o->pulse : nullptr;
    default: return nullptr;
    }
}

int cShutdownApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    const RegArraySpec* spec = array <= kLastArray ? kTable.Find(array) : nullptr;
    if (spec == nullptr)
        return array <= kLastArray ? 0 : CqxApp::RegisterGet(array, index, out, access);
    AppLockHold lock(this);
    // The computed registers: their value lives in no field.
    char text[65] = {};
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    const void* src = nullptr;
    switch (array) {
    case kTexts:
        if (index == kStateText) {
            std::snprintf(text, sizeof text, "%s", ShutdownStateText(m_b1.state));
            src = text;
        } else {
            src = RegisterField(array, index);
        }
        break;
    case kLogText:
        if (index < m_log.size()) {
            LogText(index, text);
            src = text;
        }
        break;
    case kAiCounter: if (index < m_ai.size()) { u16 = m_aiCount[index]; src = &u16; } break;
    case kDiCounter: if (index < m_di.size()) { u16 = m_diCount[index]; src = &u16; } break;
    case kDoTimer: if (index < m_do.size()) { u32 = m_doTimer[index]; src = &u32; } break;
    case kAiTripState:
        if (const ShutdownAnalog* a = At(m_ai, index)) {
            u8 = static_cast<uint8_t>(2 * a->highTripped + a->lowTripped);
            src = &u8;
        }
        break;
    default: src = RegisterField(array, index); break;
    }
    return RegArrayGet(*spec, src, out, access);
}

// A settings byte whose write resizes a list: the list's new size is taken
// when it differs.
bool cShutdownApp::ResizeBySetting(uint16_t index, uint8_t v)
{
    struct Resize {
        uint16_t index;
        uint8_t ShutdownBlock1::*count;
        void (cShutdownApp::*resize)(uint8_t);
    };
    static constexpr Resize kResizes[] = {
        {kSetAnalogCount, &ShutdownBlock1::analogCount, &cShutdownApp::ResizeAnalog},
        {kSetDigitalCount, &ShutdownBlock1::digitalCount, &cShutdownApp::ResizeDigital},
        {kSetWellCount, &ShutdownBlock1::wellCount, &cShutdownApp::ResizeWells},
        {kSetLogCount, &ShutdownBlock1::logCount, &cShutdownApp::ResizeLog},
        {kSetOutputCount, &ShutdownBlock1::outputCount, &cShutdownApp::ResizeOutputs},
    };
    for (const Resize& r : kResizes) {
        if (r.index != index)
            continue;
        if (v != m_b1.*r.count) {
            (this->*r.resize)(v);
            MarkChanged();
            Schedule();
        }
        return true;
    }
    return false;
}

void cShutdownApp::SetWellApp(ShutdownWell& w, uint8_t app)
{
    if (app != 0) {
        w.a = Register{app, 1, 18};
        w.b = Register{app, 1, 17};
        w.c = Register{app, 1, 80};
        w.d = Register{app, 1, 15};
        w.e = Register{app, 1, 8};
        w.f = Register{app, 1, 15};
    } else {
        w.a = w.b = w.c = w.d = w.e = w.f = Register{};
    }
}

int cShutdownApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    const RegArraySpec* spec = array <= kLastArray ? kTable.Find(array) : nullptr;
    if (spec == nullptr)
        return array <= kLastArray ? 0 : CqxApp::RegisterSet(array, index, in, access);
    const uint32_t size = RegTypeWidth(spec->type);
    if (in == nullptr || access.size < size || (spec->rights & kRegWritable) == 0)
        return 0;
    AppLockHold lock(this);
    const uint8_t v8 = *static_cast<const uint8_t*>(in);
    bool marks = (spec->rights & kRegUnmarked) == 0;
    bool changed = false;
    void* dst = RegisterField(array, index);
    switch (array) {
    case kTexts:
        if (index == kStateText)
            dst = m_texts[1];
        break;
    case kSettings:
        if (index == kSetMode) {
            const uint8_t old = m_b1.mode;
            if (v8 == 1 && old == 2 && m_b1.manualTimeOut != 0)
                m_b5[kManualCountDown] = m_b5[kManualTimeOut];
            if (v8 == 2 && old != 2)
                m_enableRequest = true;
        } else if (index == kSetLogClear) {
            if (v8 != 0)
                for (ShutdownLogEntry& e : m_log)
                    e = ShutdownLogEntry{};
            MarkChanged();
            Schedule();
            return 1;
        } else if (ResizeBySetting(index, v8)) {
            return 1;
        } else if (index >= kSetRunBytesFirst && index <= kSetRunBytesLast) {
            marks = false;  // run time, not a setting
        }
        break;
    case kWords:
        if (index == kRunWordFirst || index == kRunWordFirst + 1)
            marks = false;
        break;
    case kWellApp:
        if (ShutdownWell* w = At(m_wells, index)) {
            SetWellApp(*w, v8);
            changed = true;
        }
        break;
    default: break;
    }
    bool differs = false;
    const int n = RegArraySet(*spec, dst, size, in, access, &differs);
    if (n > 0 && marks && (changed || differs)) {
        MarkChanged();
        Schedule();
    }
    return n;
}
