// Deferred work of the System app: the app-update command queue (app-table
// changes made by hosts, saved and applied on the file thread), the event
// records of "\Event.log" and the "qxCold Update" thread that copies the
// whole configuration into the cold store.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/RegisterTypes.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "sysApp/EventLogFile.h"
#include "sysApp/sysApp.h"

namespace {

enum : uint32_t {
    kCmdType = 0,
    kCmdRowText = 1,
    kCmdRecreate = 2,
    kCmdOptions = 3,
    kCmdStatus = 4,
    kCmdRemoteOptions = 5,
};

// Index of the System app's own row (slot 0).
constexpr uint32_t kSystemIndex = 1;
constexpr uint8_t kPendingMark = 4;
constexpr uint8_t kIoAppType = 1;
constexpr uint8_t kIoOrderArray = 246;
constexpr uint32_t kColdThreadJoinMs = 10000;
constexpr int kColdThreadPriority = 2;
// Register 8.12 (the event-log size) is the field of its change event.
constexpr uint16_t kEventLogSizeField = 12;
constexpr const char* kColdMarkerPath = "\\.updatecoldconfig";

// The configuration write of the System app normally runs on the file
// thread only, but the cold update runs every app's write on its own
// thread as well: the ring file's index and the app table changes must
// still be made by one thread at a time.
std::mutex g_eventFileMutex;
std::mutex g_appUpdateMutex;

bool LockQueue(OSAL_MUTEX mutex)
{
    return mutex != nullptr && OSAL_mutex_lock(mutex, kSysQueueLockMs) == 0;
}

void ReportQueueLock(const char* text)
{
    QX_LOCATION();
    PrintDebugString("%s", text);
}

// Position of the app in slot among the live apps of its type (0-based),
// 0xFFFF when the slot holds none.
uint16_t TypePosition(uint8_t slot, uint8_t type)
{
    if (type == kEmptyAppType)
        return 0xFFFF;
    uint16_t n = 0;
    for (uint8_t s = 0; s < GetAppCount(); ++s) {
        if (GetAppType(s) != type)
            continue;
        if (s == slot)
            return n;
        ++n;
    }
    return 0xFFFF;
}

// Text of at most size - 1 characters, NUL-padded to size.
void CopyPadded(char* out, uint32_t size, const char* text)
{
    std::memset(out, 0, size);
    if (text != nullptr)
        std::memcpy(out, text, strnlen(text, size - 1));
}

// Slot of the live app of type 1 whose register 246.0 holds value.
uint8_t FindIoApp(uint8_t value)
{
    uint8_t want[kRegValueMax] = {};
    want[0] = value;
    return FindAppByRegister(kIoAppType, kIoOrderArray, 0, want);
}

}  // namespace

// ---- App-update queue ----------------------------------------------------------------------

bool CsysApp::QueueAppUpdate(const AppUpdateCommand& command)
{
    // Slot 0 is the System app itself: its type is never changed, so it is
    // never deleted or replaced by a command.
    if (command.command == kCmdType && command.index == kSystemIndex) {
        QX_LOCATION();
        PrintDebugString("App update refused: app 0 is the System app (type %u)", command.newType);
        return false;
    }
    if (!LockQueue(m_queueMutex)) {
        ReportQueueLock("Failed to lock app update queue mutex");
        return false;
    }
    bool queued = true;
    const size_t capacity = 2u * GetAppCount();
    if (!m_updateQueue.empty() && m_updateQueue.size() >= capacity) {
        PrintDebugString("AppUpdate Queue is FULL!!! - not being processed.");
        while (!m_updateQueue.empty() && m_updateQueue.size() >= capacity)
            m_updateQueue.pop_front();
    }
    try {
        m_updateQueue.push_back(command);
    } catch (const std::bad_alloc&) {
        queued = false;
    }
    OSAL_mutex_release(m_queueMutex);
    if (!queued)
        return false;
    if (command.index < 255)
        SetPendingByte(static_cast<uint8_t>(command.index), kPendingMark);
    SetPendingByte(kSystemIndex, kPendingMark);
    MarkDirty(kDirtyAppUpdate);
    ScheduleIfDirty();
    return true;
}

void CsysApp::QueueSaveAppStatus(uint8_t index)
{
    const uint8_t type = index >= 1 ? GetAppRecordType(static_cast<uint8_t>(index - 1)) : kEmptyAppType;
    QueueAppUpdate({kCmdStatus, index, type, type});
}

void CsysApp::QueueSaveAppRemoteOptions(uint8_t index)
{
    if (index < 1 || index > 254)
        return;
    const uint8_t type = GetAppRecordType(static_cast<uint8_t>(index - 1));
    QueueAppUpdate({kCmdRemoteOptions, index, type, type});
}

bool CsysApp::PopAppUpdate(AppUpdateCommand* out)
{
    if (out == nullptr)
        return false;
    if (!LockQueue(m_queueMutex)) {
        ReportQueueLock("Failed to lock app update queue mutex");
        return false;
    }
    const bool any = !m_updateQueue.empty();
    if (any) {
        *out = m_updateQueue.front();
        m_updateQueue.pop_front();
    }
    OSAL_mutex_release(m_queueMutex);
    return any;
}

namespace {

// Deletes the app of index n (type 255) and creates it again with its
// type once the row text (and for command 2 the remote options) are back.
void RecreateSlot(CsysApp* sys, uint8_t n, uint8_t type, const char* text65, const AppRemoteOptions* remote)
{
    {
        AppLockReleased released(sys);
        AppTableSetType(n, kEmptyAppType, 1);
    }
    {
        AppLockHold lock(sys);
        AppTableSetRowText(n, text65);
    }
    {
        AppLockReleased released(sys);
        AppTableSetType(n, type, 1);
    }
    if (remote != nullptr) {
        AppLockHold lock(sys);
        AppTableSetRemoteOptions(n, remote);
    }
}

// Command 2 for one index: an existing app other than the System app.
void RecreateApp(CsysApp* sys, uint32_t n)
{
    if (n <= kSystemIndex || n > GetAppCount())
        return;
    const uint8_t index = static_cast<uint8_t>(n);
    const uint8_t slot = static_cast<uint8_t>(n - 1);
    const uint8_t type = GetAppRecordType(slot);
    if (type == kEmptyAppType || GetApp(slot) == nullptr)
        return;
    char text[65] = {};
    AppRemoteOptions remote{};
    {
        AppLockHold lock(sys);
        AppTableGetRowText(index, text);
        AppTableGetRemoteOptions(index, &remote);
    }
    RecreateSlot(sys, index, type, text, &remote);
}

}  // namespace

void CsysApp::ExecuteAppUpdate(const AppUpdateCommand& command)
{
    if (command.index > 255 || (command.command == kCmdType && command.newType > kEmptyAppType)) {
        QX_LOCATION();
        PrintDebugString("App update %u refused: index %u, type %u", command.command, command.index,
                         command.newType);
        return;
    }
    const uint8_t n = static_cast<uint8_t>(command.index);
    std::lock_guard<std::mutex> one(g_appUpdateMutex);
    switch (command.command) {
    case kCmdType:
        // Checked again here: a queued command never replaces slot 0.
        if (n == kSystemIndex) {
            QX_LOCATION();
            PrintDebugString("App update refused: app 0 is the System app (type %u)", command.newType);
            return;
        }
        {
            AppLockReleased released(this);
            AppTableSetType(n, static_cast<uint8_t>(command.newType), 1);
        }
        AppTableSaveRow(n);
        break;
    case kCmdRowText: {
        char text[65] = {};
        AppTableGetRowText(n, text);
        const uint8_t type = n >= 1 ? GetAppRecordType(static_cast<uint8_t>(n - 1)) : kEmptyAppType;
        if (n != GetAppNo() + 1u && n > kSystemIndex && type != kEmptyAppType)
            RecreateSlot(this, n, type, text, nullptr);
        AppTableSaveRow(n);
        break;
    }
    case kCmdRecreate: {
        // The two I/O interface apps are found before the first one goes.
        const uint8_t slot = n >= 1 ? static_cast<uint8_t>(n - 1) : 0;
        uint8_t follower = GetAppCount();
        if (n > kSystemIndex && GetAppType(slot) == kIoAppType && CountAppsOfType(kIoAppType) > 1 &&
            FindIoApp(1) == slot) {
            const uint8_t second = FindIoApp(2);
            if (second < GetAppCount())
                follower = static_cast<uint8_t>(second + 1);
        }
        AppLockHold lock(this);
        RecreateApp(this, n);
        // The slot that follows the second I/O interface app.
        if (follower < GetAppCount())
            RecreateApp(this, follower + 1u);
        break;
    }
    case kCmdOptions:
        AppTableSaveOptions(n);
        break;
    case kCmdStatus:
        AppTableSaveStatus(n);
        break;
    case kCmdRemoteOptions:
        AppTableSaveRemoteOptions(n);
        break;
    default:
        QX_LOCATION();
        PrintDebugString("Unknown App Update Command %d", static_cast<int>(command.command));
        break;
    }
}

// ---- Event records -------------------------------------------------------------------------

namespace {

EventLogState StateOf(const SystemSettings& s)
{
    EventLogState st;
    st.size = s.eventLogSize;
    st.writeIndex = s.eventWriteIndex;
    st.count = s.eventCount;
    return st;
}

}  // namespace

void CsysApp::AddEvent(uint16_t app, uint16_t field, const char* text, uint16_t typeCode, uint16_t size,
                       const void* old65, const void* new65)
{
    EventLogRecord r{};
    CopyPadded(r.text, sizeof r.text, text);
    if (app < 255) {
        char name[65] = {};
        AppTableGetName(static_cast<uint8_t>(app + 1), name, true);
        CopyPadded(r.appName, sizeof r.appName, name);
        const uint8_t type = GetAppType(static_cast<uint8_t>(app));
        r.appType = type;
        r.typePosition = TypePosition(static_cast<uint8_t>(app), type);
    } else {
        r.appType = kEmptyAppType;
        r.typePosition = 0xFFFF;
    }
    r.appNo = app;
    // The values are 65 bytes each: a larger size would send a reader of
    // the record past them.
    r.valueSize = std::min<uint16_t>(size, sizeof r.oldValue);
    r.valueType = typeCode;
    r.time = GetLocalSeconds();
    r.field = field;
    if (old65 != nullptr)
        std::memcpy(r.oldValue, old65, sizeof r.oldValue);
    if (new65 != nullptr)
        std::memcpy(r.newValue, new65, sizeof r.newValue);
    if (PushEventRecord(r)) {
        MarkDirty(kDirtyEvents);
        ScheduleIfDirty();
    }
}

bool CsysApp::PushEventRecord(const EventLogRecord& record)
{
    uint16_t size;
    {
        AppLockHold lock(this);
        size = m_settings.eventLogSize;
    }
    if (!LockQueue(m_queueMutex)) {
        ReportQueueLock("Failed to lock syslog queue mutex");
        return false;
    }
    while (!m_eventQueue.empty() && m_eventQueue.size() >= size)
        m_eventQueue.pop_front();
    bool queued = true;
    try {
        m_eventQueue.push_back(record);
    } catch (const std::bad_alloc&) {
        queued = false;
    }
    OSAL_mutex_release(m_queueMutex);
    return queued;
}

bool CsysApp::PopEventRecord(EventLogRecord* out)
{
    if (out == nullptr)
        return false;
    if (!LockQueue(m_queueMutex)) {
        ReportQueueLock("Failed to lock syslog queue mutex");
        return false;
    }
    const bool any = !m_eventQueue.empty();
    if (any) {
        *out = m_eventQueue.front();
        m_eventQueue.pop_front();
    }
    OSAL_mutex_release(m_queueMutex);
    return any;
}

int CsysApp::ReadEventRecord(uint16_t sequence, void* out, const RegAccess& access)
{
    EventLogState st;
    {
        AppLockHold lock(this);
        st = StateOf(m_settings);
    }
    EventLogRecord r{};
    if (!EventLogReadSlot(kEventLogPath, st, sequence, &r))
        return 0;
    return RegPut(out, access, &r, sizeof r);
}

int CsysApp::WriteEventRegister(const void* in, const RegAccess& access)
{
    if (in == nullptr || access.size < sizeof(EventLogRecord))
        return 0;
    EventLogRecord r;
    std::memcpy(&r, in, sizeof r);
    char text[sizeof r.text + 1] = {};
    std::memcpy(text, r.text, sizeof r.text);
    AddEvent(r.appNo, r.field, text, r.valueType, r.valueSize, r.oldValue, r.newValue);
    return sizeof(EventLogRecord);
}

int CsysApp::ReadAllEventRecords(void* out, const RegAccess& access)
{
    EventLogState st;
    {
        AppLockHold lock(this);
        st = StateOf(m_settings);
    }
    const std::vector<EventLogRecord> all = EventLogCollect(kEventLogPath, st);
    if (all.empty())
        return 0;
    return RegPut(out, access, all.data(), static_cast<uint32_t>(all.size() * sizeof(EventLogRecord)));
}

uint32_t CsysApp::AllEventRecordsSize()
{
    EventLogState st;
    {
        AppLockHold lock(this);
        st = StateOf(m_settings);
    }
    return static_cast<uint32_t>(EventLogCollect(kEventLogPath, st).size() * sizeof(EventLogRecord));
}

int CsysApp::SetEventLogSize(uint16_t size)
{
    uint16_t current;
    {
        AppLockHold lock(this);
        current = m_settings.eventLogSize;
        if (size == current)
            return 0;
        m_requestedEventLogSize = size;
    }
    MarkDirty(kDirtyEventResize);
    uint8_t oldValue[kRegValueMax] = {}, newValue[kRegValueMax] = {};
    std::memcpy(oldValue, &current, sizeof current);
    std::memcpy(newValue, &size, sizeof size);
    AddEvent(GetAppNo(), kEventLogSizeField, "System Event Log Size", RegTypeUINT, sizeof size, oldValue, newValue);
    ScheduleIfDirty();
    return 2;
}

void CsysApp::WriteEventRecord(EventLogRecord& record)
{
    std::lock_guard<std::mutex> one(g_eventFileMutex);
    EventLogState st;
    {
        AppLockHold lock(this);
        st = StateOf(m_settings);
    }
    if (st.size == 0)
        return;
    // Lost when the write fails; the sequence moves on all the same.
    EventLogAppend(kEventLogPath, st, record);
    AppLockHold lock(this);
    m_settings.eventWriteIndex = st.writeIndex;
    m_settings.eventCount = st.count;
}

void CsysApp::ResizeEventLog()
{
    std::lock_guard<std::mutex> one(g_eventFileMutex);
    EventLogState st;
    uint16_t requested;
    {
        AppLockHold lock(this);
        st = StateOf(m_settings);
        requested = m_requestedEventLogSize;
    }
    EventLogEnsureFile(kEventLogPath, st.size);
    if (!EventLogResize(kEventLogPath, st, requested))
        return;
    // The configuration write that runs this saves the settings after it.
    AppLockHold lock(this);
    m_settings.eventLogSize = st.size;
    m_settings.eventWriteIndex = st.writeIndex;
    m_settings.eventCount = st.count;
}

bool CsysApp::EnsureEventLogFile()
{
    std::lock_guard<std::mutex> one(g_eventFileMutex);
    EventLogState st;
    {
        AppLockHold lock(this);
        st = StateOf(m_settings);
    }
    if (!EventLogEnsureFile(kEventLogPath, st.size))
        return false;
    // A crash may have kept the index of the last records from being
    // saved: take it from the file.
    const uint16_t before = st.writeIndex;
    EventLogCatchUp(kEventLogPath, st);
    if (st.writeIndex != before) {
        AppLockHold lock(this);
        m_settings.eventWriteIndex = st.writeIndex;
        m_settings.eventCount = st.count;
        MarkDirty(kDirtySettings);
    }
    ScheduleIfDirty();
    return true;
}

// ---- Cold-configuration update -------------------------------------------------------------

bool CsysApp::UpdateColdConfig(uint8_t /*index*/)
{
    if (AppThreadsEnabled.load() == 0 || AppExiting.load() != 0)
        return false;
    // The registry lock orders this start against the thread's own removal
    // of its handle at its end.
    ThreadLock(true);
    if (m_coldUpdateThread == nullptr)
        m_coldUpdateThread = ThreadCreate("qxCold Update", 0, 0, &CsysApp::ColdUpdateThread, this, 0, nullptr);
    const bool running = m_coldUpdateThread != nullptr;
    ThreadLock(false);
    return running;
}

int CsysApp::GetColdUpdateState(uint8_t* out)
{
    if (out == nullptr)
        return 0;
    ThreadLock(true);
    *out = m_coldUpdateThread != nullptr ? 3 : 0;
    ThreadLock(false);
    return 1;
}

int CsysApp::SetColdUpdateMode(uint8_t mode)
{
    if (mode == 0 || mode == 3)
        return 1;
    m_coldUpdateMode.store(mode);
    UpdateColdConfig(0);
    return 1;
}

uint32_t CsysApp::ColdUpdateThread(void* self)
{
    auto* app = static_cast<CsysApp*>(self);
    // 1.
    SetThreadPriority(OSAL_thread_current(), kColdThreadPriority);
    WaitAppUnlocked(app);
    ::WaitStartupComplete(0, nullptr);
    if (AppExiting.load() == 0) {
        // 2.
        OSAL_FILE marker = FileCreate(kColdMarkerPath, kFileAttrNormal);
        if (app->m_coldUpdateMode.load() == 2) {
            // 3. and 4. A clean store: the new one is built beside the old
            // one and takes its place only when every copy succeeded.
            const bool replaced = RebuildColdStore([app] {
                WriteAppTable();
                OSAL_syncfs();
                return app->CqxBaseApp::UpdateColdConfig(0);
            });
            if (!replaced) {
                QX_LOCATION();
                PrintDebugString("Cold configuration not rebuilt: the cold store is left as it was");
                LogSystemEvent("Cold Config Update FAILED - cold store unchanged");
            }
        } else {
            // 4.
            OSAL_syncfs();
            app->CqxBaseApp::UpdateColdConfig(0);
        }
        // 5.
        app->m_coldUpdateMode.store(0);
        FileClose(marker);
        FileDelete(kColdMarkerPath);
    }
    // Last: the handle goes (the app may be destroyed from here on).
    ThreadDelete(&app->m_coldUpdateThread, kColdThreadJoinMs);
    return 0;
}
