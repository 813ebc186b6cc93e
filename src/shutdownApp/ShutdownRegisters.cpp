// The 57 register arrays of the shutdown app.
#include <cstddef>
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
    // Highest array number this app handles itself. Anything above it is passed on to CqxApp, so
    // an added array has to raise this value or its calls go to the base class.
    kLastArray = 56,
};

// Bytes of the settings array with a meaning of their own.
enum ShutdownSetting : uint16_t {
    // These numbers are byte positions in ShutdownBlock1, because register 1.n is read straight
    // from byte n of that block. Moving a field there means changing the number here.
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
// Both numbers also fall inside the 17 words of m_b5, but RegisterField diverts them to
// m_runWords, so the stored words 13 and 14 are not reachable through registers.
constexpr uint16_t kRunWordFirst = 13;  // 5.13, 5.14
constexpr uint16_t kStateText = 2;      // 0.2

// Where the registers of an array live: a fixed block (register n at n
// times the type's width) or a list (the field of entry n).
enum ShutdownBlock : uint8_t {
    // Record has no case for this value and returns null, so a row with this block has no stored
    // field.
    kInNone,
    kInSettings,
    kInReferences,
    kInStatus,
    kInSupply,
    kInWords,
    kInLog,
    kInAnalog,
    kInDigital,
    kInOutput,
    kInWell,
};

constexpr uint8_t kRW = kRegWritable;
constexpr uint8_t kRO = kRegReadOnly;
// Writable, but a changed value neither marks the app as changed nor schedules a save. It is used
// for the live point values 12.n and 52.n, which would otherwise cause a save whenever they moved.
constexpr uint8_t kQuiet = kRegWritable | kRegUnmarked;
// Each of these macros fills two columns of a row, the list and the byte offset of the field in
// its record. AI(high), for example, gives kInAnalog and 76: 4 bytes of input, 65 of name, 3 of
// padding and 4 of value come before it.
#define AI(f) kInAnalog, offsetof(ShutdownAnalog, f)
#define DI(f) kInDigital, offsetof(ShutdownDigital, f)
#define DO(f) kInOutput, offsetof(ShutdownOutput, f)
#define WELL(f) kInWell, offsetof(ShutdownWell, f)
#define LOG(f) kInLog, offsetof(ShutdownLogEntry, f)
// One row per array: number, type, rights, then where the value is stored. The type must match the
// field in the record, since its width decides how many bytes are checked and moved. Numbers 43 to
// 47 have no row, so reads and writes of them return 0. Rows without a block are served by code in
// RegisterGet or RegisterField.
constexpr RegArrayRow kArrays[] = {
    {kTexts, RegTypeSTRING, kRW},
    {kSettings, RegTypeUCHAR, kRW, kInSettings},
    {kReferences, RegTypeREGISTER, kRW, kInReferences},
    {kStatus, RegTypeUCHAR, kRW, kInStatus},
    {kSupply, RegTypeFLOAT, kRW, kInSupply},
    {kWords, RegTypeULONG, kRW, kInWords},
    {kLogCause, RegTypeUCHAR, kRW, LOG(cause)},
    {kLogDetail, RegTypeUCHAR, kRW, LOG(detail)},
    {kLogText, RegTypeSTRING, kRO},
    {kLogTime, RegTypeULONG, kRW, LOG(time)},
    {kAiInput, RegTypeREGISTER, kRW, AI(input)},
    {kAiName, RegTypeSTRING, kRW, AI(name)},
    {kAiValue, RegTypeFLOAT, kQuiet, AI(value)},
    {kAiHigh, RegTypeFLOAT, kRW, AI(high)},
    {kAiLow, RegTypeFLOAT, kRW, AI(low)},
    {kAiHighTripped, RegTypeUCHAR, kRW, AI(highTripped)},
    {kAiLowTripped, RegTypeUCHAR, kRW, AI(lowTripped)},
    {kAiStartupFlags, RegTypeUCHAR, kRW, AI(startupFlags)},
    {kAiDelay, RegTypeUINT, kRW, AI(delay)},
    {kAiCounter, RegTypeUINT, kRO},
    {kDiInput, RegTypeREGISTER, kRW, DI(input)},
    {kDiName, RegTypeSTRING, kRW, DI(name)},
    {kDiValue, RegTypeUCHAR, kRW, DI(value)},
    {kDiLevel, RegTypeUCHAR, kRW, DI(level)},
    {kDiTripped, RegTypeUCHAR, kRW, DI(tripped)},
    {kDiStartup, RegTypeUCHAR, kRW, DI(startup)},
    {kDiEnable, RegTypeUCHAR, kRW, DI(enable)},
    {kDiDelay, RegTypeUINT, kRW, DI(delay)},
    {kDiCounter, RegTypeUINT, kRO},
    {kAiEnable, RegTypeUCHAR, kRW, AI(enable)},
    {kWellApp, RegTypeUCHAR, kRW, WELL(app)},
    {kWellInputA, RegTypeUCHAR, kRW, WELL(inputA)},
    {kWellInputB, RegTypeUCHAR, kRW, WELL(inputB)},
    {kWellEnable, RegTypeUCHAR, kRW, WELL(enable)},
    {kWellSetting4, RegTypeUCHAR, kRW, WELL(setting4)},
    {kWellRegA, RegTypeREGISTER, kRW, WELL(a)},
    {kWellRegB, RegTypeREGISTER, kRW, WELL(b)},
    {kWellRegC, RegTypeREGISTER, kRW, WELL(c)},
    {kWellRegD, RegTypeREGISTER, kRW, WELL(d)},
    {kWellRegE, RegTypeREGISTER, kRW, WELL(e)},
    {kWellSetting5, RegTypeUCHAR, kRW, WELL(setting5)},
    {kWellRegF, RegTypeREGISTER, kRW, WELL(f)},
    {kWellInputF, RegTypeUCHAR, kRW, WELL(inputF)},
    {kAiText, RegTypeSTRING, kRW, AI(text)},
    {kAiReadStatus, RegTypeUCHAR, kRO, AI(readStatus)},
    {kDoOutput, RegTypeREGISTER, kRW, DO(output)},
    {kDoName, RegTypeSTRING, kRW, DO(name)},
    {kDoValue, RegTypeUCHAR, kQuiet, DO(value)},
    {kDoAction, RegTypeUCHAR, kRW, DO(action)},
    {kDoPulse, RegTypeULONG, kRW, DO(pulse)},
    {kDoTimer, RegTypeULONG, kRO},
    {kAiTripState, RegTypeUCHAR, kRO},
};
#undef AI
#undef DI
#undef DO
#undef WELL
#undef LOG
constexpr RegArrayTable kTable = MakeRegArrayTable(kArrays);

// Entry of a list, or null past its end. The pointer is good only until the list is resized, so it
// is used under the app lock and not kept.
template <typename T>
T* At(std::vector<T>& list, uint16_t index)
{
    return index < list.size() ? &list[index] : nullptr;
}

}  // namespace

// The index plays no part for the app's own arrays: the type is reported even for an entry the
// list does not have.
int cShutdownApp::RegisterType(uint8_t array, uint16_t index)
{
    return array <= kLastArray ? kTable.Type(array) : CqxApp::RegisterType(array, index);
}

int cShutdownApp::RegisterSize(uint8_t array, uint16_t index)
{
    return array <= kLastArray ? static_cast<int>(kTable.Size(array)) : CqxApp::RegisterSize(array, index);
}

// Builds the text from the stored cause and detail at each read, so no text is kept in the log.
// The caller must have checked n against the log size and must supply 65 bytes.
void cShutdownApp::LogText(uint16_t n, char* out65)
{
    std::memset(out65, 0, 65);
    const ShutdownLogEntry& e = m_log[n];
    if (e.cause > 9) {
        std::snprintf(out65, 65, "?[%d]", e.cause);
        return;
    }
    // For a start, the detail is the start kind. A cleared entry has cause 0 and detail 0, and so
    // reads "-".
    if (e.cause == 0) {
        static const char* const kStarts[6] = {"-", "START/LCL", "START/REM", "START/MANUAL", "START/MAN_TO",
                                               "START/ENABLE"};
        // The table ends at kind 5, so a larger detail must not be used as an index and is shown
        // as a number.
        if (e.detail > 5)
            std::snprintf(out65, 65, "STARTUP?-[%d]", e.detail);
        else
            std::snprintf(out65, 65, "%s", kStarts[e.detail]);
        return;
    }
    if (e.cause == kShutDigital || e.cause == kShutLowAnalog || e.cause == kShutHighAnalog) {
        // For these causes the detail is the zero-based number of the point. The name is looked up
        // now, so renaming a point also changes the text of its old entries, and an entry whose
        // point was removed by shrinking the list reads "Invalid".
        const char* name = "Invalid";
        if (e.cause == kShutDigital && e.detail < m_di.size())
            name = m_di[e.detail].name;
        else if (e.cause != kShutDigital && e.detail < m_ai.size())
            name = m_ai[e.detail].name;
        // The name is cut at 52 characters to keep room for the cause: 52 plus the 3 of the
        // separator leaves 9 of the 64 usable characters. Points are shown counted from 1, so
        // detail 2 prints [3].
        std::snprintf(out65, 65, "%.52s / %s[%d]", name, ShutdownCauseText(e.cause), e.detail + 1);
        return;
    }
    std::snprintf(out65, 65, "%s", ShutdownCauseText(e.cause));
}

// Record n of a block or list: null past its end.
uint8_t* cShutdownApp::Record(uint8_t block, uint16_t n, uint32_t width)
{
    // The whole register must lie inside the block. For m_b5, 68 bytes with width 4, index 16 ends
    // exactly at 68 and is accepted, while 17 would end at 72 and gives null.
    auto fixed = [n, width](auto& b) -> uint8_t* {
        return (n + 1u) * width <= sizeof b ? reinterpret_cast<uint8_t*>(&b) + n * width : nullptr;
    };
    // The width is not needed here: n selects a whole record, and RegisterField adds the offset of
    // the field.
    auto entry = [n](auto& list) -> uint8_t* {
        return n < list.size() ? reinterpret_cast<uint8_t*>(&list[n]) : nullptr;
    };
    switch (block) {
    case kInSettings: return fixed(m_b1);
    case kInReferences: return fixed(m_b2);
    case kInStatus: return fixed(m_b3);
    case kInSupply: return fixed(m_b4);
    case kInWords: return fixed(m_b5);
    case kInLog: return entry(m_log);
    case kInAnalog: return entry(m_ai);
    case kInDigital: return entry(m_di);
    case kInOutput: return entry(m_do);
    case kInWell: return entry(m_wells);
    default: return nullptr;
    }
}

// The one place of a stored register: read and write both find its field
// here. Null where the array has no such register (the computed ones are
// read and written apart).
void* cShutdownApp::RegisterField(uint8_t array, uint16_t index)
{
    if (array == kTexts)
        return index == 0 ? m_nameArea : index == 1 ? m_texts[0] : nullptr;
    // Run-time values shown in place of reserved settings.
    if (array == kSettings && index >= kSetRunBytesFirst && index <= kSetRunBytesLast)
        return &m_runBytes[index - kSetRunBytesFirst];
    // These must be caught before the table lookup, which would find the stored words of m_b5
    // instead.
    if (array == kWords && (index == kRunWordFirst || index == kRunWordFirst + 1))
        return &m_runWords[index - kRunWordFirst];
    const RegArrayRow* row = kTable.Find(array);
    if (row == nullptr)
        return nullptr;
    // The offset is added only to a record that exists, so null stays null. A pointer into a list
    // is valid until that list is resized, so callers hold the app lock while using it.
    uint8_t* record = Record(row->block, index, RegTypeWidth(row->type));
    return record != nullptr ? record + row->offset : nullptr;
}

int cShutdownApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    const RegArrayRow* row = array <= kLastArray ? kTable.Find(array) : nullptr;
    if (row == nullptr)
        return array <= kLastArray ? 0 : CqxApp::RegisterGet(array, index, out, access);
    // Held until return, because src may point into a list that a count write through RegisterSet
    // could resize.
    AppLockHold lock(this);
    // The computed registers: their value lives in no field.
    char text[65] = {};
    // Declared outside the switch because src may point at one of them until RegArrayGet has run.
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
    // The bound checked is that of m_ai, so m_aiCount must be kept at the same length. The same
    // holds for m_diCount with m_di and m_doTimer with m_do.
    case kAiCounter: if (index < m_ai.size()) { u16 = m_aiCount[index]; src = &u16; } break;
    case kDiCounter: if (index < m_di.size()) { u16 = m_diCount[index]; src = &u16; } break;
    case kDoTimer: if (index < m_do.size()) { u32 = m_doTimer[index]; src = &u32; } break;
    case kAiTripState:
        if (const ShutdownAnalog* a = At(m_ai, index)) {
            // Joins both trip flags in one number. With flags of 0 or 1 the result is 0 for none,
            // 1 for low, 2 for high and 3 for both.
            u8 = static_cast<uint8_t>(2 * a->highTripped + a->lowTripped);
            src = &u8;
        }
        break;
    default: src = RegisterField(array, index); break;
    }
    return RegArrayGet(*row, src, out, access);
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
    // Pairs each count setting with its field and its resize method. A new list with a count
    // setting needs a row here, otherwise the write would change the count byte and leave the list
    // as it was.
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
        // Writing the present count back does nothing, so no save is scheduled. The count byte is
        // not set here; that is left to the resize method.
        if (v != m_b1.*r.count) {
            (this->*r.resize)(v);
            MarkChanged();
            Schedule();
        }
        // True means the index is a count setting, whether or not the size changed. RegisterSet
        // then returns 1 without storing the byte itself.
        return true;
    }
    return false;
}

// Points the six references of a well at fixed registers of the given app; app 7 makes a {7, 1,
// 18}. App 0 clears them. Any references written singly before are replaced. The app number itself
// is stored by RegisterSet afterwards.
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
    const RegArrayRow* row = array <= kLastArray ? kTable.Find(array) : nullptr;
    if (row == nullptr)
        return array <= kLastArray ? 0 : CqxApp::RegisterSet(array, index, in, access);
    const uint32_t size = RegTypeWidth(row->type);
    // Checked before anything is read or changed, so a refused write has no side effects. It also
    // guarantees that the first byte can be read below.
    if (in == nullptr || access.size < size || (row->rights & kRegWritable) == 0)
        return 0;
    AppLockHold lock(this);
    // First byte of the value, meaningful only for the byte arrays; the cases below that use it
    // are all of that type.
    const uint8_t v8 = *static_cast<const uint8_t*>(in);
    bool marks = (row->rights & kRegUnmarked) == 0;
    bool changed = false;
    void* dst = RegisterField(array, index);
    switch (array) {
    case kTexts:
        // Register 0.2 is two things: a read gives the state text, a write goes to this text.
        // RegisterField returns null for it, so the target is set here.
        if (index == kStateText)
            dst = m_texts[1];
        break;
    case kSettings:
        if (index == kSetMode) {
            // The old mode has to be read now, as RegArraySet stores the new one only after the
            // switch.
            const uint8_t old = m_b1.mode;
            // Only a change from automatic to manual loads the count-down, and only with the
            // time-out switched on. With 5.16 at 600, 5.15 becomes 600. Going from disabled to
            // manual leaves the count-down alone.
            if (v8 == 1 && old == 2 && m_b1.manualTimeOut != 0)
                m_b5[kManualCountDown] = m_b5[kManualTimeOut];
            // Only a request is noted here, and writing 2 while already in mode 2 does not raise
            // it again.
            if (v8 == 2 && old != 2)
                m_enableRequest = true;
        } else if (index == kSetLogClear) {
            // The entries are blanked but their number stays, so the log keeps its size. The
            // written value acts as a command and is not stored in the settings.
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
        // As with the run-time bytes, writing these words must not cause a save.
        if (index == kRunWordFirst || index == kRunWordFirst + 1)
            marks = false;
        break;
    case kWellApp:
        if (ShutdownWell* w = At(m_wells, index)) {
            SetWellApp(*w, v8);
            // RegArraySet compares only the register being written. Writing the same app number
            // again can still reset the six references, so the change is flagged here.
            changed = true;
        }
        break;
    default: break;
    }
    bool differs = false;
    const int n = RegArraySet(*row, dst, size, in, access, &differs);
    // A save is scheduled only when the write succeeded, the array counts as a setting, and
    // something really changed. Clients that keep writing the same value therefore cause no file
    // writes.
    if (n > 0 && marks && (changed || differs)) {
        MarkChanged();
        Schedule();
    }
    return n;
}
