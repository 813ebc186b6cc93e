// The 57 register arrays of the shutdown app.
#include <cstdio>
#include <cstring>

#include "qxCommon/AppLock.h"
#include "shutdownApp/ShutdownApp.h"

namespace {

int ArrayType(uint8_t array)
{
    switch (array) {
    case 0: case 8: case 11: case 21: case 48: case 51:
        return RegTypeSTRING;
    case 2: case 10: case 20: case 35: case 36: case 37: case 38: case 39: case 41: case 50:
        return RegTypeREGISTER;
    case 4: case 12: case 13: case 14:
        return RegTypeFLOAT;
    case 5: case 9: case 54: case 55:
        return RegTypeULONG;
    case 18: case 19: case 27: case 28:
        return RegTypeUINT;
    case 1: case 3: case 6: case 7: case 15: case 16: case 17: case 22: case 23: case 24: case 25: case 26:
    case 29: case 30: case 31: case 32: case 33: case 34: case 40: case 42: case 49: case 52: case 53: case 56:
        return RegTypeUCHAR;
    default:
        return RegTypeInvalid;
    }
}

uint32_t TypeSize(int type)
{
    switch (type) {
    case RegTypeSTRING: return 65;
    case RegTypeREGISTER: case RegTypeFLOAT: case RegTypeULONG: return 4;
    case RegTypeUINT: return 2;
    case RegTypeUCHAR: return 1;
    default: return 0;
    }
}

// Arrays a host cannot write.
bool ReadOnly(uint8_t array)
{
    return array == 8 || array == 19 || array == 28 || array == 49 || array == 55 || array == 56 ||
           (array >= 43 && array <= 47);
}

// Arrays written without marking a change.
bool Unmarked(uint8_t array) { return array == 12 || array == 52; }

}  // namespace

int cShutdownApp::RegisterType(uint8_t array, uint16_t index)
{
    return array <= 56 ? ArrayType(array) : CqxApp::RegisterType(array, index);
}

int cShutdownApp::RegisterSize(uint8_t array, uint16_t index)
{
    return array <= 56 ? static_cast<int>(TypeSize(ArrayType(array))) : CqxApp::RegisterSize(array, index);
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

// The field of a point or list register; null when the index is past the
// list or the array has no such field.
namespace {
template <typename T>
T* At(std::vector<T>& list, uint16_t index)
{
    return index < list.size() ? &list[index] : nullptr;
}
}  // namespace

int cShutdownApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array > 56)
        return CqxApp::RegisterGet(array, index, out, access);
    const int type = ArrayType(array);
    const uint32_t size = TypeSize(type);
    if (size == 0 || out == nullptr || access.size < size)
        return 0;
    AppLockHold lock(this);
    uint8_t buffer[65] = {};
    const void* src = nullptr;
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    ShutdownAnalog* a = At(m_ai, index);
    ShutdownDigital* d = At(m_di, index);
    ShutdownOutput* o = At(m_do, index);
    ShutdownWell* w = At(m_wells, index);
    ShutdownLogEntry* l = At(m_log, index);
    switch (array) {
    case 0:
        if (index == 0)
            src = m_nameArea;
        else if (index == 1)
            src = m_texts[0];
        else if (index == 2) {
            std::snprintf(reinterpret_cast<char*>(buffer), 65, "%s", ShutdownStateText(m_b1.state));
            src = buffer;
        }
        break;
    case 1:
        if (index >= 8 && index <= 12) {
            src = &m_runBytes[index - 8];
        } else if (index < 20) {
            src = reinterpret_cast<const uint8_t*>(&m_b1) + index;
        }
        break;
    case 2:
        if (index < 4)
            src = reinterpret_cast<const uint8_t*>(&m_b2) + 4 * index;
        break;
    case 3:
        if (index < 9)
            src = reinterpret_cast<const uint8_t*>(&m_b3) + index;
        break;
    case 4:
        if (index < 3)
            src = reinterpret_cast<const uint8_t*>(&m_b4) + 4 * index;
        break;
    case 5:
        if (index == 13 || index == 14)
            src = &m_runWords[index - 13];
        else if (index < 17)
            src = &m_b5[index];
        break;
    case 6: if (l) src = &l->cause; break;
    case 7: if (l) src = &l->detail; break;
    case 8:
        if (l) {
            LogText(index, reinterpret_cast<char*>(buffer));
            src = buffer;
        }
        break;
    case 9: if (l) src = &l->time; break;
    case 10: if (a) src = &a->input; break;
    case 11: if (a) src = a->name; break;
    case 12: if (a) src = &a->value; break;
    case 13: if (a) src = &a->high; break;
    case 14: if (a) src = &a->low; break;
    case 15: if (a) src = &a->highTripped; break;
    case 16: if (a) src = &a->lowTripped; break;
    case 17: if (a) src = &a->startupFlags; break;
    case 18: if (a) src = &a->delay; break;
    case 19: if (a) { u16 = m_aiCount[index]; src = &u16; } break;
    case 20: if (d) src = &d->input; break;
    case 21: if (d) src = d->name; break;
    case 22: if (d) src = &d->value; break;
    case 23: if (d) src = &d->level; break;
    case 24: if (d) src = &d->tripped; break;
    case 25: if (d) src = &d->startup; break;
    case 26: if (d) src = &d->enable; break;
    case 27: if (d) src = &d->delay; break;
    case 28: if (d) { u16 = m_diCount[index]; src = &u16; } break;
    case 29: if (a) src = &a->enable; break;
    case 30: if (w) src = &w->app; break;
    case 31: if (w) src = &w->inputA; break;
    case 32: if (w) src = &w->inputB; break;
    case 33: if (w) src = &w->enable; break;
    case 34: if (w) src = &w->setting4; break;
    case 35: if (w) src = &w->a; break;
    case 36: if (w) src = &w->b; break;
    case 37: if (w) src = &w->c; break;
    case 38: if (w) src = &w->d; break;
    case 39: if (w) src = &w->e; break;
    case 40: if (w) src = &w->setting5; break;
    case 41: if (w) src = &w->f; break;
    case 42: if (w) src = &w->inputF; break;
    case 48: if (a) src = a->text; break;
    case 49: if (a) src = &a->readStatus; break;
    case 50: if (o) src = &o->output; break;
    case 51: if (o) src = o->name; break;
    case 52: if (o) src = &o->value; break;
    case 53: if (o) src = &o->action; break;
    case 54: if (o) src = &o->pulse; break;
    case 55: if (o) { u32 = m_doTimer[index]; src = &u32; } break;
    case 56: if (a) { u8 = static_cast<uint8_t>(2 * a->highTripped + a->lowTripped); src = &u8; } break;
    default: break;
    }
    if (src == nullptr)
        return 0;
    if (type == RegTypeSTRING) {
        std::memset(out, 0, 65);
        std::memcpy(out, src, strnlen(static_cast<const char*>(src), 64));
        return 65;
    }
    std::memcpy(out, src, size);
    return static_cast<int>(size);
}

int cShutdownApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array > 56)
        return CqxApp::RegisterSet(array, index, in, access);
    const int type = ArrayType(array);
    const uint32_t size = TypeSize(type);
    if (size == 0 || in == nullptr || access.size < size || ReadOnly(array))
        return 0;
    AppLockHold lock(this);
    const uint8_t v8 = *static_cast<const uint8_t*>(in);
    void* dst = nullptr;
    ShutdownAnalog* a = At(m_ai, index);
    ShutdownDigital* d = At(m_di, index);
    ShutdownOutput* o = At(m_do, index);
    ShutdownWell* w = At(m_wells, index);
    ShutdownLogEntry* l = At(m_log, index);
    switch (array) {
    case 0:
        if (index == 0) dst = m_nameArea;
        else if (index == 1) dst = m_texts[0];
        else if (index == 2) dst = m_texts[1];
        break;
    case 1:
        switch (index) {
        case 1: {
            const uint8_t old = m_b1.mode;
            if (v8 == 1 && old == 2 && m_b1.manualTimeOut != 0)
                m_b5[kManualCountDown] = m_b5[kManualTimeOut];
            if (v8 == 2 && old != 2)
                m_enableRequest = true;
            dst = &m_b1.mode;
            break;
        }
        case 2:
            if (v8 != 0)
                for (ShutdownLogEntry& e : m_log)
                    e = ShutdownLogEntry{};
            MarkChanged();
            Schedule();
            return 1;
        case 3: if (v8 != m_b1.analogCount) { ResizeAnalog(v8); MarkChanged(); Schedule(); } return 1;
        case 4: if (v8 != m_b1.digitalCount) { ResizeDigital(v8); MarkChanged(); Schedule(); } return 1;
        case 5: if (v8 != m_b1.wellCount) { ResizeWells(v8); MarkChanged(); Schedule(); } return 1;
        case 13: if (v8 != m_b1.logCount) { ResizeLog(v8); MarkChanged(); Schedule(); } return 1;
        case 14: if (v8 != m_b1.outputCount) { ResizeOutputs(v8); MarkChanged(); Schedule(); } return 1;
        default:
            if (index >= 8 && index <= 12) {
                m_runBytes[index - 8] = v8;
                return 1;
            }
            if (index < 20)
                dst = reinterpret_cast<uint8_t*>(&m_b1) + index;
            break;
        }
        break;
    case 2: if (index < 4) dst = reinterpret_cast<uint8_t*>(&m_b2) + 4 * index; break;
    case 3: if (index < 9) dst = reinterpret_cast<uint8_t*>(&m_b3) + index; break;
    case 4: if (index < 3) dst = reinterpret_cast<uint8_t*>(&m_b4) + 4 * index; break;
    case 5:
        if (index == 13 || index == 14) {
            std::memcpy(&m_runWords[index - 13], in, 4);
            return 4;
        }
        if (index < 17) dst = &m_b5[index];
        break;
    case 6: if (l) dst = &l->cause; break;
    case 7: if (l) dst = &l->detail; break;
    case 9: if (l) dst = &l->time; break;
    case 10: if (a) dst = &a->input; break;
    case 11: if (a) dst = a->name; break;
    case 12: if (a) dst = &a->value; break;
    case 13: if (a) dst = &a->high; break;
    case 14: if (a) dst = &a->low; break;
    case 15: if (a) dst = &a->highTripped; break;
    case 16: if (a) dst = &a->lowTripped; break;
    case 17: if (a) dst = &a->startupFlags; break;
    case 18: if (a) dst = &a->delay; break;
    case 20: if (d) dst = &d->input; break;
    case 21: if (d) dst = d->name; break;
    case 22: if (d) dst = &d->value; break;
    case 23: if (d) dst = &d->level; break;
    case 24: if (d) dst = &d->tripped; break;
    case 25: if (d) dst = &d->startup; break;
    case 26: if (d) dst = &d->enable; break;
    case 27: if (d) dst = &d->delay; break;
    case 29: if (a) dst = &a->enable; break;
    case 30:
        if (w) {
            if (v8 != 0) {
                w->a = Register{v8, 1, 18};
                w->b = Register{v8, 1, 17};
                w->c = Register{v8, 1, 80};
                w->d = Register{v8, 1, 15};
                w->e = Register{v8, 1, 8};
                w->f = Register{v8, 1, 15};
            } else {
                w->a = w->b = w->c = w->d = w->e = w->f = Register{};
            }
            dst = &w->app;
        }
        break;
    case 31: if (w) dst = &w->inputA; break;
    case 32: if (w) dst = &w->inputB; break;
    case 33: if (w) dst = &w->enable; break;
    case 34: if (w) dst = &w->setting4; break;
    case 35: if (w) dst = &w->a; break;
    case 36: if (w) dst = &w->b; break;
    case 37: if (w) dst = &w->c; break;
    case 38: if (w) dst = &w->d; break;
    case 39: if (w) dst = &w->e; break;
    case 40: if (w) dst = &w->setting5; break;
    case 41: if (w) dst = &w->f; break;
    case 42: if (w) dst = &w->inputF; break;
    case 48: if (a) dst = a->text; break;
    case 50: if (o) dst = &o->output; break;
    case 51: if (o) dst = o->name; break;
    case 52: if (o) dst = &o->value; break;
    case 53: if (o) dst = &o->action; break;
    case 54: if (o) dst = &o->pulse; break;
    default: break;
    }
    if (dst == nullptr)
        return 0;
    bool changed = false;
    if (type == RegTypeSTRING) {
        char text[65] = {};
        std::memcpy(text, in, strnlen(static_cast<const char*>(in), 64));
        changed = std::memcmp(dst, text, 65) != 0;
        std::memcpy(dst, text, 65);
    } else {
        changed = std::memcmp(dst, in, size) != 0;
        std::memcpy(dst, in, size);
    }
    if (array == 30)
        changed = true;
    if (changed && !Unmarked(array)) {
        MarkChanged();
        Schedule();
    }
    return static_cast<int>(size);
}
