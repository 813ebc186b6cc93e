// The registers of the valve control app.
#include <cstring>

#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "valveApp/ValveApp.h"

namespace {

int ArrayType(uint8_t array)
{
    switch (array) {
    case 0: return RegTypeUCHAR;
    case 1: return RegTypeUINT;
    case 2: return RegTypeFLOAT;
    case 3: case 4: case 6: return RegTypeSTRUCT;
    case 5: return RegTypeREGISTER;
    case 7: return RegTypeULONG;
    case 8: return RegTypeSTRING;
    default: return RegTypeInvalid;
    }
}

uint32_t ArraySize(uint8_t array)
{
    static const uint32_t kSizes[9] = {1, 2, 4, 70, 35, 4, 11, 4, 65};
    return array < 9 ? kSizes[array] : 0;
}

uint16_t* U16Field(ValveConfig& c, uint16_t index)
{
    uint16_t* const fields[20] = {&c.feature,    &c.setting226, &c.mode,         &c.option,        &c.setting174,
                                  &c.statusCopy, &c.statusBytes, nullptr,        nullptr,          nullptr,
                                  &c.fixedPulse, &c.progress,   &c.retryLimit,   &c.closedMinutes, &c.openMinutes,
                                  &c.closedCount, &c.openCount, &c.cycleTime,    &c.position,      nullptr};
    return index < 20 ? fields[index] : nullptr;
}

int16_t* I16Field(ValveConfig& c, uint16_t index)
{
    switch (index) {
    case 7: return &c.flow.gain;
    case 8: return &c.pressure.gain;
    case 9: return &c.rate.gain;
    case 19: return &c.reverse;
    default: return nullptr;
    }
}

float* FloatField(ValveConfig& c, ValveData& d, uint16_t index)
{
    ValveNomination& r = d.nomination;
    float* const fields[35] = {
        &c.lowSupply,          &c.pressure.maximum,   &c.pressure.minimum, &c.pressure.setPoint,
        &c.pressure.deadband,  &c.lineDrop,           &c.overrideSetPoint, &c.restartLimit,
        &c.flow.maximum,       &c.flow.minimum,       &c.flow.setPoint,    &c.flow.deadband,
        &c.rate.maximum,       &c.rate.minimum,       &c.rate.setPoint,    &c.rate.deadband,
        &c.lineLength,         &c.pipeDiameter,       &d.supply,           &d.convertedRate,
        &d.upstream,           &c.prevReading,        &c.reading,          &c.delivered,
        &r.deliveredPercent,   &r.delivered,          &c.hostNomination.volume, &c.hostNomination.nextVolume,
        &r.volume,             &r.nextVolume,         &r.prevVolume,       &r.prevDeliveredPercent,
        &r.prevDelivered,      &d.ratePv,             &c.positionPercent};
    return index < 35 ? fields[index] : nullptr;
}

PackedDateTime* DateField(ValveNomination& r, uint16_t index)
{
    PackedDateTime* const fields[6] = {&r.start, &r.end, &r.nextStart, &r.nextEnd, &r.prevStart, &r.prevEnd};
    return index < 6 ? fields[index] : nullptr;
}

Register* RegisterField(ValveConfig& c, uint16_t index)
{
    if (index < 10)
        return &c.inputs[index];
    if (index >= 11 && index <= 14)
        return &c.ioInputs[index - 11];
    switch (index) {
    case 15: return &c.openOutput;
    case 16: return &c.closeOutput;
    case 17: return &c.positionOutput;
    default: return nullptr;
    }
}

}  // namespace

int CvalveApp::RegisterType(uint8_t array, uint16_t index)
{
    return array < 9 ? ArrayType(array) : CqxApp::RegisterType(array, index);
}

int CvalveApp::RegisterSize(uint8_t array, uint16_t index)
{
    return array < 9 ? static_cast<int>(ArraySize(array)) : CqxApp::RegisterSize(array, index);
}

int CvalveApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array >= 9)
        return CqxApp::RegisterGet(array, index, out, access);
    AppLockHold lock(this);
    ValveConfig& c = m_cfg;
    ValveData& d = m_data;
    switch (array) {
    case 0: {
        const uint8_t modeIndex = ValveModeIndex(c.mode & 0x1F);
        const uint8_t bytes[20] = {c.closedEndSource,
                                   c.shutInRetries,
                                   c.retriesLeft,
                                   c.counter,
                                   static_cast<uint8_t>(c.positioner),
                                   c.hostNomination.pending,
                                   d.nomination.active,
                                   modeIndex,
                                   c.runApp,
                                   c.channel,
                                   c.ioApp,
                                   d.nomination.flags,
                                   d.nomination.nextFlags,
                                   d.nomination.prevFlags,
                                   c.outputType,
                                   c.aoChannel,
                                   d.moduleInfo[0],
                                   d.moduleInfo[1],
                                   d.moduleInfo[2],
                                   d.moduleInfo[3]};
        return index < 20 ? RegPutValue(out, access, bytes[index]) : 0;
    }
    case 1: {
        uint16_t v = 0;
        if (uint16_t* f = U16Field(c, index))
            std::memcpy(&v, f, 2);
        else if (int16_t* g = I16Field(c, index))
            std::memcpy(&v, g, 2);
        else
            return 0;
        if (index == 0 && (c.pulseMeter != 0))
            v |= 0x40;
        return RegPutValue(out, access, v);
    }
    case 2: {
        float* f = FloatField(c, d, index);
        if (f == nullptr)
            return 0;
        float v = 0;
        std::memcpy(&v, f, 4);
        return RegPutValue(out, access, v);
    }
    case 3:
        if (index != 0 || access.size < 70)
            return 0;
        std::memcpy(out, &c.nomination, 70);
        return 70;
    case 4:
        if (index != 0 || access.size < 35)
            return 0;
        std::memcpy(out, &c.hostNomination, 35);
        return 35;
    case 5: {
        Register r{};
        if (index == 10)
            r = Register{c.aoApp, c.aoArray, c.aoIndex};
        else if (Register* f = RegisterField(c, index))
            std::memcpy(&r, f, 4);
        else
            return 0;
        return RegPutValue(out, access, r);
    }
    case 6: {
        if (access.size < 11)
            return 0;
        char text[11];
        GetUnitText(index, text);
        std::memcpy(out, text, 11);
        return 11;
    }
    case 7: {
        PackedDateTime* f = DateField(d.nomination, index);
        if (f == nullptr)
            return 0;
        const PackedDateTime date = *f;
        uint32_t s = 0;
        if (!PackedDateToSecondsChecked(&date, &s))
            s = 0;
        return RegPutValue(out, access, s);
    }
    default:
        if (index != 0 || access.size < 65)
            return 0;
        std::memset(out, 0, 65);
        std::memcpy(out, c.text, strnlen(c.text, 64));
        return 65;
    }
}

int CvalveApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array >= 9)
        return CqxApp::RegisterSet(array, index, in, access);
    const uint32_t size = ArraySize(array);
    if (in == nullptr || access.size < size)
        return 0;
    bool outputs = false, defaults = false;
    int result = 0;
    {
        AppLockHold lock(this);
        ValveConfig& c = m_cfg;
        ValveData& d = m_data;
        switch (array) {
        case 0: {
            const uint8_t v = *static_cast<const uint8_t*>(in);
            switch (index) {
            case 0: c.closedEndSource = v; break;
            case 1: c.shutInRetries = v; break;
            case 2: c.retriesLeft = v; break;
            case 3: c.counter = v; break;
            case 4: c.positioner = v; outputs = true; break;
            case 5: c.hostNomination.pending = v; break;
            case 6: d.nomination.active = v; break;
            case 7:
                if (v > 12)
                    return 0;
                c.mode = static_cast<uint16_t>((c.mode & 0x7FE0) | ValveModeCode(v));
                break;
            case 8:
                defaults = c.runApp != v;
                c.runApp = v;
                break;
            case 9:
                if (v > 7)
                    return 0;
                c.channel = v;
                outputs = true;
                break;
            case 11: d.nomination.flags = v; break;
            case 12: d.nomination.nextFlags = v; break;
            case 13: d.nomination.prevFlags = v; break;
            case 14:
                c.outputType = v;
                if (v == 1 || v == 2)
                    c.positioner = 1;
                outputs = true;
                break;
            case 15: c.aoChannel = v; outputs = true; break;
            default: return 0;
            }
            result = 1;
            break;
        }
        case 1: {
            uint16_t v = 0;
            std::memcpy(&v, in, 2);
            if (uint16_t* f = U16Field(c, index)) {
                if (index == 2)
                    v &= 0x7FFF;  // applied by the next cycle
                std::memcpy(f, &v, 2);
            } else if (int16_t* g = I16Field(c, index)) {
                std::memcpy(g, &v, 2);
            } else {
                return 0;
            }
            result = 2;
            break;
        }
        case 2: {
            if (!(index <= 23 || index == 26 || index == 27 || index == 33))
                return 0;
            float* f = FloatField(c, d, index);
            std::memcpy(f, in, 4);
            result = 4;
            break;
        }
        case 4:
            if (index != 0)
                return 0;
            std::memcpy(&c.hostNomination, in, 35);
            result = 35;
            break;
        case 5: {
            Register* f = index == 10 ? nullptr : RegisterField(c, index);
            if (f == nullptr)
                return 0;
            std::memcpy(f, in, 4);
            outputs = index == 17;
            result = 4;
            break;
        }
        case 7: {
            PackedDateTime* f = DateField(d.nomination, index);
            if (f == nullptr)
                return 0;
            uint32_t s = 0;
            std::memcpy(&s, in, 4);
            PackedDateTime date{};
            SecondsToPackedDate(&date, s);
            *f = date;
            result = 4;
            break;
        }
        case 8: {
            if (index != 0)
                return 0;
            const char* text = static_cast<const char*>(in);
            std::memset(c.text, 0, sizeof c.text);
            std::memcpy(c.text, text, strnlen(text, sizeof c.text - 1));
            result = 65;
            break;
        }
        default:
            return 0;
        }
        if (defaults)
            ApplyDefaultInputs();
        // A mode written before the first cycle is a fresh command, not a
        // stored one the restart rule holds back.
        if ((array == 0 && index == 7) || (array == 1 && index == 2))
            d.firstCycle = 0;
        m_configChanged = 1;
    }
    Schedule();
    if (outputs)
        InitOutputs();
    return result;
}
