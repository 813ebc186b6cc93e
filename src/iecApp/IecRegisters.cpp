// The IEC app's registers: the resource's variables (values read and
// written in the runtime, names and the table from the symbol file), the
// timing statistics, the pool, the indirect registers, texts, settings and
// commands.
//
// The variable handlers work on a snapshot of the variable table: a reload
// puts a new table in place and the old one lives until its last reader
// lets it go.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "iecApp/IecShared.h"
#include "iecApp/iecApp.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/RegisterTypes.h"
#include "qxFile/FilePath.h"

namespace {

// Maps an entry's place in the timing registers to its index in m_timing: places 0 and 1 are
// swapped, and so are 3 and 4. Place 0 therefore shows m_timing[1], the router's reads, and place
// 1 shows m_timing[0], its writes.
constexpr int kTimingOrder[kIecTimingEntries] = {1, 0, 2, 4, 3, 5, 6, 7, 8};
// Bytes exchanged with the runtime for a string variable: capacity in byte 0, length in byte 1,
// then 63 bytes of text.
constexpr uint32_t kStringValue = 65;

// Arrays 0-13 are set 0 and 200-213 are set 1. In both, the array number modulo 200 is the map
// number k, so 211 is map 11 of set 1.
bool IsValueArray(int a) { return (a >= 0 && a <= 13) || (a >= 200 && a <= 213); }
bool IsNameArray(int a) { return (a >= 20 && a <= 33) || (a >= 220 && a <= 233); }

int MapIndex(int set, int k) { return set * kIecMapsPerSet + k; }

// The record behind register index i of map k of a set: null for index 0
// (the count), a free index and a number whose record is of another map.
const IecVariableRecord* RecordAt(const IecVariableTable& t, int set, int k, uint16_t i)
{
    const std::vector<uint16_t>& map = t.Map(MapIndex(set, k));
    if (i == 0 || i >= map.size())
        return nullptr;
    const IecVariableRecord* r = t.Record(map[i]);
    // The record's own type and name decide whether it belongs here: set 1 takes the names that
    // IsConstantName accepts, set 0 takes the others. The returned pointer points into the table,
    // so callers must hold their snapshot for as long as they use it.
    if (r == nullptr || IecMapOfBaseType(r->type) != k || IsConstantName(*r) != (set == 1))
        return nullptr;
    return r;
}

}  // namespace

// ---- Types and sizes -----------------------------------------------------------------------------

int CiecApp::RegisterType(uint8_t array, uint16_t)
{
    // Indexed by map number, so the order must match that of IecMapOfBaseType. Map 11 is the
    // string map, which the read and write handlers treat apart; maps 12 and 13 are presented as
    // ULONG.
    static const int kValueTypes[kIecMapsPerSet] = {RegTypeBOOL,  RegTypeSCHAR,  RegTypeUCHAR,  RegTypeSINT,
                                                    RegTypeUINT,  RegTypeSLONG,  RegTypeULONG,  RegTypeSINT64,
                                                    RegTypeUINT64, RegTypeFLOAT, RegTypeDOUBLE, RegTypeSTRING,
                                                    RegTypeULONG, RegTypeULONG};
    const int a = array;
    if (IsValueArray(a))
        return kValueTypes[a % 200];
    if (IsNameArray(a) || a == 240 || a == 252 || a == 254)
        return RegTypeSTRING;
    if (a == 34)
        return RegTypeFLOAT;
    if (a == 53 || a == 54 || a == 55 || a == 63 || a == 218 || (a >= 241 && a <= 247) || a == 255)
        return RegTypeULONG;
    if (a >= 248 && a <= 251)
        return RegTypeUCHAR;
    if (a == 253)
        return RegTypeREGISTER;
    return 255;
}

// The size follows from the type alone, so a new array needs an entry only in RegisterType. The
// index plays no part.
int CiecApp::RegisterSize(uint8_t array, uint16_t index)
{
    switch (RegisterType(array, index)) {
    case RegTypeBOOL:
    case RegTypeSCHAR:
    case RegTypeUCHAR:
        return 1;
    case RegTypeSINT:
    case RegTypeUINT:
        return 2;
    case RegTypeSLONG:
    case RegTypeULONG:
    case RegTypeFLOAT:
    case RegTypeREGISTER:
        return 4;
    case RegTypeSINT64:
    case RegTypeUINT64:
    case RegTypeDOUBLE:
        return 8;
    case RegTypeSTRING:
        // 64 characters and the terminating zero, the same 65 bytes that the text handlers pass to
        // RegPut.
        return 65;
    default:
        return 0;
    }
}

// ---- Dispatch --------------------------------------------------------------------------------------

int CiecApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // The app's own slot in the table is m_appNo + 1. Until that slot reports started, reads and
    // writes alike answer 0.
    uint8_t status = 0;
    if (!AppTableGetStatus(static_cast<uint8_t>(m_appNo + 1), &status) || status != kSlotStatusStarted)
        return 0;
    if (IsValueArray(array))
        return ReadVariableRegister(array, index, out, access);
    if (IsNameArray(array))
        return ReadNameRegister(array, index, out, access);
    // Timing, variable and name registers are served before the app lock is taken. Only what falls
    // through to GetAppLevelRegister runs under it.
    if (array == 34) {
        float v = 0;
        return GetTimingRegister(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    return GetAppLevelRegister(array, index, out, access);
}

// Returns the number of bytes taken, or 0 when refused. Name, table and timing arrays have no case
// on the write path, so they end in the default of SetAppLevelRegister and answer 0.
int CiecApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    uint8_t status = 0;
    if (in == nullptr || !AppTableGetStatus(static_cast<uint8_t>(m_appNo + 1), &status) || status != kSlotStatusStarted)
        return 0;
    if (IsValueArray(array))
        return WriteVariableRegister(array, index, in);
    return SetAppLevelRegister(array, index, in, access);
}

int CiecApp::GetAppLevelRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // Held for the whole call, because the pool, the indirect registers, the texts and the
    // settings are members that the write path changes under the same lock.
    AppLockHold lock(this);
    if (array >= 240 && array <= 251)
        return ReadTableRegister(array, index, out, access);
    switch (array) {
    // Shows occupancy only: 1 for a pool entry in use, 0 for a free one. The state byte itself is
    // array 252.
    case 218: {
        if (index >= kIecPoolSize)
            return 0;
        const uint32_t v = IsPoolEntryFree(index) ? 0 : 1;
        return RegPutValue(out, access, v);
    }
    case 252: {
        if (index >= kIecPoolSize)
            return 0;
        uint8_t v[65] = {};
        v[0] = m_poolState[index];
        return RegPut(out, access, v, 1);
    }
    case 253: {
        // Entry index (1..count) is element index - 1.
        if (index == 0 || index > m_indirects.size())
            return 0;
        const uint32_t v = m_indirects[index - 1];
        return RegPutValue(out, access, v);
    }
    case 254: {
        char text[65] = {};
        if (!GetTextRegister(index, text))
            return 0;
        return RegPut(out, access, text, sizeof text);
    }
    case 255: {
        uint32_t v = 0;
        if (!GetSettingRegister(index, &v))
            return 0;
        return RegPutValue(out, access, v);
    }
    default:
        return 0;
    }
}

int CiecApp::SetAppLevelRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    AppLockHold lock(this);
    switch (array) {
    case 252:
        if (access.size < 1)
            return 0;
        return SetPoolEntry(index, static_cast<const uint8_t*>(in)[0]) ? 1 : 0;
    case 253: {
        if (index == 0 || index > m_indirects.size() || access.size < 4)
            return 0;
        // Copied bytewise because the caller's buffer carries no promise of alignment. The size
        // test above guarantees the four bytes.
        std::memcpy(&m_indirects[index - 1], in, 4);
        MarkConfigDirty();
        return 4;
    }
    case 254: {
        if (index != 0)
            return 0;
        // At most 64 bytes are taken, so the 65th stays zero and the text is terminated even when
        // the caller sends no terminator.
        char text[65] = {};
        std::memcpy(text, in, access.size < 64 ? access.size : 64);
        // The names of the file read back through 20-33: only a file of the
        // app's resource directory or of the pool.
        const NVX_String mapped = MapDataPath(NVX_String(("\\" + IecSymbolFilePath(text, m_cfg.resourceNumber)).c_str()));
        const bool inResource = !m_resourcePath.empty() && PathIsWithin(mapped, NVX_String(m_resourcePath.c_str()));
        const bool inPool = PathIsWithin(mapped, NVX_String("\\qxData\\IsaGraf"));
        // An empty text is refused as well as a path outside both directories. The configuration
        // is touched only after this test, so a refused write leaves the former symbol file in
        // place.
        if (text[0] == 0 || mapped.IsEmpty() || (!inResource && !inPool)) {
            SetStatusText("Symbol file path refused: not in the resource directory or the pool");
            return 0;
        }
        std::memcpy(m_cfg.symbolFile, text, sizeof m_cfg.symbolFile);
        m_wait.store(1000);
        MarkConfigDirty();
        return 65;
    }
    case 255: {
        if (access.size < 1)
            return 0;
        // Starts at zero so that a write shorter than four bytes leaves the remaining bytes 0: one
        // byte holding 5 gives v = 5 on a little-endian machine.
        uint32_t v = 0;
        std::memcpy(&v, in, access.size < 4 ? access.size : 4);
        // Clears the last message before the setting is applied, so a text found afterwards comes
        // from this command. Index 251, the annunciator, leaves the message standing.
        if (index != 251)
            SetStatusText("");
        return SetSettingRegister(index, v);
    }
    default:
        return 0;
    }
}

// ---- Arrays 34, 254, 255 ----------------------------------------------------------------------------

int CiecApp::GetTimingRegister(uint16_t index, float* value)
{
    // There are 90 registers: nine entries of four values make 0-35, and six blocks with one value
    // per entry make 36-89.
    if (index > 89)
        return 0;
    // The first range is grouped by entry, the rest by quantity. Index 13 gives place 3, thus
    // m_timing[4], and 13 % 4 = 1 selects the shortest time. Index 47 gives (47 - 36) % 9 = 2, in
    // the block of last-second counts.
    const int k = index < 36 ? index / 4 : (index - 36) % kIecTimingEntries;
    const TimingEntry& t = *m_timing[kTimingOrder[k]];
    const bool on = t.Enabled();
    // 2147483647 in the shortest time means that nothing has been measured yet; shortest and
    // longest then read 0 instead of that start value.
    const bool measured = t.Shortest() != 2147483647;
    const double busyNs = on ? static_cast<double>(t.GetBusyNs()) : 0.0;
    double v = 0;
    if (index < 36) {
        switch (index % 4) {
        case 0: v = on ? t.Average() : 0.0; break;
        case 1: v = on && measured ? t.Shortest() : 0; break;
        case 2: v = on && measured ? t.Longest() : 0; break;
        // Failures are shown even while the entry is disabled, unlike the three times beside them.
        default: v = t.Failures(); break;
        }
    } else if (index < 45) {
        v = t.Total();
    } else if (index < 54) {
        v = t.GetLastSecondCount();
    } else if (index < 63) {
        v = busyNs;
    } else if (index < 72) {
        v = busyNs / 1000000.0;
    } else if (index < 81) {
        v = t.GetLastSecondSum();
    } else {
        // Busy milliseconds divided by the last second's sum, with 0 in place of a division by
        // zero. A busy time of 6000000 ns and a sum of 3 give 2.0.
        v = t.GetLastSecondSum() != 0 ? busyNs / 1000000.0 / t.GetLastSecondSum() : 0.0;
    }
    *value = static_cast<float>(v);
    return 4;
}

// Fills a buffer of 65 bytes supplied by the caller. The fixed-size copies take 64 bytes and the
// last byte is set to zero at the end, so the result is terminated even if the source fills its
// field.
int CiecApp::GetTextRegister(uint16_t index, char* out65)
{
    if (index == 0) {
        std::memcpy(out65, m_cfg.symbolFile, 64);
    } else if (index == 1) {
        // The runtime version lives in the state obtained from Shared(), not in this object, so
        // the app lock does not cover it and countLock is needed.
        IecShared& s = Shared();
        std::lock_guard<std::mutex> g(s.countLock);
        std::memcpy(out65, s.runtimeVersion, 64);
    } else if (index >= 3 && index <= 52) {
        // Indices 3-52 are pool names 0-49. Index 2 has no text and answers 0.
        std::memcpy(out65, m_poolNames[index - 3], 64);
    } else if (index == 53) {
        std::snprintf(out65, 65, "%s", StatusText().c_str());
    } else if (index == 54) {
        std::memcpy(out65, m_cfg.resourceName, 64);
    } else {
        return 0;
    }
    out65[64] = 0;
    return 65;
}

int CiecApp::GetSettingRegister(uint16_t index, uint32_t* v)
{
    const auto t = VariablesSnapshot();
    // Element 0 of a map holds its count, which is why RecordAt refuses index 0. The counts of set
    // 0 read 0 unless the current state is 5; those of set 1 are shown in every state.
    if (index <= 13) {
        *v = m_currentState.load() == 5 ? t->Map(MapIndex(0, index))[0] : 0;
        return 4;
    }
    if (index >= 200 && index <= 213) {
        *v = t->Map(MapIndex(1, index - 200))[0];
        return 4;
    }
    // Counters 4-24 follow in order, so index 226 is counter 4. The first four are at 222-225 with
    // their pairs exchanged: 222 and 223 show counters 2 and 3, 224 and 225 show 0 and 1.
    if (index >= 226 && index <= 246) {
        *v = m_counters[index - 222].load();
        return 4;
    }
    switch (index) {
    case 49: *v = m_timingSwitch.load(); break;
    case 50: *v = m_autoStart.load() ? 1 : 0; break;
    case 53: *v = 0; break;
    case 54: *v = static_cast<uint32_t>(m_mgrLevelCount); break;
    case 55: *v = static_cast<uint32_t>(m_rscLevelCount); break;
    case 56: *v = static_cast<uint32_t>(m_cfg.annunciatorMode); break;
    case 57: *v = m_dispatcherStatus ? static_cast<uint32_t>(m_dispatcherStatus->ReadRequesterCount()) : 0; break;
    case 58: *v = m_dispatcherStatus ? static_cast<uint32_t>(m_dispatcherStatus->WriteRequesterCount()) : 0; break;
    case 61: *v = static_cast<uint32_t>(m_failures.load()); break;
    case 62: *v = static_cast<uint32_t>(m_restarts.load()); break;
    // Reads 1 while a state change is under way. Desired 5 with current 1 gives 1, and so does
    // desired 1 with current 5; desired 1 with current 0 gives 0, because a target must lie above
    // 1 to count as a rise. Desired -1 always gives 1.
    case 63: {
        const int d = m_desiredState.load(), c = m_currentState.load();
        *v = ((d > c && d > 1) || (d < c && c > 1) || d == -1) ? 1 : 0;
        break;
    }
    case 64: *v = m_cfg.skipPoolCopy; break;
    case 65: *v = static_cast<uint32_t>(m_cfg.poolEntry); break;
    case 68: *v = static_cast<uint32_t>(m_cfg.ioThreads); break;
    case 100: *v = m_dispatcher ? m_dispatcher->GetRequestTimeout() : 0; break;
    // This read has a side effect: the state reported is also kept in m_cfg.lastKernelState. The
    // configuration is not marked dirty here.
    case 215:
        *v = static_cast<uint8_t>(m_currentState.load());
        m_cfg.lastKernelState = static_cast<uint8_t>(*v);
        break;
    case 216: *v = static_cast<uint32_t>(m_poolCount); break;
    case 222: *v = m_counters[2].load(); break;
    case 223: *v = m_counters[3].load(); break;
    case 224: *v = m_counters[0].load(); break;
    case 225: *v = m_counters[1].load(); break;
    case 247: *v = m_wait.load(); break;
    case 251: *v = GetAnnunciator(); break;
    case 252: *v = static_cast<uint32_t>(m_indirects.size()); break;
    case 254: *v = m_cfg.resourceNumber; break;
    case 255: *v = static_cast<uint32_t>(t->Count()); break;
    default: return 0;
    }
    return 4;
}

// Returns 4 when the index is known, even if the value led to no action, and 0 for an unknown
// index or a refused indirect count. Commands such as 59, 60, 214, 218 and 253 act on a nonzero
// value and ignore 0.
int CiecApp::SetSettingRegister(uint16_t index, uint32_t v)
{
    switch (index) {
    case 49:
        // Each of the low four bits switches a group of timing entries: bit 0 entries 0-2, bit 1
        // entries 5 and 6, bit 2 entries 3 and 4, bit 3 entries 7 and 8. Writing 5 enables 0-4 and
        // disables 5-8.
        m_timingSwitch.store(static_cast<uint8_t>(v));
        for (int e : {0, 1, 2})
            m_timing[e]->SetEnabled((v & 1) != 0);
        for (int e : {5, 6})
            m_timing[e]->SetEnabled((v & 2) != 0);
        for (int e : {3, 4})
            m_timing[e]->SetEnabled((v & 4) != 0);
        for (int e : {7, 8})
            m_timing[e]->SetEnabled((v & 8) != 0);
        break;
    case 50:
        m_autoStart.store(v != 0);
        m_cfg.autoStart = v != 0 ? 1 : 0;
        // Switching auto start on also starts the selected pool resource, unless it runs or is
        // already wanted in state 5. For a resource outside the pool only the message is set; the
        // setting itself is still kept and saved.
        if (v != 0) {
            if (IsSelectedResourceInPool() && m_currentState.load() != 5 && m_desiredState.load() != 5) {
                SelectPoolResource(m_cfg.poolEntry);
                m_wait.store(500);
            } else if (!IsSelectedResourceInPool() && m_currentState.load() != 5) {
                SetStatusText("Resource cannot be configured to Auto Start");
            }
        }
        MarkConfigDirty();
        break;
    case 56:
        m_cfg.annunciatorMode = static_cast<int32_t>(v);
        MarkConfigDirty();
        m_wait.store(1000);
        break;
    case 59:
        if (v != 0)
            RefreshLogLevels();
        break;
    case 60:
        if (v != 0)
            for (auto& t : m_timing)
                t->Reset();
        break;
    case 61:
        m_failures.store(static_cast<uint8_t>(v));
        m_wait.store(1000);
        break;
    case 62:
        m_restarts.store(static_cast<uint8_t>(v));
        m_wait.store(1000);
        break;
    case 64:
        m_cfg.skipPoolCopy = v != 0 ? 1 : 0;
        MarkConfigDirty();
        break;
    case 68:
        // The configuration is marked dirty only on a real change, while the warm start message
        // appears on every write.
        if (static_cast<int32_t>(v) != m_cfg.ioThreads) {
            m_cfg.ioThreads = static_cast<int32_t>(v);
            MarkConfigDirty();
        }
        SetStatusText("A warm start is required to use a different Context threads count");
        break;
    case 100:
        if (m_dispatcher && m_dispatcher->GetRequestTimeout() != v)
            m_dispatcher->SetRequestTimeout(v);
        break;
    case 214:
        if (v != 0)
            ScanResourcePool(5000);
        break;
    // Only 1 (stop) and 5 (start) are commands. Any other value is logged and leaves m_wait alone,
    // yet the write still returns 4.
    case 217:
        if (v == 1) {
            SetDesiredKernelState(1);
            Annunciate('H');
            SetDefaultPartNumber();
            SetStatusText("Resource Stop Pending");
        } else if (v == 5) {
            if (IsSelectedResourceInPool()) {
                // A repeated start while state 5 is already wanted does not select the pool
                // resource again.
                if (m_desiredState.load() != 5) {
                    SetStatusText("Resource Starting");
                    SelectPoolResource(m_cfg.poolEntry);
                }
            } else {
                SetStatusText("Resource is not configured completely");
            }
        } else {
            PrintDebugString("Unexpected desiredKernelState value: %ld\n", static_cast<long>(v));
            break;
        }
        m_wait.store(1000);
        break;
    case 218:
        if (v != 0) {
            // -1 lies outside the start and stop values of index 217; while it is wanted, setting
            // 63 reads 1.
            SetDesiredKernelState(-1);
            Annunciate('P');
            m_wait.store(10000);
        }
        break;
    case 251: {
        const uint8_t code = static_cast<uint8_t>(v);
        // Writing a code by hand also leaves any other annunciator mode for mode 0, the fixed one.
        // A repeat of the same code in mode 0 changes nothing, so cyclic writes do not keep
        // marking the configuration dirty.
        if (!(m_cfg.annunciatorMode == 0 && m_cfg.fixedAnnunciator == code)) {
            m_cfg.annunciatorMode = 0;
            m_cfg.fixedAnnunciator = code;
            SetAnnunciator(code);
            MarkConfigDirty();
            m_wait.store(1000);
        }
        break;
    }
    case 252:
        // A refused count returns before the configuration is marked dirty.
        if (!SetIndirectCount(v))
            return 0;
        MarkConfigDirty();
        break;
    case 253:
        if (v != 0) {
            // The part number sequence is put back to step 0 before the load, so its next run
            // looks up both records again in the table then in place.
            m_partNumberFound = m_numRegistersFound = false;
            m_partStep.store(0);
            LoadSymbolFile();
        }
        break;
    default:
        return 0;
    }
    return 4;
}

// Without a manager connection both counts drop to 0, so levels from an earlier connection are no
// longer shown.
void CiecApp::RefreshLogLevels()
{
    if (m_dispatcher && m_dispatcher->IsManagerConnected()) {
        ReadLogLevels();
    } else {
        m_mgrLevelCount = 0;
        m_rscLevelCount = 0;
    }
}

void CiecApp::ReadLogLevels()
{
    // Passed in as the room of the arrays and returned as the number filled, then held to 0-20. It
    // must be set to 20 again before the second call, since the first may have changed it. A
    // failed call keeps the previous count.
    int n = 20;
    if (m_dispatcher->ManagerLogLevelsGet(m_mgrLoggers, m_mgrLevels, &n) != 0)
        m_mgrLevelCount = n < 0 ? 0 : (n > 20 ? 20 : n);
    if (m_dispatcher->IsResourceConnected()) {
        n = 20;
        if (m_dispatcher->ResourceLogLevelsGet(m_rscLoggers, m_rscLevels, &n) != 0)
            m_rscLevelCount = n < 0 ? 0 : (n > 20 ? 20 : n);
    }
}

// ---- Variables ----------------------------------------------------------------------------------------

bool CiecApp::GetVariable(const IecVariableRecord& record, void* out, uint32_t size)
{
    TimingEntry& t = *m_timing[5];
    t.Start();
    // Without a running, connected resource the runtime is not asked: the attempt counts as an
    // error in the timing entry and the caller gets false.
    if (!IsResourceRunning() || !m_dispatcher || !m_dispatcher->IsResourceConnected()) {
        t.CountError();
        return false;
    }
    // Exceptions end here, so register handlers see a plain failure. A call that returns false
    // still ends its timing normally; only an exception or a missing connection counts as a timing
    // error.
    try {
        const bool ok = m_dispatcher->GetVariable(record, out, size);
        t.End();
        if (!ok)
            m_wait.store(10000);
        return ok;
    } catch (const std::exception& e) {
        ReportResourceException(&e, "Error getting variable: (addr=%d, type=%d)", static_cast<int>(record.address),
                                record.type);
    } catch (...) {
        ReportResourceException(nullptr, "Unknown Error getting variable: (addr=%d, type=%d)",
                                static_cast<int>(record.address), record.type);
    }
    t.CountError();
    m_wait.store(10000);
    return false;
}

int CiecApp::SetVariable(const IecVariableRecord& record, const void* value, uint32_t size)
{
    TimingEntry& t = *m_timing[6];
    t.Start();
    if (!IsResourceRunning() || !m_dispatcher || !m_dispatcher->IsResourceConnected()) {
        t.CountError();
        return 0;
    }
    try {
        const int r = m_dispatcher->SetVariable(record, value, size);
        t.End();
        // A refused write sets m_wait only while the resource is in state 5 and meant to stay
        // there, so a start or stop under way keeps its own wait.
        if (r == 0 && m_currentState.load() == 5 && m_desiredState.load() == 5)
            m_wait.store(10000);
        return r;
    } catch (const std::exception& e) {
        ReportResourceException(&e, "Error setting variable: (addr=%d, type=%d)", static_cast<int>(record.address),
                                record.type);
    } catch (...) {
        ReportResourceException(nullptr, "SetVariable requester unknown exception");
    }
    t.CountError();
    // A write that throws also raises the failure count behind setting 61, which a read that
    // throws does not do in GetVariable.
    m_failures.fetch_add(1);
    return 0;
}

int CiecApp::ReadVariableRegister(int array, uint16_t index, void* out, const RegAccess& access)
{
    const int set = array >= 200 ? 1 : 0;
    const int k = array % 200;
    // Keeps the table alive until the function returns. The record pointer is used across the
    // runtime call, during which a reload may put another table in place.
    const auto table = VariablesSnapshot();
    const IecVariableRecord* r = RecordAt(*table, set, k, index);
    if (r == nullptr)
        return 0;
    const uint32_t size = static_cast<uint32_t>(IecMapValueSize(k));
    uint8_t value[72] = {};
    if (!GetVariable(*r, value, size))
        return 0;
    if (k == 11) {
        char text[65] = {};
        // The text ends at the length byte, at 63 bytes or at the first zero, whichever comes
        // first. A length byte of 5 over "AB" and a zero gives two characters.
        const size_t n = strnlen(reinterpret_cast<const char*>(value + 2), value[1] < 63 ? value[1] : 63);
        std::memcpy(text, value + 2, n);
        return RegPut(out, access, text, sizeof text);
    }
    return RegPut(out, access, value, size);
}

int CiecApp::WriteVariableRegister(int array, uint16_t index, const void* in)
{
    const int set = array >= 200 ? 1 : 0;
    const int k = array % 200;
    const auto table = VariablesSnapshot();
    const IecVariableRecord* r = RecordAt(*table, set, k, index);
    if (r == nullptr)
        return 0;
    const uint32_t size = static_cast<uint32_t>(IecMapValueSize(k));
    if (k == 11) {
        // The variable is read first because its capacity is known only to the runtime, and byte 0
        // must go back unchanged. If that read fails, nothing is written.
        uint8_t value[72] = {};
        if (!GetVariable(*r, value, kStringValue))
            return 0;
        const uint8_t capacity = value[0];
        const char* text = static_cast<const char*>(in);
        const size_t len = strnlen(text, 64);
        // Longer text is cut, not refused: 14 characters for a capacity of 10 send the first 10
        // with length byte 10, and the write still returns 65.
        const size_t kept = len < capacity ? len : capacity;
        // Nothing past the capacity goes to the runtime.
        std::memset(value + 2, 0, kStringValue - 2);
        std::memcpy(value + 2, text, kept < 63 ? kept : 63);
        value[1] = static_cast<uint8_t>(kept);
        return SetVariable(*r, value, kStringValue) != 0 ? 65 : 0;
    }
    const int res = SetVariable(*r, in, size);
    if (res == 0)
        return 0;
    return size == 1 ? 1 : static_cast<int>(size);
}

int CiecApp::ReadNameRegister(int array, uint16_t index, void* out, const RegAccess& access)
{
    const int set = array >= 220 ? 1 : 0;
    // Array 25 is map 5 of set 0 and array 225 is map 5 of set 1, matching value arrays 5 and 205,
    // so the same index gives a variable's name and its value.
    const int k = array - (set ? 220 : 20);
    const auto table = VariablesSnapshot();
    const IecVariableRecord* r = RecordAt(*table, set, k, index);
    if (r == nullptr)
        return 0;
    char name[65] = {};
    std::memcpy(name, r->name, 64);
    return RegPut(out, access, name, sizeof name);
}

int CiecApp::ReadTableRegister(int array, uint16_t index, void* out, const RegAccess& access)
{
    const auto table = VariablesSnapshot();
    // The index is the record number in the table itself, not a place in a map, so these arrays
    // list records of all types, constants included.
    const IecVariableRecord* r = table->Record(index);
    if (r == nullptr)
        return 0;
    uint32_t v = 0;
    switch (array) {
    case 240: {
        char name[65] = {};
        std::memcpy(name, r->name, 64);
        return RegPut(out, access, name, sizeof name);
    }
    case 241: v = r->address; break;
    case 242: v = static_cast<uint32_t>(r->type); break;
    case 243: v = static_cast<uint32_t>(r->size); break;
    case 244: v = static_cast<uint32_t>(r->value1); break;
    case 245: v = static_cast<uint32_t>(r->value3); break;
    case 246: v = r->registerNumber; break;
    case 247: v = static_cast<uint32_t>(r->value5); break;
    case 248: return RegPut(out, access, &r->c8, 1);
    case 249: return RegPut(out, access, &r->c11, 1);
    case 250: return RegPut(out, access, &r->c9, 1);
    case 251: return RegPut(out, access, &r->c7, 1);
    default: return 0;
    }
    return RegPutValue(out, access, v);
}

// ---- Part number and counters ---------------------------------------------------------------------------

std::string CiecApp::ResourcePartNumber() const
{
    return m_resourcePartNumber;
}

// Runs the sequence at once. If the resource is not in state 5 the step is merely stored, and a
// later run picks it up.
void CiecApp::SetPartNumberStep(int step)
{
    m_partStep.store(step);
    RunPartNumberSequence();
}

void CiecApp::RunPartNumberSequence()
{
    if (m_currentState.load() != 5 || m_desiredState.load() != 5)
        return;
    // Each pass carries out one step and stores the next: 0 load the table, 1 find the record, 2
    // read it, 3 check the number, 4 size the indirect registers, 5 done. A return in between
    // keeps the step, so the next call resumes there. The limit bounds the work of one call.
    for (int steps = 0; steps < 11; ++steps) {
        const int step = m_partStep.load();
        // Taken anew in each pass, because LoadSymbolFile in step 0 can replace the table that the
        // following steps search.
        const auto table = VariablesSnapshot();
        switch (step) {
        case 0:
            if (!table->Loaded() && !LoadSymbolFile())
                return;
            m_partStep.store(1);
            break;
        case 1:
            if (table->PartNumberRecord() == nullptr) {
                m_resourcePartNumber[0] = 0;
                SetDefaultPartNumber();
                m_partStep.store(3);
            } else {
                m_partStep.store(2);
            }
            break;
        case 2: {
            uint8_t value[72] = {};
            // A failed read keeps a number obtained earlier and falls back to the default only if
            // there is none. The sequence moves on to step 3 either way.
            if (!GetVariable(*table->PartNumberRecord(), value, kStringValue)) {
                if (m_resourcePartNumber[0] == 0)
                    SetDefaultPartNumber();
            } else if (value[0] == 0) {
                m_resourcePartNumber[0] = 0;
                SetDefaultPartNumber();
                SetStatusText("PARTNUMBER not initialized in Resource");
            } else {
                // Eleven characters at most are taken, and the twelfth byte stays zero as the
                // terminator.
                char text[12] = {};
                std::memcpy(text, value + 2, 11);
                std::snprintf(m_partNumber, sizeof m_partNumber, "%s", text);
                std::snprintf(m_resourcePartNumber, sizeof m_resourcePartNumber, "%s", text);
            }
            m_partStep.store(3);
            break;
        }
        case 3:
            if (m_partNumber[0] == 0) {
                m_resourcePartNumber[0] = 0;
                SetDefaultPartNumber();
                SetStatusText("PARTNUMBER was found unset, default set");
            }
            m_partStep.store(4);
            break;
        case 4: {
            const IecVariableRecord* r = table->NumRegistersRecord();
            if (r == nullptr)
                return;
            uint32_t n = 0;
            // On failure the step stays at 4, so the next run tries again instead of ending with
            // too few registers.
            if (!GetVariable(*r, &n, 4)) {
                SetStatusText("Cannot get NumRegisters register value");
                return;
            }
            // The table is held in memory and in the file: at most 65535.
            if (n > kIecMaxIndirects)
                n = kIecMaxIndirects;
            // The entries held are kept; the new ones are 0.
            if (n > m_indirects.size())
                SetIndirectCount(n);
            m_partStep.store(5);
            return;
        }
        case 5:
            return;
        default:
            PrintDebugString("Resource %d: Unexpected state value %d for PartNoState", m_cfg.resourceNumber, step);
            return;
        }
    }
}

void CiecApp::CollectIxlCounters()
{
    if (!m_dispatcher || m_currentState.load() != 5)
        return;
    uint32_t rsc[kIecCounters] = {}, mgr[kIecCounters] = {};
    bool haveRsc = false, haveMgr = false;
    try {
        // A failed fetch raises the failure count by one. A good one lowers it by one, but never
        // below 1, and only when NoReply is false.
        if (m_dispatcher->IsResourceConnected()) {
            if (m_dispatcher->ResourceCountersGet(rsc, kIecCounters) == 0) {
                m_failures.fetch_add(1);
            } else {
                haveRsc = true;
                if (!m_dispatcher->NoReply() && m_failures.load() > 1)
                    m_failures.fetch_sub(1);
            }
        }
        // The state is tested again because it can have changed during the call to the resource.
        if (m_currentState.load() == 5 && m_dispatcher->IsManagerConnected())
            haveMgr = m_dispatcher->ManagerCountersGet(mgr, kIecCounters) != 0;
    } catch (const std::exception& e) {
        ReportResourceException(&e, "Error getting IXL counters");
    }
    // Fetched values are added to the totals, not stored over them, and a side that gave none adds
    // 0. If the manager's call throws, the resource's values already fetched still count.
    for (int i = 0; i < kIecCounters; ++i)
        m_counters[i].fetch_add((haveRsc ? rsc[i] : 0) + (haveMgr ? mgr[i] : 0));
}
