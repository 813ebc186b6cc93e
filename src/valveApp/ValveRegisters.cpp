// The registers of the valve control app.
#include <cstring>

#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "valveApp/ValveApp.h"

namespace {

// The register arrays, named by what they hold.
enum ValveArray : uint8_t {
    // The values index the type and size tables below, so a new array needs an entry in both and a
    // higher kArrayCount.
    kBytes = 0,
    kWords = 1,
    kFloats = 2,
    kNominationRecord = 3,  // 70 bytes, read
    kHostNomination = 4,    // 35 bytes
    kReferences = 5,
    kUnitTexts = 6,  // 11 bytes, read
    kDates = 7,      // seconds since 1970
    kText = 8,
    kArrayCount = 9,
};

// Bytes of array 0 with a rule of their own.
enum ValveByte : uint16_t {
    kBytePositioner = 4,
    // Served as an index that is converted to and from the code in the low five bits of the mode
    // word, so ByteField has no entry for it.
    kByteMode = 7,  // a mode index 0..12
    kByteRunApp = 8,
    kByteChannel = 9,
    kByteIoApp = 10,  // read only
    kByteOutputType = 14,
    kByteAoChannel = 15,
    kByteCount = 20,
};
constexpr uint16_t kWordMode = 2;
constexpr uint16_t kRefAnalogOutput = 10;  // the stored analog output address, read only
constexpr uint16_t kRefPositionOutput = 17;

// The index plays no part: one type holds for a whole array. Words 7, 8, 9 and 19 are therefore
// announced as unsigned although their fields are signed.
int ArrayType(uint8_t array)
{
    static const int kTypes[kArrayCount] = {RegTypeUCHAR,  RegTypeUINT,     RegTypeFLOAT,
                                            RegTypeSTRUCT, RegTypeSTRUCT,   RegTypeREGISTER,
                                            RegTypeSTRUCT, RegTypeULONG,    RegTypeSTRING};
    return array < kArrayCount ? kTypes[array] : RegTypeInvalid;
}

// Gives the bytes of one element, which RegisterSet also uses as the least size a write must
// bring. Outside the table it gives 0.
uint32_t ArraySize(uint8_t array)
{
    static const uint32_t kSizes[kArrayCount] = {1, 2, 4, 70, 35, 4, 11, 4, 65};
    return array < kArrayCount ? kSizes[array] : 0;
}

// The plain bytes of array 0 (the positioner and the mode index are
// converted apart); read and write both find a byte here.
uint8_t* ByteField(ValveConfig& c, ValveData& d, uint16_t index)
{
    // The position in the list is the register index. The null entries at 4 and 7 are the two
    // converted bytes, which callers must handle before they come here. Nomination bytes point
    // into ValveData, except 5, the host's pending byte.
    uint8_t* const fields[kByteCount] = {&c.closedEndSource,
                                         &c.shutInRetries,
                                         &c.retriesLeft,
                                         &c.counter,
                                         nullptr,
                                         &c.hostNomination.pending,
                                         &d.nomination.active,
                                         nullptr,
                                         &c.runApp,
                                         &c.channel,
                                         &c.ioApp,
                                         &d.nomination.flags,
                                         &d.nomination.nextFlags,
                                         &d.nomination.prevFlags,
                                         &c.outputType,
                                         &c.aoChannel,
                                         &d.moduleInfo[0],
                                         &d.moduleInfo[1],
                                         &d.moduleInfo[2],
                                         &d.moduleInfo[3]};
    return index < kByteCount ? fields[index] : nullptr;
}

// Finds the unsigned words. Null at 7, 8, 9 and 19 sends the caller on to I16Field, so the two
// functions together cover 0 to 19 without overlap. The register order differs from the record's:
// 13 is closedMinutes and 14 openMinutes.
uint16_t* U16Field(ValveConfig& c, uint16_t index)
{
    uint16_t* const fields[20] = {&c.feature,    &c.setting226, &c.mode,         &c.option,        &c.setting174,
                                  &c.statusCopy, &c.statusBytes, nullptr,        nullptr,          nullptr,
                                  &c.fixedPulse, &c.progress,   &c.retryLimit,   &c.closedMinutes, &c.openMinutes,
                                  &c.closedCount, &c.openCount, &c.cycleTime,    &c.position,      nullptr};
    return index < 20 ? fields[index] : nullptr;
}

// Holds the signed words that U16Field leaves out. Callers copy the raw bits, so a gain of -1
// reads as 65535 and writing 65535 stores -1.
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

// Mixes fields of both blocks, so a float write may land in the working data as well as in the
// configuration. Percent comes before amount here, 24 then 25 and 31 then 32, the reverse of their
// order in the record.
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

// Takes the nomination as a parameter; both callers pass the copy in ValveData.
PackedDateTime* DateField(ValveNomination& r, uint16_t index)
{
    PackedDateTime* const fields[6] = {&r.start, &r.end, &r.nextStart, &r.nextEnd, &r.prevStart, &r.prevEnd};
    return index < 6 ? fields[index] : nullptr;
}

Register* RegisterField(ValveConfig& c, uint16_t index)
{
    // Index 10 matches neither range nor any case and gives null, because the analog output
    // address is stored as three separate fields rather than as a Register.
    if (index < 10)
        return &c.inputs[index];
    // Index 13 gives ioInputs[2], which is input 1 in the stored order 3, 4, 1, 2.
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

// Arrays from kArrayCount up belong to the base class; the four register methods all split at that
// same limit.
int CvalveApp::RegisterType(uint8_t array, uint16_t index)
{
    return array < kArrayCount ? ArrayType(array) : CqxApp::RegisterType(array, index);
}

// Answers with the element size for the app's own arrays, whatever the index, so a size is no
// proof that the register exists; RegisterGet returns 0 for a missing one.
int CvalveApp::RegisterSize(uint8_t array, uint16_t index)
{
    return array < kArrayCount ? static_cast<int>(ArraySize(array)) : CqxApp::RegisterSize(array, index);
}

// Returns 0 when the register does not exist or, for the records and texts, when the caller's area
// is too small. The lock is held until the return, so a record or a float is copied whole with no
// writer under the same lock in between.
int CvalveApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array >= kArrayCount)
        return CqxApp::RegisterGet(array, index, out, access);
    AppLockHold lock(this);
    ValveConfig& c = m_cfg;
    ValveData& d = m_data;
    switch (array) {
    case kBytes: {
        uint8_t v = 0;
        // The two converted bytes are tested first, since ByteField would answer null for them and
        // the read would fail.
        if (index == kBytePositioner)
            v = static_cast<uint8_t>(c.positioner);
        else if (index == kByteMode)
            v = ValveModeIndex(c.mode & 0x1F);
        else if (const uint8_t* f = ByteField(c, d, index))
            v = *f;
        else
            return 0;
        return RegPutValue(out, access, v);
    }
    case kWords: {
        uint16_t v = 0;
        // The packed struct puts many words at odd offsets, progress at 193 for one, so the value
        // is copied by bytes instead of being loaded through the typed pointer.
        if (uint16_t* f = U16Field(c, index))
            std::memcpy(&v, f, 2);
        else if (int16_t* g = I16Field(c, index))
            std::memcpy(&v, g, 2);
        else
            return 0;
        // Bit 0x40 is added to the value read only; the stored feature word stays as it is.
        if (index == 0 && (c.pulseMeter != 0))
            v |= 0x40;
        return RegPutValue(out, access, v);
    }
    case kFloats: {
        float* f = FloatField(c, d, index);
        if (f == nullptr)
            return 0;
        float v = 0;
        std::memcpy(&v, f, 4);
        return RegPutValue(out, access, v);
    }
    case kNominationRecord:
        // The record can only be read whole, so a smaller area gets nothing rather than a part.
        if (index != 0 || access.size < 70)
            return 0;
        std::memcpy(out, &c.nomination, 70);
        return 70;
    case kHostNomination:
        if (index != 0 || access.size < 35)
            return 0;
        std::memcpy(out, &c.hostNomination, 35);
        return 35;
    case kReferences: {
        Register r{};
        // Builds the reference from its three stored parts, since there is no Register field to
        // copy.
        if (index == kRefAnalogOutput)
            r = Register{c.aoApp, c.aoArray, c.aoIndex};
        else if (Register* f = RegisterField(c, index))
            std::memcpy(&r, f, 4);
        else
            return 0;
        return RegPutValue(out, access, r);
    }
    case kUnitTexts: {
        // GetUnitText fills a local buffer first, and all 11 bytes are then copied to the caller.
        if (access.size < 11)
            return 0;
        char text[11];
        GetUnitText(index, text);
        std::memcpy(out, text, 11);
        return 11;
    }
    case kDates: {
        PackedDateTime* f = DateField(d.nomination, index);
        if (f == nullptr)
            return 0;
        const PackedDateTime date = *f;
        uint32_t s = 0;
        // A date that fails the conversion reads as 0 instead of failing the read.
        if (!PackedDateToSecondsChecked(&date, &s))
            s = 0;
        return RegPutValue(out, access, s);
    }
    // Only the text array can arrive here, as higher arrays have gone to the base class.
    default:
        if (index != 0 || access.size < 65)
            return 0;
        // The area is cleared before at most 64 characters are copied, so the result ends in a
        // zero even if the stored text fills all 65 bytes.
        std::memset(out, 0, 65);
        std::memcpy(out, c.text, strnlen(c.text, 64));
        return 65;
    }
}

// A write of a byte of array 0 under the lock: false when refused; outputs
// and defaults tell what the caller redoes after the lock is let go.
bool CvalveApp::SetByte(uint16_t index, uint8_t v, bool* outputs, bool* defaults)
{
    ValveConfig& c = m_cfg;
    switch (index) {
    case kBytePositioner:
        c.positioner = v;
        *outputs = true;
        return true;
    case kByteMode:
        // Thirteen modes exist, 0 to 12; a higher index is refused before anything changes.
        if (v > 12)
            return false;
        // Replaces the low five bits with the new code, keeps bits 5 to 14 and drops bit 15. A
        // stored 0x8043 gives 0x0040 before the code is merged in.
        c.mode = static_cast<uint16_t>((c.mode & 0x7FE0) | ValveModeCode(v));
        return true;
    // Compares with the old value before the store below, so writing the same app again does not
    // reset the inputs.
    case kByteRunApp: *defaults = c.runApp != v; break;
    case kByteChannel:
        // Channels run from 0 to 7. The check stands before the output flag, so a refused write
        // asks for no new setup.
        if (v > 7)
            return false;
        *outputs = true;
        break;
    case kByteOutputType:
        // Output types 1 and 2 also turn the positioner on; other types leave it as it was.
        if (v == 1 || v == 2)
            c.positioner = 1;
        *outputs = true;
        break;
    case kByteAoChannel: *outputs = true; break;
    case kByteIoApp: return false;
    default:
        // Covers the module bytes 16 to 19 as well as every index past the end.
        if (index >= 16)  // the module's information
            return false;
        break;
    }
    uint8_t* f = ByteField(c, m_data, index);
    if (f == nullptr)
        return false;
    *f = v;
    return true;
}

// Checks the size, stores the value under the lock, then does the follow-up work once the lock is
// released. Every refusal returns 0 from inside, which skips the change mark, the schedule call
// and the output setup. A successful write returns the size of the element.
int CvalveApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array >= kArrayCount)
        return CqxApp::RegisterSet(array, index, in, access);
    const uint32_t size = ArraySize(array);
    // One check for all arrays lets the cases below copy their full element without testing again;
    // a text write must therefore bring 65 bytes even for a short string.
    if (in == nullptr || access.size < size)
        return 0;
    bool outputs = false, defaults = false;
    int result = 0;
    {
        AppLockHold lock(this);
        ValveConfig& c = m_cfg;
        ValveData& d = m_data;
        switch (array) {
        case kBytes: {
            const uint8_t v = *static_cast<const uint8_t*>(in);
            if (!SetByte(index, v, &outputs, &defaults))
                return 0;
            result = 1;
            break;
        }
        case kWords: {
            uint16_t v = 0;
            std::memcpy(&v, in, 2);
            // The signed fields are tried second, and an index found in neither list is refused.
            if (uint16_t* f = U16Field(c, index)) {
                if (index == kWordMode)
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
        case kFloats: {
            // Writable are 0 to 23, 26, 27 and 33. Refused are the delivery results 24 and 25, the
            // nomination values 28 to 32 and the position percent 34. Each index let through has a
            // field, which is why the pointer is used without a null test.
            if (!(index <= 23 || index == 26 || index == 27 || index == 33))
                return 0;
            float* f = FloatField(c, d, index);
            std::memcpy(f, in, 4);
            result = 4;
            break;
        }
        case kHostNomination:
            if (index != 0)
                return 0;
            // Overwrites the whole record at once, the pending byte included, so no reader under
            // the lock meets new dates beside an old volume.
            std::memcpy(&c.hostNomination, in, 35);
            result = 35;
            break;
        case kReferences: {
            // Index 10 is read only, so it is turned into null here and refused together with the
            // unknown ones.
            Register* f = index == kRefAnalogOutput ? nullptr : RegisterField(c, index);
            if (f == nullptr)
                return 0;
            std::memcpy(f, in, 4);
            // Only a new position output calls for InitOutputs; new references for the open and
            // close outputs do not.
            outputs = index == kRefPositionOutput;
            result = 4;
            break;
        }
        case kDates: {
            PackedDateTime* f = DateField(d.nomination, index);
            if (f == nullptr)
                return 0;
            uint32_t s = 0;
            std::memcpy(&s, in, 4);
            PackedDateTime date{};
            // Converts into a local date first and then stores it as a whole.
            SecondsToPackedDate(&date, s);
            *f = date;
            result = 4;
            break;
        }
        case kText: {
            if (index != 0)
                return 0;
            const char* text = static_cast<const char*>(in);
            // Clearing first removes the tail of a longer old text, and the copy stops at 64
            // characters so that the last byte stays zero.
            std::memset(c.text, 0, sizeof c.text);
            std::memcpy(c.text, text, strnlen(text, sizeof c.text - 1));
            result = 65;
            break;
        }
        // The 70-byte nomination record and the unit texts end here, as they cannot be written.
        default:
            return 0;
        }
        // Runs after the new app number is stored and while the lock is still held.
        if (defaults)
            ApplyDefaultInputs();
        // A mode written before the first cycle is a fresh command, not a
        // stored one the restart rule holds back.
        if ((array == kBytes && index == kByteMode) || (array == kWords && index == kWordMode))
            d.firstCycle = 0;
        // Set for every accepted write, even one that repeats the old value or goes to the working
        // data.
        m_configChanged = 1;
    }
    Schedule();
    if (outputs)
        InitOutputs();
    return result;
}
