#include "qxSecurity/Security.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>

#include "osal/osal_debug.h"
#include "osal/osal_sync.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/TextCompare.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/jxArray.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "qxSecurity/LoginThrottle.h"
#include "qxSecurity/SecurityLogBook.h"
#include "qxSecurity/SecurityRights.h"
#include "sysApp/sysApp.h"

const wchar_t* const kSecurityLogPath = L"\\Security.log";

namespace {

constexpr uint32_t kSharedWatchFilter = OSAL_NOTIFY_FILE_NAME | OSAL_NOTIFY_SIZE | OSAL_NOTIFY_LAST_WRITE;
constexpr uint32_t kTimerJoinMs = 5000;
// Longest line handed to the log (the ring continues it over records).
constexpr size_t kMaxLineLength = 400;
// Where the System app keeps the last-write time of the file it loaded.
constexpr uint8_t kFileTimeArray = 9;
constexpr uint16_t kFileTimeIndex = 17;
// Register of a communication app: the own protocol's security mode.
constexpr uint8_t kSecurityModeArray = 0;
constexpr uint16_t kSecurityModeIndex = 37;
// Log-ins and log-outs of one user from one peer within this time share a
// record of the security log.
constexpr uint32_t kRepeatSeconds = 60;
// Security-log events waiting for the System app; beyond this the oldest
// are dropped (repeats join their queued event and take no room).
constexpr size_t kMaxQueuedEvents = 4096;
// How far back a repeat looks for its queued event.
constexpr size_t kJoinLookBack = 64;

// The process-wide state of all sessions. Made on first use and never
// freed: threads of the exit path may still ask for checks.
struct SecurityData {
    OSAL_MUTEX mutex = nullptr;
    // First and last session, and the loading of the file, one at a time.
    OSAL_CRITICAL_SECTION life{};
    OSAL_CRITICAL_SECTION loading{};
    uint32_t liveSessions = 0;     // under life
    OSAL_THREAD timer = nullptr;   // under life

    // Under mutex.
    jxArray<CSecurity*> sessions;
    bool valid = false;
    SecurityFileHeader header{};
    std::vector<SecurityUser> users;

    DirWatch watch{nullptr};
    std::atomic<bool> loadFailed{false};
    // The last load found no file: looked for again when the folder's
    // watch fires (or has none), not every second.
    std::atomic<bool> fileMissing{false};
    std::atomic<bool> portsPending{false};
    // The file time when no System app serves its register.
    std::atomic<uint32_t> fileTime{0};
    // Last-write time of the old file whose upgrade failure was logged.
    std::atomic<uint32_t> upgradeFailTime{0};
    std::atomic<bool> lineQueued{false};
    std::atomic<SecurityLogNotifier> notifier{nullptr};
    std::atomic<bool> factoryNoted{false};

    // Under mutex.
    LoginThrottle throttle;
    std::deque<SecurityLogEvent> events;
    SecurityLogBook book;
    uint32_t droppedEvents = 0;
};

SecurityData& Data()
{
    static SecurityData* d = [] {
        auto* p = new SecurityData;
        p->mutex = OSAL_mutex_create("Security", false);
        OSAL_criticalsection_initialize(&p->life);
        OSAL_criticalsection_initialize(&p->loading);
        return p;
    }();
    return *d;
}

ReportThreshold g_lockFailures;

// The security mutex for one scope.
class SecurityLock {
public:
    explicit SecurityLock(uint32_t timeoutMs = kSecurityLockMs)
    {
        OSAL_MUTEX m = Data().mutex;
        m_ok = m != nullptr && OSAL_mutex_lock(m, timeoutMs) == OSAL_OK;
        uint32_t n = 0;
        if (!m_ok && g_lockFailures.Hit(&n))
            PrintDebugString("Security: lock not taken (%u times)", static_cast<unsigned>(n));
    }
    ~SecurityLock()
    {
        if (m_ok)
            OSAL_mutex_release(Data().mutex);
    }
    SecurityLock(const SecurityLock&) = delete;
    SecurityLock& operator=(const SecurityLock&) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
};

class Section {
public:
    explicit Section(OSAL_CRITICAL_SECTION& cs) : m_cs(cs) { OSAL_criticalsection_enter(&m_cs); }
    ~Section() { OSAL_criticalsection_leave(&m_cs); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    OSAL_CRITICAL_SECTION& m_cs;
};

// Hands queued lines to the System app; called with no lock held, so that
// the System app may take its own.
void NotifyIfQueued()
{
    SecurityData& d = Data();
    if (!d.lineQueued.exchange(false))
        return;
    if (SecurityLogNotifier n = d.notifier.load())
        n();
}

// Printable ASCII only: texts from hosts (a user name that failed, a peer)
// never put control characters into the log.
std::string Printable(const std::string& text)
{
    std::string s = text.substr(0, kMaxLineLength);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = '?';
    return s;
}

// A text of a fixed field: up to its first NUL, at most length bytes.
std::string FieldText(const char* text, uint32_t length)
{
    if (text == nullptr)
        return {};
    const char* end = static_cast<const char*>(std::memchr(text, 0, length));
    return std::string(text, end ? static_cast<size_t>(end - text) : length);
}

// Exact, and in a time that does not tell where they differ.
bool PasswordsEqual(const std::string& stored, const std::string& given)
{
    uint8_t a[kSecurityFieldWidth] = {};
    uint8_t b[kSecurityFieldWidth] = {};
    std::memcpy(a, stored.data(), std::min<size_t>(stored.size(), sizeof a));
    std::memcpy(b, given.data(), std::min<size_t>(given.size(), sizeof b));
    const bool sameLength = stored.size() == given.size();
    const bool sameBytes = SecureEquals(a, b, sizeof a);
    return sameLength & sameBytes;
}

uint32_t StoredFileTime()
{
    uint8_t v[4] = {};
    if (AppRegisterGet(0, kFileTimeArray, kFileTimeIndex, v, sizeof v) == sizeof v)
        return static_cast<uint32_t>(v[0]) | (v[1] << 8) | (v[2] << 16) | (static_cast<uint32_t>(v[3]) << 24);
    return Data().fileTime.load();
}

void StoreFileTime(uint32_t t)
{
    Data().fileTime.store(t);
    // The System app loads the file while it is built, before it holds its
    // slot: a write through the slot would wait for it.
    if (CsysApp* sys = GetSysApp()) {
        uint8_t area[kRegValueMax] = {};
        std::memcpy(area, &t, sizeof t);
        sys->RegisterSet(kFileTimeArray, kFileTimeIndex, area, RegAccess(sizeof t));
        return;
    }
    AppRegisterSetU32(0, kFileTimeArray, kFileTimeIndex, t);
}

// Reads a whole file of the data tree (full path) of at most the security
// file's size limit; false when it cannot be read whole. Opened for reading
// only: closing a handle opened for writing counts as a write for the watch
// on "\Shared", which would make every load ask for the next.
bool ReadWhole(NVX_String full, std::vector<uint8_t>* bytes)
{
    OSAL_FILE f = FileOpenRead(full, true);
    if (!FileHandleValid(f))
        return false;
    const int64_t size = FileGetSize(f);
    bool ok = size >= 0 && size <= kSecurityMaxFileSize;
    if (ok) {
        bytes->assign(static_cast<size_t>(size), 0);
        ok = size == 0 || FileRead(f, bytes->data(), static_cast<uint32_t>(size), 0) == static_cast<uint32_t>(size);
    }
    FileClose(f);
    return ok;
}

// True when the users and options of a parsed file are those loaded now.
bool SameAsLoaded(const SecurityData& d, const SecurityFileContent& c)
{
    if (!d.valid || std::memcmp(&d.header, &c.header, sizeof c.header) != 0 || d.users.size() != c.users.size())
        return false;
    for (size_t i = 0; i < c.users.size(); ++i) {
        const SecurityUser& a = d.users[i];
        const SecurityUser& b = c.users[i];
        if (a.name != b.name || a.password != b.password || a.rights.size() != b.rights.size())
            return false;
        for (size_t k = 0; k < b.rights.size(); ++k) {
            const SecurityRight& x = a.rights[k];
            const SecurityRight& y = b.rights[k];
            if (std::memcmp(x.bytes, y.bytes, sizeof x.bytes) != 0 || x.level != y.level || x.kind != y.kind)
                return false;
        }
    }
    return true;
}

bool IsHidden(uint32_t attributes)
{
    return (attributes & OSAL_FILE_ATTRIBUTE_HIDDEN) != 0;
}

// Labels of the ports in the security file's order.
const char* const kPortLabels[kSecurityPortCount] = {"COM0", "COM1", "COM2", "Bluetooth", "USB1", "Network Ports",
                                                      "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"};

// The option a port name picks; -1 when the name names no port.
int PortOfName(const char* name)
{
    static const struct {
        const char* name;
        int port;
    } kNames[] = {{"COM0:", kPortCom0},     {"COM1:", kPortCom1},     {"COM2:", kPortCom2},
                  {"COM3:", kPortCom3},     {"COM4:", kPortCom3 + 1}, {"COM5:", kPortCom3 + 2},
                  {"COM6:", kPortCom3 + 3}, {"COM7:", kPortCom3 + 4}, {"COM8:", kPortCom8},
                  {"USB1:", kPortUsb1}};
    for (const auto& n : kNames)
        if (EqualsNoCase(name, n.name))
            return n.port;
    return -1;
}

bool RunsOwnProtocol(uint8_t protocol)
{
    return protocol == 0 || protocol == 2 || protocol == 10;
}

uint32_t SessionTimerMain(void*)
{
    WaitStartupComplete(0, nullptr);
    for (;;) {
        // Mode 1: the sleep of the device does not end this loop.
        const bool tick = WaitTOS(1) != 0;
        if (AppExiting.load() || OSAL_thread_stopRequested())
            break;
        if (tick)
            CSecurity::SessionTimerPass();
    }
    return 0;
}

}  // namespace

// What the static functions do to the sessions, under the mutex.
struct SecuritySessions {
    // After the users changed: a logged-in session keeps its user (and
    // gets the user's new rights) while the file still holds that name and
    // password; otherwise it is logged out. The session never points into
    // the user list, so a reload cannot leave it with freed rights.
    static void Rebind()
    {
        SecurityData& d = Data();
        for (int i = 0; i < d.sessions.GetSize(); ++i) {
            CSecurity* s = d.sessions[i];
            if (s->m_userName.empty())
                continue;
            const SecurityUser* found = nullptr;
            for (const SecurityUser& u : d.users)
                if (EqualsNoCase(u.name, s->m_userName) && PasswordsEqual(u.password, s->m_password))
                    found = &u;
            if (found)
                s->m_rights = found->rights;
            else
                s->LogOutLocked();
        }
    }

    static void LogOutIdle(uint32_t now)
    {
        SecurityData& d = Data();
        for (int i = 0; i < d.sessions.GetSize(); ++i) {
            CSecurity* s = d.sessions[i];
            if (s->m_userName.empty())
                continue;
            // A clock set back would make every session look idle for
            // years: the activity time follows it.
            if (now < s->m_lastActivity)
                s->m_lastActivity = now;
            else if (now - s->m_lastActivity > s->m_timeout)
                s->LogOutLocked();
        }
    }

    static CSecurity* FirstWithLog()
    {
        SecurityData& d = Data();
        for (int i = 0; i < d.sessions.GetSize(); ++i)
            if (d.sessions[i]->m_logAvailable)
                return d.sessions[i];
        return nullptr;
    }

    // Unloads the users (a file that fails its tests).
    static void ClearUsers()
    {
        SecurityData& d = Data();
        d.users.clear();
        d.valid = false;
        Rebind();
    }

    // Queues an event for the security log; a repeat joins its queued
    // event. Nothing is queued while no session has a log.
    static void Queue(SecurityLogEvent e)
    {
        SecurityData& d = Data();
        if (FirstWithLog() == nullptr)
            return;
        if (!e.key.empty()) {
            size_t looked = 0;
            for (auto it = d.events.rbegin(); it != d.events.rend() && looked < kJoinLookBack; ++it, ++looked) {
                // Never past an event that closes this one's record.
                if (it->closes == e.key)
                    break;
                if (SecurityEventsJoin(*it, e)) {
                    JoinSecurityEvent(*it, e);
                    d.lineQueued.store(true);
                    return;
                }
            }
        }
        if (d.events.size() >= kMaxQueuedEvents) {
            d.events.pop_front();
            ++d.droppedEvents;
        }
        d.events.push_back(std::move(e));
        d.lineQueued.store(true);
    }

    // Writes the oldest queued event through the log of s: false when none
    // was queued.
    static bool WriteOne(CSecurity* s)
    {
        SecurityData& d = Data();
        if (s == nullptr || d.events.empty())
            return false;
        const SecurityLogEvent e = std::move(d.events.front());
        d.events.pop_front();
        d.book.Write(*s, e);
        return true;
    }
};

namespace {

SecurityLogEvent PlainEvent(std::string text)
{
    SecurityLogEvent e;
    if (text.size() > kMaxLineLength)
        text.resize(kMaxLineLength);
    e.text = std::move(text);
    e.first.seconds = GetLocalSeconds(&e.first.ms);
    e.lastSeconds = e.first.seconds;
    return e;
}

}  // namespace

void SetSecurityLogNotifier(SecurityLogNotifier notifier)
{
    Data().notifier.store(notifier);
}

// ---- Sessions ---------------------------------------------------------------------------------------

CSecurity::CSecurity()
{
    SecurityData& d = Data();
    Section life(d.life);
    const bool first = d.liveSessions++ == 0;
    if (first) {
        NVX_String shared(kSharedDirPath);
        if (!DirExists(shared)) {
            NVX_String make(kSharedDirPath);
            DirCreate(make);
        }
    }
    // The log is opened before the first load, so that the load's lines
    // find it.
    if (SetPath(kSecurityLogPath) || first)
        m_logAvailable = first ? Resize(kSecurityLogRecords) : GetCapacity() > 0;
    {
        SecurityLock lock;
        if (lock.ok()) {
            d.sessions.Add(this);
            m_registered = true;
        }
    }
    if (first) {
        UpgradeSecurityFile(kSecurityFilePath);
        ProcessSecurityFile(kSecurityFilePath);
        d.timer = ThreadCreate("Session Timer", 0, 0, SessionTimerMain, nullptr, 0, nullptr);
        if (d.timer == nullptr)
            PrintDebugString("Security: Session Timer not started");
    }
    NotifyIfQueued();
}

CSecurity::~CSecurity()
{
    SecurityData& d = Data();
    {
        // Without limit: a session must never stay in the list once gone.
        SecurityLock lock(OSAL_INFINITE);
        if (lock.ok() && m_registered) {
            for (int i = 0; i < d.sessions.GetSize(); ++i)
                if (d.sessions[i] == this)
                    d.sessions.RemoveAt(i--);
            // Lines not yet written would be lost with the last log.
            if (m_logAvailable && SecuritySessions::FirstWithLog() == nullptr)
                while (SecuritySessions::WriteOne(this)) {
                }
        }
    }
    Section life(d.life);
    if (d.liveSessions > 0 && --d.liveSessions == 0) {
        if (d.timer != nullptr)
            ThreadDelete(&d.timer, kTimerJoinMs);
        {
            SecurityLock lock(OSAL_INFINITE);
            d.users.clear();
            d.valid = false;
            d.events.clear();
            d.book.Clear();
            d.throttle.Clear();
        }
        DirChanged(d.watch, kSharedDirPath, false, 0);
        d.loadFailed.store(false);
        d.fileMissing.store(false);
        d.portsPending.store(false);
    }
}

void CSecurity::SetPeer(const char* peer, const char* throttleKey)
{
    SecurityLock lock;
    if (!lock.ok())
        return;
    m_peer = Printable(peer ? peer : "");
    m_throttlePeer = throttleKey != nullptr ? std::string(throttleKey) : m_peer;
}

void CSecurity::SetSessionTimeout(uint32_t& seconds)
{
    if (seconds == 0)
        seconds = kDefaultSessionTimeout;
    SecurityLock lock;
    if (lock.ok())
        m_timeout = seconds;
}

uint32_t CSecurity::GetSessionTimeout()
{
    SecurityLock lock;
    return m_timeout;
}

bool CSecurity::Login(const char* user, const char* password)
{
    return Login(user, user ? static_cast<uint32_t>(std::strlen(user)) : 0, password,
                 password ? static_cast<uint32_t>(std::strlen(password)) : 0);
}

bool CSecurity::Login(const char* user, uint32_t userLength, const char* password, uint32_t passwordLength)
{
    SecurityData& d = Data();
    const std::string name = FieldText(user, userLength);
    std::string given = FieldText(password, passwordLength);
    bool ok = false;
    {
        SecurityLock lock;
        if (!lock.ok())
            return false;
        const uint64_t now = OSAL_get_time_ms64();
        // A name or peer that failed too often is refused unjudged: its
        // password is not even compared.
        const bool refused = d.throttle.Refuse(name, m_throttlePeer, now);
        const SecurityUser* match = nullptr;
        if (!refused) {
            // Every user is compared, so the time taken does not tell
            // which one (or whether any) matched.
            for (const SecurityUser& u : d.users) {
                const bool nameOk = !u.name.empty() && EqualsNoCase(u.name, name);
                const bool passwordOk = PasswordsEqual(u.password, given);
                if (nameOk && passwordOk && match == nullptr)
                    match = &u;
            }
        }
        if (match != nullptr) {
            d.throttle.Succeeded(name, m_throttlePeer);
            SetSessionUser(*match);
            ok = true;
        } else {
            if (!refused)
                d.throttle.Failed(name, m_throttlePeer, now);
            SecurityLogEvent e = PlainEvent(Printable(name) + "(" + m_peer + "): Invalid User Name or Password");
            e.key = FailureKey(Printable(name), m_peer);
            e.failure = true;
            e.refused = refused ? 1 : 0;
            SecuritySessions::Queue(std::move(e));
        }
    }
    std::fill(given.begin(), given.end(), '\0');
    NotifyIfQueued();
    return ok;
}

void CSecurity::SetSessionUser(const SecurityUser& user)
{
    const bool same = !m_userName.empty() && m_userName == user.name;
    if (!m_userName.empty() && !same)
        LogOutLocked();
    m_userName = user.name;
    m_password = user.password;
    m_rights = user.rights;
    Touch();
    if (!same)
        QueueRepeat("Logged In", LoggedInKey(m_userName, m_peer), FailureKey(m_userName, m_peer));
}

void CSecurity::LogOut()
{
    {
        SecurityLock lock;
        if (lock.ok())
            LogOutLocked();
    }
    NotifyIfQueued();
}

void CSecurity::LogOutLocked()
{
    if (m_userName.empty())
        return;
    QueueRepeat("Logged Out", LoggedOutKey(m_userName, m_peer), std::string());
    ClearSession();
}

void CSecurity::ClearSession()
{
    std::fill(m_password.begin(), m_password.end(), '\0');
    m_userName.clear();
    m_password.clear();
    m_rights.clear();
}

void CSecurity::Touch()
{
    m_lastActivity = GetLocalSeconds();
}

bool CSecurity::IsLoggedIn()
{
    SecurityLock lock;
    return lock.ok() && !m_userName.empty();
}

std::string CSecurity::GetUserName()
{
    SecurityLock lock;
    return lock.ok() ? m_userName : std::string();
}

// ---- Access checks ----------------------------------------------------------------------------------

bool CSecurity::CheckAppAccess(uint8_t app, uint16_t level)
{
    SecurityLock lock;
    if (!lock.ok())
        return false;
    Touch();
    return RightsAllowApp(m_rights, app, GetAppType(app), level);
}

bool CSecurity::CheckRegisterAccess(const Register& reg, uint16_t level)
{
    SecurityLock lock;
    if (!lock.ok())
        return false;
    Touch();
    return RightsAllowRegister(m_rights, reg, GetAppType(reg.app), level);
}

bool CSecurity::CheckUserRegisterAccess(const std::string& user, const Register& reg, uint16_t level)
{
    if (user.empty())
        return false;
    SecurityLock lock;
    if (!lock.ok())
        return false;
    for (const SecurityUser& u : Data().users)
        if (!u.name.empty() && EqualsNoCase(u.name, user))
            return RightsAllowRegister(u.rights, reg, GetAppType(reg.app), level);
    return false;
}

bool CSecurity::CheckFileAccess(const NVX_String& fullPath, uint16_t level)
{
    NVX_String full;
    if (!NormalizePath(fullPath, &full)) {
        SecurityLock lock;
        if (lock.ok())
            Touch();
        return false;
    }
    if (!CheckAppAccess(FindAppSlotByPath(full), level))
        return false;
    if (FileNeedsSecurityRight(full, level))
        return GetRight(kRightSecurityAdmin) != 0;
    return true;
}

bool CSecurity::FileNeedsSecurityRight(const NVX_String& fullPath, uint16_t level)
{
    if (PathHoldsSecrets(fullPath))
        return true;
    if (level < kSecurityWrite)
        return false;
    if (PathHoldsSecurityFile(fullPath))
        return true;
    // Nothing new beside the security file.
    NVX_String probe(fullPath);
    return PathIsInShared(fullPath) && !FileExists(probe, true);
}

uint16_t CSecurity::GetRight(uint16_t id)
{
    SecurityLock lock;
    return lock.ok() ? RightLevel(m_rights, id) : 0;
}

// ---- The security log -------------------------------------------------------------------------------

void CSecurity::QueueLine(const char* text)
{
    if (!m_logAvailable)
        return;
    SecuritySessions::Queue(PlainEvent(m_userName + "(" + m_peer + "): " + (text ? text : "")));
}

void CSecurity::QueueRepeat(const char* words, const std::string& key, const std::string& closes)
{
    if (!m_logAvailable)
        return;
    SecurityLogEvent e = PlainEvent(m_userName + "(" + m_peer + "): " + words);
    e.key = key;
    e.closes = closes;
    e.windowSeconds = kRepeatSeconds;
    SecuritySessions::Queue(std::move(e));
}

void CSecurity::LogEvent(const char* text)
{
    {
        SecurityLock lock;
        if (lock.ok())
            QueueLine(text);
    }
    NotifyIfQueued();
}

void CSecurity::LogToFirstLog(const char* text)
{
    {
        SecurityLock lock;
        if (!lock.ok())
            return;
        SecuritySessions::Queue(PlainEvent(text ? text : ""));
    }
    NotifyIfQueued();
}

void CSecurity::LogRepeated(const std::string& user, const std::string& peer, const char* words, uint32_t count)
{
    {
        SecurityLock lock;
        if (!lock.ok())
            return;
        const std::string who = Printable(user) + "(" + Printable(peer) + "): ";
        SecurityLogEvent e = PlainEvent(who + (words ? words : ""));
        e.key = "R\x1f" + e.text;
        e.count = count != 0 ? count : 1;
        SecuritySessions::Queue(std::move(e));
    }
    NotifyIfQueued();
}

uint32_t CSecurity::FlushSecurityLogs()
{
    uint32_t written = 0;
    // One event at a time under the mutex, so checks wait for one write
    // at most.
    for (;;) {
        SecurityLock lock;
        if (!lock.ok() || !SecuritySessions::WriteOne(SecuritySessions::FirstWithLog()))
            break;
        ++written;
    }
    SecurityData& d = Data();
    uint32_t dropped = 0;
    {
        SecurityLock lock;
        if (lock.ok())
            std::swap(dropped, d.droppedEvents);
    }
    if (dropped != 0)
        PrintDebugString("Security log: %u events dropped (queue full)", static_cast<unsigned>(dropped));
    return written;
}

bool CSecurity::NoteFactoryCodesInUse()
{
    SecurityData& d = Data();
    if (d.factoryNoted.load())
        return false;
    bool queued = false;
    {
        SecurityLock lock;
        if (!lock.ok() || d.factoryNoted.load())
            return false;
        if (SecuritySessions::FirstWithLog() != nullptr) {
            SecuritySessions::Queue(PlainEvent("Security codes are the factory codes - change them"));
            d.factoryNoted.store(true);
            queued = true;
        }
    }
    if (queued)
        PrintDebugString("Security codes are the factory codes - change them");
    NotifyIfQueued();
    return queued;
}

void CSecurity::SetThrottleSettings(const LoginThrottleSettings& settings)
{
    SecurityLock lock;
    if (lock.ok())
        Data().throttle.SetSettings(settings);
}

LoginThrottleSettings CSecurity::GetThrottleSettings()
{
    SecurityLock lock;
    return Data().throttle.Settings();
}

// ---- The security file and the ports -----------------------------------------------------------------

bool CSecurity::IsSecurityFileValid()
{
    {
        SecurityLock lock;
        if (lock.ok() && Data().valid)
            return true;
    }
    ProcessSecurityFile(kSecurityFilePath);
    SecurityLock lock;
    return lock.ok() && Data().valid;
}

uint8_t CSecurity::GetPortOption(SecurityPort port)
{
    SecurityLock lock;
    SecurityData& d = Data();
    if (!lock.ok() || !d.valid || port >= kSecurityPortCount)
        return 0xFF;
    return d.header.portOptions[port];
}

bool CSecurity::UpgradeSecurityFile(const NVX_String& path)
{
    SecurityData& d = Data();
    Section loading(d.loading);
    const NVX_String full = MapDataPath(path);
    NVX_String probe(full);
    const uint32_t attributes = full.IsEmpty() ? 0 : FileGetAttributes(probe, true);
    if (attributes == 0 || IsHidden(attributes) || (attributes & OSAL_FILE_ATTRIBUTE_DIRECTORY) != 0)
        return true;
    std::vector<uint8_t> bytes;
    bool upgraded = false;
    bool ok = ReadWhole(full, &bytes);
    if (ok) {
        ScrambleSecurityBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
        ok = UpgradeSecurityPlain(bytes, &upgraded);
    }
    if (ok && upgraded) {
        ScrambleSecurityBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
        NVX_String target(full);
        // A replacing write: a crash leaves the old file or the new one.
        ok = FileWriteAtomic(target, bytes.data(), static_cast<uint32_t>(bytes.size()), kFileAttrNormal, true);
    }
    if (ok) {
        d.upgradeFailTime.store(0);
        return true;
    }
    // Once per file: the Session Timer tries again every second.
    const uint32_t t = FileGetWriteTime(full);
    if (d.upgradeFailTime.exchange(t) != t || t == 0) {
        PrintDebugString("Unable to upgrade security file");
        LogToFirstLog("Unable to upgrade security file");
    }
    return false;
}

bool CSecurity::ProcessSecurityFile(const NVX_String& path)
{
    SecurityData& d = Data();
    Section loading(d.loading);
    const NVX_String full = MapDataPath(path);
    NVX_String probe(full);
    const uint32_t attributes = full.IsEmpty() ? 0 : FileGetAttributes(probe, true);
    d.fileMissing.store(attributes == 0);
    if (attributes == 0 || IsHidden(attributes)) {
        d.loadFailed.store(true);
        return false;
    }
    std::vector<uint8_t> bytes;
    if (!ReadWhole(full, &bytes)) {
        {
            SecurityLock lock;
            if (lock.ok())
                SecuritySessions::ClearUsers();
        }
        d.loadFailed.store(true);
        NotifyIfQueued();
        return false;
    }

    bool isNew = false;
    const uint32_t t = FileGetWriteTime(full);
    if (t != StoredFileTime()) {
        StoreFileTime(t);
        LogToFirstLog("Found new security file");
        isNew = true;
    }

    SecurityFileContent content;
    const SecurityFileStatus status = ParseSecurityFile(bytes.data(), static_cast<uint32_t>(bytes.size()), &content);
    std::fill(bytes.begin(), bytes.end(), 0);
    if (status != SecurityFileStatus::Ok) {
        if (isNew)
            PrintDebugString("Security file not loaded: %s", SecurityFileStatusText(status));
        // A damaged file found again unloads the users; a new one may be
        // still being written and gets another try first.
        if (!isNew && (status == SecurityFileStatus::BadCrc || status == SecurityFileStatus::Malformed)) {
            SecurityLock lock;
            if (lock.ok())
                SecuritySessions::ClearUsers();
        }
        d.loadFailed.store(true);
        NotifyIfQueued();
        return false;
    }

    bool changed = true;
    {
        SecurityLock lock;
        if (!lock.ok()) {
            d.loadFailed.store(true);
            return false;
        }
        changed = !SameAsLoaded(d, content);
        d.users = std::move(content.users);
        d.header = content.header;
        d.valid = true;
        SecuritySessions::Rebind();
    }
    d.loadFailed.store(false);
    // The communication apps get the options from the Session Timer, which
    // holds no app lock (a load can be asked for from inside one).
    if (isNew)
        d.portsPending.store(true);
    // A load that changed nothing is not worth a record: the log is a ring
    // of 100, and its log-ins and writes must not be pushed out by reloads.
    if (!changed && !isNew)
        return true;
    char line[80];
    std::snprintf(line, sizeof line, "Processed security file (security key: %d)", static_cast<int>(content.header.crc));
    PrintDebugString("%s", line);
    LogToFirstLog(line);
    return true;
}

void CSecurity::ConfigurePortSecurity()
{
    SecurityData& d = Data();
    SecurityFileHeader header{};
    bool valid = false;
    {
        SecurityLock lock;
        if (!lock.ok())
            return;
        valid = d.valid;
        header = d.header;
    }
    if (!valid) {
        LogToFirstLog("Failed to configure ports (no valid security file)");
        return;
    }
    bool present[kSecurityPortCount] = {};
    for (uint8_t slot = 1; slot < GetAppCount(); ++slot) {
        if (!IsCommAppType(GetAppType(slot)))
            continue;
        char name[kRegValueMax] = {};
        uint8_t portType = 0xFF, protocol = 0xFF;
        AppRegisterGet(slot, 3, 3, name, sizeof name);
        name[sizeof name - 1] = '\0';
        AppRegisterGet(slot, 0, 22, &portType, 1);
        AppRegisterGet(slot, 0, 6, &protocol, 1);
        int port = PortOfName(name);
        if (port < 0) {
            if (portType == 6)
                port = kPortBluetooth;
            else if (protocol == 10)
                port = kPortNetwork;
            else
                continue;
        }
        present[port] = true;
        const uint8_t option = header.portOptions[port];
        bool ok = false;
        if (RunsOwnProtocol(protocol) && option <= kPortOptionBySwitch) {
            AppRegisterSetU8(slot, kSecurityModeArray, kSecurityModeIndex, option);
            uint8_t back = 0xFF;
            ok = AppRegisterGet(slot, kSecurityModeArray, kSecurityModeIndex, &back, 1) == 1 && back == option;
        }
        const std::string label =
            port == kPortNetwork ? "TCP/" + Printable(name) : std::string(kPortLabels[port]);
        const std::string line = std::string(ok ? "Successfully configured security for "
                                                : "Failed to configure security for ") +
                                 label + " to " + PortOptionText(option);
        LogToFirstLog(line.c_str());
    }
    static const int kListOrder[kSecurityPortCount] = {kPortCom0,     kPortCom1,     kPortCom2,     kPortUsb1,
                                                       kPortBluetooth, kPortNetwork, kPortCom3,     kPortCom3 + 1,
                                                       kPortCom3 + 2, kPortCom3 + 3, kPortCom3 + 4, kPortCom8};
    std::string missing;
    for (int port : kListOrder) {
        if (present[port])
            continue;
        if (!missing.empty())
            missing += ", ";
        missing += kPortLabels[port];
    }
    if (!missing.empty()) {
        const std::string line = "Failed to cofigure security for " + missing + " (no such ports)";
        LogToFirstLog(line.c_str());
    }
}

// ---- The Session Timer --------------------------------------------------------------------------------

void CSecurity::SessionTimerPass()
{
    SecurityData& d = Data();
    {
        SecurityLock lock;
        if (lock.ok())
            SecuritySessions::LogOutIdle(GetLocalSeconds());
    }
    NotifyIfQueued();
    // A file that failed to load is tried again every second (it may still
    // be being written); a missing one when the folder changes: the watch
    // sees it made, at once.
    const bool changed = DirChanged(d.watch, kSharedDirPath, true, kSharedWatchFilter);
    const bool retry = d.loadFailed.load() && !(d.fileMissing.load() && DirWatchQuiet(d.watch));
    if (changed || retry) {
        UpgradeSecurityFile(kSecurityFilePath);
        ProcessSecurityFile(kSecurityFilePath);
    }
    if (d.portsPending.exchange(false))
        ConfigurePortSecurity();
}

uint32_t CSecurity::SessionCount()
{
    SecurityLock lock;
    return lock.ok() ? static_cast<uint32_t>(Data().sessions.GetSize()) : 0;
}
