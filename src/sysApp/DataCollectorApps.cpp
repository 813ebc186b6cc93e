// App records of the data collector: the once-a-second comparison with the
// app table, the records of collected and alarm apps, and the change list
// that tells the payload generator about added, deleted and edited apps.
#include <algorithm>
#include <cstring>
#include <new>

#include "osal/osal_system.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/qxDebug.h"
#include "sysApp/DataCollector.h"

using namespace dc;

namespace {

bool Contains(const std::vector<uint8_t>& v, uint8_t x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

// The text goes through a zeroed 37-byte buffer, 36 characters and a terminator, so kUuidSize must
// not exceed 37. The last byte of the field is forced to zero and the stored identifier is always
// terminated.
void NewUuid(uint8_t* field)
{
    char text[37] = {};
    OSAL_getUuid(text);
    std::memcpy(field, text, kUuidSize);
    field[kUuidSize - 1] = 0;
}

}  // namespace

bool CDataCollector::ReadAppName(uint8_t slot, uint8_t array, char* out65) const
{
    std::memset(out65, 0, kNameSize);
    // Slots count from 0 and the registers of the array from 1, so slot 0 is read from register 1
    // and slot 12 from register 13.
    const int n = AppRegisterGet(0, array, static_cast<uint16_t>(slot + 1), out65, kNameSize);
    out65[kNameSize - 1] = 0;
    return n > 0;
}

// Works type by type: collects the slots that hold the type now and the slots recorded with it,
// then hands the two differences to the add and delete methods. The result is true when the
// records changed and have to be saved.
bool CDataCollector::Reconcile()
{
    bool result = false;
    for (uint8_t type : kCollectedTypes) {
        std::vector<uint8_t> live;
        const uint32_t count = CountAppsOfType(type);
        for (uint32_t n = 0; n < count && n < kSlots; ++n) {
            // Here n is the ordinal of the app within its type, not a slot. The type of the
            // answered slot is checked again before the slot counts as live.
            const uint8_t s = FindAppSlot(type, static_cast<uint8_t>(n));
            // The table answers its slot count for none.
            if (s >= 254 || GetAppRecordType(s) != type)
                continue;
            live.push_back(s);
        }
        std::vector<uint8_t> recorded;
        for (uint32_t s = 0; s < kSlots; ++s) {
            const uint8_t* rec = &m_appTable[s * kAppRecordSize];
            if (rec[kAppPresent] != 0 && Get32(rec + kAppType) == type)
                recorded.push_back(static_cast<uint8_t>(s));
        }
        std::vector<uint8_t> added, deleted;
        for (uint8_t s : live)
            if (!Contains(recorded, s))
                added.push_back(s);
        for (uint8_t s : recorded)
            if (!Contains(live, s))
                deleted.push_back(s);
        // Deletions go first, and additions of the same type wait for the next pass. With recorded
        // slots 3 and 7 and live slots 3 and 9, this pass only deletes 7; the next finds nothing
        // to delete and adds 9.
        if (!deleted.empty()) {
            if (type == kAlarmSystemType)
                DeleteAlarmApps(deleted);
            else
                DeleteApps(type, deleted);
            result = true;
        } else if (!added.empty()) {
            // Records stored before an overflow are changes too: they must
            // reach the files even when the last one did not fit.
            const uint32_t before = m_collectedApps + m_alarmApps;
            if (type == kAlarmSystemType)
                AddAlarmApps(added);
            else
                AddApps(type, added);
            if (m_collectedApps + m_alarmApps != before)
                result = true;
        }
    }
    return result;
}

void CDataCollector::SaveAfterReconcile()
{
    if (!Reconcile())
        return;
    // A failed save is only logged. The tables in memory already hold the new state, and the steps
    // below must still run on them.
    if (SavePersistence(true, true) != 0) {
        QX_LOCATION();
        PrintDebugString("Error in saving TSQ persistence files tsqAppDataObjIds.dat and tsqAppDataDefUUIDs.dat\n");
    }
    m_alarmDefsChanged = 1;
    // The definitions of every alarm block are dropped, not just those of the changed app, and the
    // raised flag marks them as changed. The blocks keep their slot, so they stay tied to their
    // apps.
    for (AlarmBlock& b : m_alarmBlocks) {
        b.hasDefinitions = 0;
        b.definitionsChanged = 0;
        std::fill(b.records.begin(), b.records.end(), 0);
    }
    m_trendsChanged = 1;
    std::memset(Efm() + kEfmTrends, 0, kEfmTrendBlockSize);
    // Comes after Reconcile, because it counts the change kinds that the add and delete methods
    // have just set. Alarm apps set no change kind and so do not appear in this count.
    UpdatePendingChanges();
}

bool CDataCollector::AddApps(uint8_t type, const std::vector<uint8_t>& slots)
{
    PrintDebugString("Data Collector: Inside QX APP_ADDITION\n");
    for (uint8_t slot : slots) {
        if (slot >= kNoSlot) {
            PrintDebugString("Data Collector: App Addition overflow reached, no support for more than %d App "
                             "instances\n",
                             255);
            return false;
        }
        uint8_t* rec = &m_appTable[slot * kAppRecordSize];
        // The whole record is cleared first so that nothing of an earlier app in this slot
        // survives. Both identifiers are then made anew, so an app that returns to the same slot
        // is a new one to the peer.
        std::memset(rec, 0, kAppRecordSize);
        NewUuid(rec + kAppObjUuid);
        NewUuid(&m_defUuids[slot * kUuidSize]);
        char text[kNameSize];
        // The result is not looked at here. CheckEdits compares the name and text again and stores
        // them once a read succeeds.
        ReadAppName(slot, 4, text);
        std::memcpy(rec + kAppName, text, kNameSize);
        ReadAppName(slot, 23, text);
        std::memcpy(rec + kAppText, text, kNameSize);
        Put32(rec + kAppType, type);
        rec[kAppPresent] = 1;
        // Needed after the clearing above, since an index of zero would name the first alarm
        // block.
        Put16(rec + kAppAlarmIndex, kNoAlarmIndex);
        m_newApp[slot] = 1;
        // Type and present mark must already be in the record: AllocateAppData reads them from
        // there and would return true without a buffer for a slot not marked present.
        if (!AllocateAppData(slot)) {
            QX_LOCATION();
            PrintDebugString("QX appslot %d memory allocation failure while allocating dcBufferData/efmMonitor "
                             "buffers\n",
                             slot);
            return false;
        }
        PrintDebugString("Data Collector: App Addition App Config [appType = %d] [appSlot = %d] \n", type, slot);
        if (type == kHoldingType)
            BuildHoldingLayout(slot, false);
    }
    return true;
}

// Serves both a fresh addition and the rebuild from the loaded table. Each successful call for a
// collected app raises the counter again, so it may run only once per app unless the counters were
// zeroed before, as RebuildFromTable does.
bool CDataCollector::AllocateAppData(uint8_t slot)
{
    if (slot >= kSlots)
        return false;
    const uint8_t* rec = &m_appTable[slot * kAppRecordSize];
    if (rec[kAppPresent] == 0)
        return true;
    if (Get32(rec + kAppType) == kAlarmSystemType) {
        // Alarm apps get no buffer of their own. They are tied to the block their record names,
        // and a record whose index is out of range is neither tied nor counted.
        const uint16_t index = Get16(rec + kAppAlarmIndex);
        if (index < kAlarmBlocks) {
            m_alarmBlocks[index].slot = slot;
            ++m_alarmApps;
        }
        return true;
    }
    m_newApp[slot] = 1;
    // A buffer the slot already has is used again, but zeroed below, so no values of an earlier
    // app remain. A failed allocation returns before the app is counted or queued as added.
    if (m_dcAppData[slot] == nullptr) {
        m_dcAppData[slot].reset(new (std::nothrow) uint8_t[kDcDataSize]);
        if (m_dcAppData[slot] == nullptr)
            return false;
    }
    std::memset(m_dcAppData[slot].get(), 0, kDcDataSize);
    m_changeKind[slot] = kChangeAdded;
    ++m_collectedApps;
    return true;
}

void CDataCollector::FreeAppData(uint8_t slot)
{
    if (slot >= kSlots)
        return;
    const uint8_t* rec = &m_appTable[slot * kAppRecordSize];
    // Decides by the record, so it must be called while the record still holds its type and
    // present mark.
    if (rec[kAppPresent] != 0 && Get32(rec + kAppType) != kAlarmSystemType)
        m_dcAppData[slot].reset();
}

void CDataCollector::DeleteApps(uint8_t type, const std::vector<uint8_t>& slots)
{
    PrintDebugString("Data Collector: Inside APP_DELETION\n");
    for (uint8_t slot : slots) {
        if (slot >= kNoSlot) {
            QX_LOCATION();
            PrintDebugString("Invalid appslot to delete QX App, out of range(>254)\n");
            continue;
        }
        PrintDebugString("Data Collector: App Deletion App Config, [appType = %d] [appSlot = %d] \n", type, slot);
        // Must stay ahead of the clearing of the record below; with the present mark gone
        // FreeAppData would do nothing and the buffer would stay allocated.
        FreeAppData(slot);
        if (type == kHoldingType)
            RemoveHoldingLayout(slot);
        uint8_t* rec = &m_appTable[slot * kAppRecordSize];
        std::memset(rec, 0, kAppRecordSize);
        Put16(rec + kAppAlarmIndex, kNoAlarmIndex);
        std::memset(&m_defUuids[slot * kUuidSize], 0, kUuidSize);
        m_newApp[slot] = 0;
        // The next app in this slot starts with unprimed counters, so its values are not compared
        // with those of the deleted app.
        m_efmMonitor[slot] = EfmMonitor{};
        m_dataMarks[slot][0] = 0;
        // The counter is unsigned: taking one from 0 would give 4294967295.
        if (m_collectedApps < 1) {
            QX_LOCATION();
            PrintDebugString("QX appslot %d - there is no QX app to be deleted, check again!\n", slot);
            return;
        }
        --m_collectedApps;
        // A slot holds one change kind, so the latest one replaces an addition or edit that was
        // not yet taken.
        m_changeKind[slot] = kChangeDeleted;
    }
}

// Ties each slot to an alarm block, makes the block's identifiers and counts the app. When the
// blocks run out it stops with false, but the apps stored before that stay recorded and counted.
bool CDataCollector::AddAlarmApps(const std::vector<uint8_t>& slots)
{
    PrintDebugString("Data Collector: Inside ALARM APP_ADDITION\n");
    m_alarmDefsChanged = 1;
    bool ok = true;
    for (uint8_t slot : slots) {
        if (slot >= kNoSlot) {
            PrintDebugString("Data Collector: Alarm App Addition overflow reached, no support for more than %d App "
                             "instances\n",
                             static_cast<int>(kAlarmBlocks));
            ok = false;
            break;
        }
        // The first alarm index no alarm record uses and whose block is free.
        uint32_t index = kAlarmBlocks;
        // A block counts as used when it still has definitions or when a present alarm record
        // names it. If records use 0 and 2 and block 1 has no definitions, the new app gets 1.
        for (uint32_t i = 0; i < kAlarmBlocks && index == kAlarmBlocks; ++i) {
            bool used = m_alarmBlocks[i].hasDefinitions != 0;
            for (uint32_t s = 0; s < kSlots && !used; ++s) {
                const uint8_t* rec = &m_appTable[s * kAppRecordSize];
                used = rec[kAppPresent] != 0 && Get32(rec + kAppType) == kAlarmSystemType &&
                       Get16(rec + kAppAlarmIndex) == i;
            }
            if (!used)
                index = i;
        }
        if (index == kAlarmBlocks) {
            PrintDebugString("Data Collector: Alarm App Addition overflow reached, no support for more than %d App "
                             "instances\n",
                             static_cast<int>(kAlarmBlocks));
            ok = false;
            break;
        }
        uint8_t* rec = &m_appTable[slot * kAppRecordSize];
        rec[kAppPresent] = 1;
        Put32(rec + kAppType, kAlarmSystemType);
        Put16(rec + kAppAlarmIndex, static_cast<uint16_t>(index));
        // The block starts with one byte for the slot, followed by kAlarmUuids identifiers of
        // kUuidSize bytes. DeleteAlarmApps finds the app by this byte together with the slot in
        // m_alarmBlocks, so both must be set to the same slot.
        uint8_t* block = &m_defUuids[kDefUuidAlarms + index * kAlarmUuidBlock];
        block[0] = slot;
        for (uint32_t u = 0; u < kAlarmUuids; ++u)
            NewUuid(block + 1 + u * kUuidSize);
        AlarmBlock& b = m_alarmBlocks[index];
        b.slot = slot;
        ClearAlarmBlock(b);
        ++m_alarmApps;
    }
    PrintDebugString("Data Collector: App Addition App Config, No of Apps= %d\n", m_alarmApps);
    return ok;
}

// Leaves the slot alone and keeps the size of the records, which are zeroed in place.
void CDataCollector::ClearAlarmBlock(AlarmBlock& b)
{
    b.definitions = 0;
    b.hasDefinitions = 0;
    b.definitionsChanged = 0;
    std::fill(b.records.begin(), b.records.end(), 0);
}

void CDataCollector::DeleteAlarmApps(const std::vector<uint8_t>& slots)
{
    PrintDebugString("Data Collector: Inside ALARM APP_DELETION (apps to be deleted = %d)\n",
                     static_cast<int>(slots.size()));
    m_alarmDefsChanged = 1;
    for (uint8_t slot : slots) {
        if (slot >= kNoSlot)
            continue;
        uint8_t* rec = &m_appTable[slot * kAppRecordSize];
        auto names = [&](uint32_t i) {
            return m_alarmBlocks[i].slot == slot && m_defUuids[kDefUuidAlarms + i * kAlarmUuidBlock] == slot;
        };
        // The record's own index first: a cleared block keeps its old slot.
        uint32_t index = Get16(rec + kAppAlarmIndex);
        // The range test must come first, because names() indexes both tables without a check of
        // its own. The search through all blocks is only the fallback for a record whose index
        // does not lead to its slot.
        if (index >= kAlarmBlocks || !names(index)) {
            index = kAlarmBlocks;
            for (uint32_t i = 0; i < kAlarmBlocks && index == kAlarmBlocks; ++i)
                if (names(i))
                    index = i;
        }
        if (index == kAlarmBlocks) {
            PrintDebugString("Alarm appslot %d not found in defUUID/nonPersistent structures, check again!\n", slot);
            break;
        }
        rec[kAppPresent] = 0;
        Put32(rec + kAppType, 0);
        Put16(rec + kAppAlarmIndex, kNoAlarmIndex);
        uint8_t* block = &m_defUuids[kDefUuidAlarms + index * kAlarmUuidBlock];
        // Clears the identifiers only; the slot byte in front of them stays.
        std::memset(block + 1, 0, kAlarmUuidBlock - 1);
        ClearAlarmBlock(m_alarmBlocks[index]);
        m_efmMonitor[slot] = EfmMonitor{};
        if (m_alarmApps < 1) {
            PrintDebugString("Alarm appslot %d - there is no alarm app to be deleted, check again!\n", slot);
            break;
        }
        if (--m_alarmApps == 0)
            m_alarmDefsChanged = 0;
    }
    PrintDebugString("Data Collector: App Deletion App Config, No of Apps= %d\n", m_alarmApps);
}

bool CDataCollector::CheckEdits(uint8_t slot)
{
    if (slot >= kSlots)
        return false;
    uint8_t* rec = &m_appTable[slot * kAppRecordSize];
    // The comparison below covers all kNameSize bytes, not just the text up to its terminator. It
    // relies on ReadAppName zeroing the buffers first, or leftover stack bytes could look like an
    // edit.
    char name[kNameSize], text[kNameSize];
    // A read that failed (the System app busy past its lock time-out, an
    // app without a text) is no edit: the stored text would be lost.
    if (!ReadAppName(slot, 4, name))
        return false;
    if (!ReadAppName(slot, 23, text))
        std::memcpy(text, rec + kAppText, kNameSize);
    if (std::memcmp(rec + kAppName, name, kNameSize) == 0 && std::memcmp(rec + kAppText, text, kNameSize) == 0)
        return false;
    std::memcpy(rec + kAppName, name, kNameSize);
    std::memcpy(rec + kAppText, text, kNameSize);
    m_changeKind[slot] = kChangeEdited;
    return true;
}

bool CDataCollector::RebuildFromTable()
{
    m_collectedApps = 0;
    m_alarmApps = 0;
    bool ok = true;
    // The call stands left of the && so that it runs for every slot. The other way round, the
    // first failure would leave all later slots without buffers and uncounted.
    for (uint32_t s = 0; s < kSlots; ++s)
        ok = AllocateAppData(static_cast<uint8_t>(s)) && ok;
    return ok;
}

// Counts afresh from the change kinds instead of adding up, so it can be called at any time, also
// after CheckEdits, which sets a kind without touching the count.
void CDataCollector::UpdatePendingChanges()
{
    uint32_t n = 0;
    for (uint32_t kind : m_changeKind)
        n += kind != kChangeNone ? 1 : 0;
    m_changeCount = n;
    m_changesPending = n != 0 ? 1 : 0;
}

// Takes a copy in slot order and leaves the change kinds queued. Changes at slots 2 and 7 fill
// entries 0 and 1 and give a count of 2; entries past the count keep old contents.
void CDataCollector::CompactChanges()
{
    uint32_t n = 0;
    for (uint32_t s = 0; s < kSlots; ++s)
        if (m_changeKind[s] != kChangeNone)
            m_compact[n++] = {static_cast<uint8_t>(s), m_changeKind[s]};
    m_compactCount = n;
}

// Takes the lowest slots first and removes them from the queue. With two entries per block and
// changes at slots 4, 9 and 30, the first call writes 4 and 9 and leaves a count of 1 with the
// pending flag set; the next call writes 30 and clears the flag.
void CDataCollector::TakeAppTableChanges(uint8_t* target)
{
    uint32_t filled = 0;
    for (uint32_t s = 0; s < kSlots; ++s) {
        if (m_changeKind[s] == kChangeNone)
            continue;
        // Tested only after another queued slot was found, so the line is printed when something
        // is really left over, not when the block is exactly filled.
        if (filled == kChangesPerBlock) {
            PrintDebugString("[remain = %d]a max of %d apps that were added/deleted/edited communicated via "
                             "qxAppTable buffer in response buffer to PG\n",
                             m_changeCount, kChangesPerBlock);
            break;
        }
        PutChange(target + kPgEntries + filled * kPgEntrySize, static_cast<uint8_t>(s), m_changeKind[s]);
        if (m_changeKind[s] == kChangeDeleted) {
            uint8_t* e = target + kPgEntries + filled * kPgEntrySize;
            e[kPgPresent] = 0;
        }
        m_changeKind[s] = kChangeNone;
        // The count can lag behind the change kinds until UpdatePendingChanges runs, so it is kept
        // from wrapping below zero.
        if (m_changeCount > 0)
            --m_changeCount;
        ++filled;
    }
    // Written even when nothing was queued, so the block then carries a count of 0. Entries past
    // the count are not touched.
    Put32(target + kPgCount, filled);
    if (m_changeCount == 0)
        m_changesPending = 0;
}
