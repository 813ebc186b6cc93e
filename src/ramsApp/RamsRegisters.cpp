// The register map of the Alarm System app and its register block.
#include <algorithm>
#include <cstring>

#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/TimeUtils.h"
#include "ramsApp/ramsApp.h"
#include "qxCommon/ByteHelpers.h"

namespace {

// A value of a packed layout taken by copy, never by reference.
template <typename T>
int PutValue(void* out, const RegAccess& access, T v)
{
    // Passing v by value gives an ordinary local whose address can be taken even when the source
    // is a field of a packed struct. The type of v also sets how many bytes are offered, which is
    // why callers cast to uint8_t or int16_t before calling.
    return RegPut(out, access, &v, sizeof v);
}

constexpr uint32_t kStatusSize = sizeof(AlarmStatusRecord);
constexpr uint32_t kDefaultSettleSeconds = 120;

CompactRef Narrow(const Register& r)
{
    // The compact form has room for an 8-bit index only. A larger one becomes an all-zero
    // reference, because truncating it would silently name another register: index 300 would turn
    // into 44.
    if (r.index > 255)
        return CompactRef{0, 0, 0};
    return CompactRef{r.app, r.array, static_cast<uint8_t>(r.index)};
}

// Undoes Narrow for indexes up to 255. A reference that Narrow zeroed comes back as zeros, so a
// block read and written back does not restore it.
Register Widen(const CompactRef& r) { return Register{r.app, r.array, r.index}; }

bool IsAlarmApp(uint8_t slot)
{
    // The decision rests on the type of the app now in the slot, so the same slot number can give
    // a different answer once another app sits there.
    const uint8_t t = GetAppType(slot);
    return t == kAlarmSystemType || t == kForwardingAlarmType;
}

template <typename T>
T Value(const void* in)
{
    return LoadLe<T>(in);
}

}  // namespace

// ---- Types and sizes ------------------------------------------------------------------------

int CramsApp::RegisterType(uint8_t array, uint16_t index)
{
    // Each array from 100 to 158 has an entry here, so the base class sees only numbers outside
    // that range. RegisterSize derives scalar widths from this result, and an array typed as
    // STRUCT needs its own size there as well.
    switch (array) {
    case 100: case 101: case 104: case 105: case 106: case 127: case 130: case 133: case 134: case 136: case 152:
        return RegTypeSTRUCT;
    case 102: case 117: case 126: case 145: case 146: return RegTypeFLOAT;
    case 103: case 107: case 109: case 113: case 115: case 116: case 118: case 119: case 122: case 123: case 125:
    case 132: case 135: case 137: case 138: case 139: case 140: case 141: case 147: case 149: case 150: case 153:
        return RegTypeUCHAR;
    case 108: case 124: case 131: case 156: case 157: return RegTypeUINT;
    case 110: case 111: case 112: case 114: case 154: return RegTypeREGISTER;
    case 120: case 148: case 158: return RegTypeULONG;
    case 121: case 129: case 151: case 155: return RegTypeSTRING;
    case 128: return RegTypeSINT;
    case 142: case 143: case 144: return RegTypeDOUBLE;
    default: return CqxApp::RegisterType(array, index);
    }
}

int CramsApp::RegisterSize(uint8_t array, uint16_t index)
{
    // Structures come first because their type says nothing about their width. Whatever is left is
    // sized by type in the second switch.
    switch (array) {
    case 100: return sizeof(AlarmEventEntry);
    case 101: return kDefinitionHeadSize;
    case 104: return 490027;
    // This size follows the configured log capacity, and arrays 127 and 134 follow the definition
    // count, so a size obtained earlier is stale after either one changes.
    case 105: return static_cast<int>(kStatusSize * m_config->capacity + sizeof(AlarmListHeader));
    case 106: case 133: return kStatusSize;
    case 127: case 134: return static_cast<int>(kStatusSize * Count() + sizeof(AlarmListHeader));
    case 130: return kEventSlots * sizeof(AlarmEventEntry);
    case 136: return sizeof(AlarmUploadHeader);
    case 152: return 8;
    default: break;
    }
    switch (RegisterType(array, index)) {
    case RegTypeUCHAR: return 1;
    case RegTypeUINT: case RegTypeSINT: return 2;
    case RegTypeFLOAT: case RegTypeULONG: case RegTypeREGISTER: return 4;
    case RegTypeDOUBLE: return 8;
    // 64 characters and a terminating zero, the same length as the name fields that are copied out
    // whole.
    case RegTypeSTRING: return 65;
    default: return CqxApp::RegisterSize(array, index);
    }
}

// ---- Reads -------------------------------------------------------------------------------

int CramsApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // Foreign array numbers go to the base class before this method takes the lock.
    if (array < 100 || array > 158)
        return CqxApp::RegisterGet(array, index, out, access);
    AppLockHold hold(this);
    if (!hold)
        return 0;
    // The index must lie below both the logical count and the number of allocated entries, since
    // the two can differ. d stays null otherwise. Cases in the first switch that use it test it
    // themselves, and one check ahead of the second switch covers the rest.
    const bool def = m_defs && index < Count() && index < m_defsAllocated;
    AlarmDefinition* d = def ? &m_defs[index] : nullptr;
    auto* bytes = static_cast<uint8_t*>(out);
    switch (array) {
    case 100:
        return index < kEventSlots ? RegPut(out, access, &m_data->events[index], sizeof(AlarmEventEntry)) : 0;
    case 101: return d ? RegPut(out, access, d, kDefinitionHeadSize) : 0;
    case 102: return index < 16 ? PutValue(out, access, m_config->spare[index]) : 0;
    case 103: {
        if (index > 25)
            return 0;
        const AlarmSystemData& a = *m_data;
        uint8_t v = 0;
        // Indexes 3, 9, 10, 20, 24 and 25 are commands that act when written through SetArray103,
        // so here they fall to the default and read as 0.
        switch (index) {
        case 0: v = a.readCounter; break;
        case 1: v = static_cast<uint8_t>(a.undeliveredLength + a.windowLength); break;
        case 2: v = static_cast<uint8_t>(a.windowLength); break;
        case 4: v = m_config->consumeAfterRead; break;
        case 5: v = FindNotificationApp() >= 0 ? 1 : 0; break;
        case 6: v = m_config->notifyLimit; break;
        // Reads 1 only if a notification app exists and the counter has reached the limit. With a
        // limit of 0 the presence of the app alone is enough.
        case 7: v = FindNotificationApp() >= 0 && m_notifyCounter >= m_config->notifyLimit ? 1 : 0; break;
        case 8: v = m_config->setting70; break;
        case 11: v = m_notifyCounter; break;
        case 12: v = m_config->mode; break;
        case 13: v = m_holdHours; break;
        // Saturates instead of wrapping, so 300 definitions read as 255. Index 6 of array 120
        // gives the full count.
        case 14: v = static_cast<uint8_t>(std::min<uint32_t>(Count(), 255)); break;
        case 15: v = m_config->enabled; break;
        case 16: v = m_redirectApp; break;
        case 17: v = m_insertPos; break;
        case 18: v = m_deletePos; break;
        case 19: v = m_config->setting72; break;
        case 21: {
            uint32_t n = 0;
            for (uint32_t i = 0; i < Count(); ++i)
                n += a.unacked[i] != 0 ? 1 : 0;
            v = static_cast<uint8_t>(n);
            break;
        }
        case 22:
            // This read can change the configuration: a settle time of 0 is replaced by 120
            // seconds and marked before it is used. With a start at second 1000 and the default,
            // the register reads 0 at 1119 and 1 from 1120 on.
            if (m_config->settleSeconds == 0) {
                m_config->settleSeconds = kDefaultSettleSeconds;
                MarkConfig();
            }
            v = GetLocalSeconds() - GetStartupTime() >= m_config->settleSeconds ? 1 : 0;
            break;
        case 23: v = m_lastLogged; break;
        default: v = 0; break;
        }
        return PutValue(out, access, v);
    }
    case 104: case 130: return ReadEventList(array == 104, bytes, access.size);
    case 105: return ReadWholeLog(bytes, access.size);
    case 106: {
        uint8_t raw[sizeof(AlarmSystemLogRecord)];
        // A zero from ReadLogRecord means no record was obtained, so the raw buffer must not be
        // interpreted. A good record is translated into the layout that array 133 uses for live
        // alarms, and clients can parse both alike.
        if (index >= m_config->capacity || ReadLogRecord(index, raw) == 0)
            return 0;
        AlarmSystemLogRecord rec;
        std::memcpy(&rec, raw, sizeof rec);
        AlarmStatusRecord s;
        FillStatusFromLog(rec, &s);
        return RegPut(out, access, &s, sizeof s);
    }
    case 120: {
        uint32_t v = 0;
        switch (index) {
        case 0: v = m_data->nextSequence; break;
        case 1: v = m_config->capacity; break;
        case 2: v = m_config->settleSeconds; break;
        // Indexes 3 and 5 also store their result in m_inhibitMinutes, so that member holds
        // whichever was read or written last. The division drops part minutes: 90 seconds read as
        // 1.
        case 3: v = m_inhibitMinutes = m_config->inhibitSeconds / 60; break;
        case 4: v = m_inhibitCountdown; break;
        case 5: v = m_inhibitMinutes = m_inhibitCountdown / 60; break;
        case 6: v = Count(); break;
        case 7: v = FormatStamp(); break;
        default: return 0;
        }
        return PutValue(out, access, v);
    }
    case 124: {
        if (index > 3)
            return 0;
        // Indexes 2 and 3 return stored counters, which have to be brought up to date first.
        // Indexes 0 and 1 get their totals from a function call.
        if (index >= 2)
            RefreshCounts();
        const uint16_t v = index == 0   ? HighTotal()
                           : index == 1 ? MediumTotal()
                           : index == 2 ? m_data->highCount
                                        : m_data->mediumCount;
        return PutValue(out, access, v);
    }
    case 127: case 134: return ReadStatusList(array, bytes, access.size);
    case 128: case 129: {
        if (array == 129 && index == 4)
            return RegPut(out, access, m_config->notifyApp, sizeof m_config->notifyApp);
        if (index > 3)
            return 0;
        // The index packs two choices. Even means high priority (200 and up), odd means medium
        // (100 to 199); below 2 asks for the latest alarm, 2 and 3 for the earliest. Index 3 is
        // thus the earliest medium alarm.
        const bool high = index % 2 == 0;
        const bool latest = index < 2;
        int found = -1;
        for (uint32_t i = 0; i < std::min(Count(), m_defsAllocated); ++i) {
            const AlarmDefinition& x = m_defs[i];
            if (x.state == 0 || (high ? x.priority < 200 : (x.priority < 100 || x.priority >= 200)))
                continue;
            // Ties are settled by table order. If entries 2 and 5 are both active with lastTime
            // 700, the latest search moves on to 5 because of >=, while the earliest search stays
            // at 2 because of <.
            if (found < 0 || (latest ? x.lastTime >= m_defs[found].lastTime : x.lastTime < m_defs[found].lastTime))
                found = static_cast<int>(i);
        }
        // Array 128 answers with the definition index, signed so that -1 can say no alarm matched.
        // Array 129 answers the same search with the name, or an empty string.
        if (array == 128)
            return PutValue(out, access, static_cast<int16_t>(found));
        // Only 64 bytes are copied into the zeroed 65, so the result is terminated whatever the
        // stored name contains.
        char name[65] = {};
        if (found >= 0)
            std::memcpy(name, m_defs[found].name, 64);
        return RegPut(out, access, name, sizeof name);
    }
    case 131: {
        if (index > 255)
            return 0;
        uint16_t n = 0;
        // Every definition in a non-zero state counts, whether or not it is flagged as reported.
        for (uint32_t i = 0; i < std::min(Count(), m_defsAllocated); ++i)
            n += m_defs[i].state != 0 && m_defs[i].priority == index ? 1 : 0;
        return PutValue(out, access, n);
    }
    case 133: {
        if (!d)
            return 0;
        // An acknowledged alarm yields a full record of zeros, whereas an unknown definition
        // yields 0 bytes. Callers can tell the two apart by the returned length.
        AlarmStatusRecord s{};
        if (m_data->unacked[index] != 0)
            FillStatusFromDefinition(index, &s);
        return RegPut(out, access, &s, sizeof s);
    }
    case 136: {
        // Only the own protocol's in-process request: it carries the
        // connection whose spool takes the upload.
        QxAppRequest q;
        if (access.FromHost() || access.size < sizeof q)
            return 0;
        // The output buffer doubles as the request here, so it has to be copied out before the
        // reply overwrites it.
        std::memcpy(&q, out, sizeof q);
        AlarmUpload u;
        if (q.marker != kQxAppRequestMarker || q.protocol == nullptr ||
            !ParseAlarmUpload(q.record, q.recordLength, &u))
            return 0;
        if (ServeUpload(u, q.protocol->AnswerSpool()) == 0)
            return 0;
        // The upload itself goes to the connection's spool. What the caller gets back is just a
        // zeroed header, cut to the buffer size.
        const uint32_t n = std::min<uint32_t>(access.size, sizeof(AlarmUploadHeader));
        std::memset(out, 0, n);
        return static_cast<int>(n);
    }
    case 148: case 149: case 150: case 151: case 152: case 153: case 154: case 155: case 156: case 157: case 158:
        return ReadAgeField(array, index, out, access);
    default: break;
    }
    // The remaining arrays all index per-definition data by the same index, so this one check
    // protects every case below.
    if (!d)
        return 0;
    switch (array) {
    case 107: return PutValue(out, access, d->compareType);
    case 108: return PutValue(out, access, d->alarmNumber);
    case 109: return PutValue(out, access, d->flags);
    case 110: return PutValue(out, access, d->input);
    case 111: return PutValue(out, access, d->limit);
    case 112: return PutValue(out, access, d->output);
    case 113: return PutValue(out, access, d->enableMode);
    case 114: return PutValue(out, access, d->enableReg);
    case 115: return PutValue(out, access, d->clearMode);
    case 116: return PutValue(out, access, d->unitMode);
    case 117: return PutValue(out, access, d->setDelay);
    case 118: return PutValue(out, access, d->scale);
    case 119: return PutValue(out, access, d->logKind);
    case 121: return RegPut(out, access, d->name, sizeof d->name);
    // A definition without the reported flag shows state 0 here even while it is active. Arrays
    // 128, 129 and 131 look at the state directly and still include it.
    case 122: return PutValue(out, access, static_cast<uint8_t>((d->flags & kDefReported) != 0 ? d->state : 0));
    case 123: return PutValue(out, access, d->priority);
    case 125: return PutValue(out, access, d->fixedFlag);
    case 126: return PutValue(out, access, d->fixedLimit);
    case 132: return PutValue(out, access, m_data->unacked[index]);
    case 135: return PutValue(out, access, static_cast<uint8_t>(d->clearMode == 2 ? 0 : 255));
    case 137: case 138: case 139: case 140: case 141:
        // Arrays 137 to 141 expose flag bits 0 to 4 one at a time. With flags 0x14, arrays 139 and
        // 141 read 1 and the other three read 0.
        return PutValue(out, access, static_cast<uint8_t>((d->flags >> (array - 137)) & 1));
    // Arrays 142 to 144 return values already held by this app; reading them does not fetch the
    // register that the definition refers to.
    case 142: return PutValue(out, access, m_inputValue[index]);
    case 143: return PutValue(out, access, m_outputValue[index]);
    case 144: return PutValue(out, access, m_limitValue[index]);
    case 145: return PutValue(out, access, m_config->deadband[index]);
    case 146: return PutValue(out, access, m_config->clearDelay[index]);
    case 147: return PutValue(out, access, m_enabledNow[index]);
    default: return 0;
    }
}

// ---- Writes ------------------------------------------------------------------------------

void CramsApp::RedirectAlarmApps(uint8_t app)
{
    // Covers every allocated entry. Only the app slot of a reference is replaced, and only where
    // it now points at an alarm app; array and index stay. Each definition is reset, even one with
    // nothing to redirect.
    for (uint32_t i = 0; i < m_defsAllocated; ++i) {
        AlarmDefinition& d = m_defs[i];
        for (Register* r : {&d.input, &d.limit, &d.output, &d.enableReg})
            if (IsAlarmApp(r->app))
                r->app = app;
        ResetDefinition(i);
    }
    MarkDefs();
}

int CramsApp::SetArray103(uint16_t index, uint8_t v)
{
    // Cases that break out end in MarkData and return 1, the width of this register. MarkData does
    // not cover m_config, so a case that changes a setting there must call MarkConfig itself.
    switch (index) {
    case 3: ConsumeEvents(v); break;
    case 4: m_config->consumeAfterRead = v; MarkConfig(); break;
    case 6: m_config->notifyLimit = v; MarkConfig(); break;
    case 8: m_config->setting70 = v; MarkConfig(); break;
    case 9: m_notifyCounter = 0; break;
    case 10:
        // Writing 0 is accepted and does nothing, as with the commands at 24 and 25.
        if (v != 0) {
            ResetStates();
            MarkData();
        }
        break;
    case 11: m_notifyCounter = v; break;
    case 12:
        // The mode is stored before the loop so that the resets already run under the new one.
        m_config->mode = v;
        for (uint32_t i = 0; i < m_defsAllocated; ++i)
            ResetDefinition(i);
        MarkConfig();
        break;
    case 13: m_holdHours = v; break;
    // SetArray120 reports 4 bytes on success, but this register is one byte wide, so the result is
    // mapped to 1. It also does its own marking, hence the direct return.
    case 14: return SetArray120(6, v) != 0 ? 1 : 0;
    case 15:
        m_config->enabled = v;
        if (v != 0) {
            // Edits not yet written are newer than the file.
            if (m_defsChanged == 0 || !m_defs)
                LoadDefinitions();
            for (uint32_t i = 0; i < m_defsAllocated; ++i)
                ResetDefinition(i);
        }
        MarkConfig();
        break;
    case 16:
        m_redirectApp = v;
        // The value is kept for reading back in any case, but definitions are rewritten only if
        // the slot really holds an alarm app.
        if (IsAlarmApp(v))
            RedirectAlarmApps(v);
        break;
    case 17: m_insertPos = v; InsertDefinition(v); break;
    case 18: m_deletePos = v; DeleteDefinition(v); break;
    case 19: m_config->setting72 = v; MarkConfig(); break;
    case 20:
        // Acknowledges everything at once. A single alarm is acknowledged through array 132, which
        // passes a different code to OnAcknowledged.
        std::fill(std::begin(m_data->unacked), std::end(m_data->unacked), 0);
        MarkData();
        OnAcknowledged(984);
        break;
    case 23: m_lastLogged = v; break;
    case 24:
        if (v != 0)
            m_inhibitCountdown = m_config->inhibitSeconds;
        break;
    case 25:
        if (v != 0)
            m_inhibitCountdown = 1;
        break;
    default: return 0;
    }
    MarkData();
    return 1;
}

int CramsApp::SetArray120(uint16_t index, uint32_t v)
{
    switch (index) {
    // The requested capacity is capped first, and the cache is emptied after the resize so that
    // entries from the old log are not reused.
    case 1: ResizeLog(std::min(v, kMaxLogCapacity)); m_cacheCount = 0; break;
    case 2: m_config->settleSeconds = v; break;
    case 3: {
        // The product is formed in 64 bits and then capped. 100,000,000 minutes are 6,000,000,000
        // seconds, which would wrap to 1,705,032,704 in 32 bits; here they become 4,294,967,295.
        // The write also starts the countdown at once with the new length.
        const uint64_t seconds = std::min<uint64_t>(uint64_t{v} * 60, 0xFFFFFFFFu);
        m_inhibitMinutes = v;
        m_config->inhibitSeconds = m_inhibitCountdown = static_cast<uint32_t>(seconds);
        break;
    }
    case 6: {
        // The count that SetDefinitionCount returns is the one stored, not the one requested. The
        // acknowledge flags of all those definitions are then cleared.
        const uint32_t n = SetDefinitionCount(v);
        m_config->count = static_cast<int32_t>(n);
        std::fill(m_data->unacked, m_data->unacked + n, 0);
        MarkData();
        break;
    }
    case 7: SetFormatStamp(v); m_config->stamp = v; break;
    default: return 0;
    }
    MarkConfig();
    return 4;
}

int CramsApp::SetDefinitionRegister(uint8_t array, uint32_t i, const void* in, uint32_t size)
{
    AlarmDefinition& d = m_defs[i];
    const uint8_t u8 = Value<uint8_t>(in);
    auto setBits = [&](uint8_t bits) { d.flags |= bits; };
    // Clearing a bit resets the definition only if the bit was set, so repeated writes of 0 do not
    // disturb it. Array 137 asks for the reset regardless.
    auto clearBit = [&](uint8_t bit, bool alwaysReset) {
        const bool was = (d.flags & bit) != 0;
        d.flags &= static_cast<uint8_t>(~bit);
        if (was || alwaysReset)
            ResetDefinition(i);
    };
    switch (array) {
    case 101:
        std::memcpy(&d, in, kDefinitionHeadSize);
        // The set count depends on fields that may have just changed, so it is recomputed here and
        // after each write of unitMode, setDelay or scale. A new write path for those fields must
        // do the same.
        RecomputeSetCount(i);
        break;
    case 107: d.compareType = u8; break;
    case 108: d.alarmNumber = Value<uint16_t>(in); break;
    case 109: {
        // The old enable bit has to be taken before the flags are overwritten, because only the
        // step from enabled to disabled triggers the reset.
        const bool was = (d.flags & kDefEnabled) != 0;
        d.flags = u8;
        if (was && (u8 & kDefEnabled) == 0)
            ResetDefinition(i);
        break;
    }
    case 110: d.input = Value<Register>(in); break;
    case 111: d.limit = Value<Register>(in); break;
    case 112: d.output = Value<Register>(in); break;
    case 113: d.enableMode = u8; break;
    case 114: d.enableReg = Value<Register>(in); break;
    case 115: d.clearMode = u8; break;
    case 116: d.unitMode = u8; RecomputeSetCount(i); break;
    case 117: d.setDelay = Value<float>(in); RecomputeSetCount(i); break;
    case 118: d.scale = u8; RecomputeSetCount(i); break;
    case 119: d.logKind = u8; break;
    case 121:
        std::memcpy(d.name, in, std::min<uint32_t>(size, sizeof d.name));
        // Forces a terminator even when the client sent 65 bytes without one.
        d.name[64] = 0;
        break;
    case 123: d.priority = u8; ResetDefinition(i); break;
    case 125: d.fixedFlag = u8; break;
    case 126: d.fixedLimit = Value<float>(in); break;
    case 137:
        if (u8 != 0)
            setBits(kDefEnabled | kDefReported);
        else
            clearBit(kDefEnabled, true);
        break;
    case 138:
        if (u8 != 0)
            setBits(kDefEnabled | kDefReported);
        else
            clearBit(kDefReported, false);
        break;
    case 139:
        if (u8 != 0)
            setBits(kDefLogged);
        else
            clearBit(kDefLogged, false);
        break;
    case 140:
        if (u8 != 0)
            setBits(kDefEnabled | kDefWriteOutput);
        else
            clearBit(kDefWriteOutput, false);
        break;
    case 141:
        // Transient: nothing is marked.
        if (u8 != 0) {
            const bool was = (d.flags & kDefInhibited) != 0;
            d.flags |= kDefInhibited;
            // Every non-zero write restarts the countdown, but only the first one resets the
            // definition. The countdown is a single value shared by the whole app, not one per
            // definition.
            m_inhibitCountdown = m_config->inhibitSeconds;
            if (!was)
                ResetDefinition(i);
        } else {
            d.flags &= static_cast<uint8_t>(~kDefInhibited);
        }
        return 1;
    case 144: {
        const double v = Value<double>(in);
        // A fixed limit lives in the definition as a float and takes the normal path through
        // MarkDefs. Otherwise the value belongs to the register that limit points to, and nothing
        // in the definition changes, so this case returns without marking.
        if (d.fixedFlag == 1) {
            d.fixedLimit = static_cast<float>(v);
            break;
        }
        // The reference is copied so that the call does not depend on the table entry while it
        // runs.
        const Register limit = d.limit;
        Foreign([&] { return SetRegDouble(&limit, SaturateToType(AppRegisterGetType(limit.app, limit.array, limit.index), v)); });
        return 8;
    }
    default: return 0;
    }
    MarkDefs();
    return RegisterSize(array, static_cast<uint16_t>(i));
}

int CramsApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array < 100 || array > 158)
        return CqxApp::RegisterSet(array, index, in, access);
    AppLockHold hold(this);
    if (!hold || in == nullptr)
        return 0;
    // The same bounds as in RegisterGet, covering both the logical count and the allocation.
    const bool def = m_defs && index < Count() && index < m_defsAllocated;
    switch (array) {
    case 100:
        if (index >= kEventSlots)
            return 0;
        std::memcpy(&m_data->events[index], in, sizeof(AlarmEventEntry));
        // m_slotIndex mirrors the index held in each event slot and must be updated together with
        // it.
        m_slotIndex[index] = m_data->events[index].index;
        MarkData();
        return sizeof(AlarmEventEntry);
    case 102:
        if (index >= 16)
            return 0;
        m_config->spare[index] = Value<float>(in);
        MarkConfig();
        return 4;
    case 103: return index <= 25 ? SetArray103(index, Value<uint8_t>(in)) : 0;
    case 120: return SetArray120(index, Value<uint32_t>(in));
    case 129:
        // Names at indexes 0 to 3 are search results and cannot be written; only the notification
        // app name can.
        if (index != 4)
            return 0;
        std::memcpy(m_config->notifyApp, in, sizeof m_config->notifyApp);
        m_config->notifyApp[64] = 0;
        MarkConfig();
        return 65;
    case 132:
        if (!def)
            return 0;
        // A client can acknowledge an alarm but not raise one: a non-zero value is accepted and
        // ignored.
        if (Value<uint8_t>(in) == 0) {
            m_data->unacked[index] = 0;
            MarkData();
            OnAcknowledged(983);
        }
        return 1;
    case 135: {
        if (!def)
            return 0;
        ResetDefinition(index);
        AlarmSystemData& a = *m_data;
        for (uint32_t p = 0; p < kMaxDefinitions; ++p) {
            // Every marker slot that holds this definition is moved to the previous set and then
            // emptied. The copy must come first, since the next line overwrites the current
            // marker.
            if (a.currentMarkers[p] == index) {
                a.previousMarkers[p] = index;
                a.currentMarkers[p] = kNoMarker;
            }
        }
        MarkData();
        return 1;
    }
    // Dead band and clear delay are kept per definition but stored in the configuration, so
    // MarkConfig is called and not MarkDefs.
    case 145: case 146:
        if (!def)
            return 0;
        (array == 145 ? m_config->deadband : m_config->clearDelay)[index] = Value<float>(in);
        MarkConfig();
        return 4;
    default: break;
    }
    if (!def)
        return 0;
    return SetDefinitionRegister(array, index, in, access.size);
}

// ---- The register block ------------------------------------------------------------------

int CramsApp::GetRegBlock(uint8_t array, uint16_t index, void* buffer)
{
    if (array != 0 || index != 0 || buffer == nullptr)
        return 0;
    AppLockHold hold(this);
    auto* out = static_cast<uint8_t*>(buffer);
    // The block opens with a one-byte count, so at most 255 definitions are sent, and none beyond
    // the allocated entries.
    const uint32_t n = std::min<uint32_t>(m_defs ? std::min(Count(), m_defsAllocated) : 0, 255);
    out[0] = static_cast<uint8_t>(Count() > 255 ? 255 : n);
    for (uint32_t i = 0; i < n; ++i) {
        const AlarmDefinition& d = m_defs[i];
        AlarmDefinitionCompact c{};
        c.compareType = d.compareType;
        c.alarmNumber = d.alarmNumber;
        c.flags = d.flags;
        c.input = Narrow(d.input);
        c.limit = Narrow(d.limit);
        c.output = Narrow(d.output);
        c.enableMode = d.enableMode;
        c.enableReg = Narrow(d.enableReg);
        c.clearMode = d.clearMode;
        c.unitMode = d.unitMode;
        c.setDelay = d.setDelay;
        c.scale = d.scale;
        c.logKind = d.logKind;
        // Record i starts at 1 + i * sizeof c, behind the count byte. That offset need not be
        // aligned, so the record is built in a local and copied as bytes.
        std::memcpy(out + 1 + i * sizeof c, &c, sizeof c);
    }
    return static_cast<int>(1 + n * sizeof(AlarmDefinitionCompact));
}

int CramsApp::SetRegBlock(uint8_t array, uint16_t index, const void* buffer)
{
    if (array != 0 || index != 0 || buffer == nullptr)
        return 0;
    AppLockHold hold(this);
    // With 256 or more definitions the write is refused, because the block's count byte could only
    // shrink the table.
    if (!hold || Count() >= 256)
        return 0;
    const auto* in = static_cast<const uint8_t*>(buffer);
    // The loop runs to the count that SetDefinitionCount returned, not to the count byte, so it
    // never fills more entries than were granted.
    const uint32_t n = SetDefinitionCount(in[0]);
    m_config->count = static_cast<int32_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
        AlarmDefinitionCompact c;
        std::memcpy(&c, in + 1 + i * sizeof c, sizeof c);
        // The compact record has no name, priority or fixed limit, so this loop leaves those
        // fields of the entry alone.
        AlarmDefinition& d = m_defs[i];
        d.compareType = c.compareType;
        d.alarmNumber = c.alarmNumber;
        d.flags = c.flags;
        d.input = Widen(c.input);
        d.limit = Widen(c.limit);
        d.output = Widen(c.output);
        d.enableMode = c.enableMode;
        d.enableReg = Widen(c.enableReg);
        d.clearMode = c.clearMode;
        d.unitMode = c.unitMode;
        d.setDelay = c.setDelay;
        d.scale = c.scale;
        d.logKind = c.logKind;
        RecomputeSetCount(i);
    }
    // Flags the table as newer than its file. Without it, a later write to index 15 of array 103
    // would reload the definitions and discard this block.
    m_defsChanged = 1;
    MarkConfig();
    return static_cast<int>(1 + n * sizeof(AlarmDefinitionCompact));
}
