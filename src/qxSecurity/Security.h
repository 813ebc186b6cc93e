// Port security: the users of "\Shared\qxsrf.cfg" log in over the own
// protocol; every request they make is checked against their rights; idle
// users are logged out; what they do goes to "Security.log".
//
// One CSecurity is one login session: each own-protocol instance has one,
// and the System app has one. All sessions share one process-wide state
// (the loaded users, the port options, the session list) behind one mutex;
// a lock that cannot be had within 1000 ms makes a check deny and a login
// fail. Nothing is allowed unless a right grants it (SecurityRights.h).
//
// The first session loads the file and starts the "Session Timer" thread,
// which once a second (after start-up) logs out idle users, reloads the
// file when "\Shared" changed or the last load failed, and applies the
// port options of a newly found file to the communication apps. The last
// session unloads the users and ends the thread.
//
// Security-log lines are queued by the sessions and written by the System
// app: the installed notifier (SetSecurityLogNotifier) sets its
// security-log-pending flag and schedules its configuration write in
// 100 ms; its WriteConfig then calls FlushSecurityLogs. Passwords are never
// logged or shown, and are compared in constant time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qxBaseApp/SecurityPaths.h"
#include "qxCommon/NVX_String.h"
#include "qxCommon/RegisterTypes.h"
#include "qxLog/qxAppLog.h"
#include "qxSecurity/LoginThrottle.h"
#include "qxSecurity/SecurityFile.h"

// "\Security.log" (data tree), 100 records.
extern const wchar_t* const kSecurityLogPath;
constexpr uint32_t kSecurityLogRecords = 100;
constexpr uint32_t kDefaultSessionTimeout = 600;
constexpr uint32_t kSecurityLockMs = 1000;

// Called (without the security mutex held) after a line was queued on the
// security log. The System app installs it once; null removes it.
using SecurityLogNotifier = void (*)();
void SetSecurityLogNotifier(SecurityLogNotifier notifier);

class CSecurity : public CqxAppLog {
public:
    CSecurity();
    ~CSecurity() override;
    CSecurity(const CSecurity&) = delete;
    CSecurity& operator=(const CSecurity&) = delete;

    // ---- The session ----

    // Text that names the session's peer in its log lines (the port name,
    // and a host's address over TCP), and the peer whose failed log-ins are
    // counted together (the host's address over TCP, the port on a serial
    // line; null: the text).
    void SetPeer(const char* peer, const char* throttleKey = nullptr);
    // Non-zero: the idle time-out in seconds. 0 selects the default (600),
    // which is written back into seconds.
    void SetSessionTimeout(uint32_t& seconds);
    uint32_t GetSessionTimeout();
    // Compares with every loaded user: the name without regard to case, the
    // password exactly. Each text ends at its first NUL or after length
    // bytes (the log-in record's fixed fields). A match makes that user the
    // session's ("Logged Out" for another user first, "Logged In" unless
    // it is the same user); otherwise "<name>(<peer>): Invalid User Name or
    // Password" goes to the security log and false is answered. A name or
    // peer that failed too often is refused without being judged
    // (LoginThrottle.h), answered the same way.
    bool Login(const char* user, uint32_t userLength, const char* password, uint32_t passwordLength);
    bool Login(const char* user, const char* password);
    // "Logged Out" when a user was logged in; the session is emptied.
    void LogOut();
    bool IsLoggedIn();
    std::string GetUserName();

    // ---- Access checks (level 1 read, 2 write); each counts as activity ----

    // The app in slot app.
    bool CheckAppAccess(uint8_t app, uint16_t level);
    // A kind-1 right for exactly this register, else the app's access. A
    // write of register 0.37 of a communication app (the own protocol's
    // security mode) also needs the right 555.
    bool CheckRegisterAccess(const Register& reg, uint16_t level);
    // fullPath: a full device path ("\qxData\Comm-1\x.cfg", "\Flash\qxCold\..."),
    // normalised here; a path the file layer refuses is refused. The app
    // whose directory holds it decides (the System app when none); what
    // FileNeedsSecurityRight names also needs the right 555.
    bool CheckFileAccess(const NVX_String& fullPath, uint16_t level);
    // True when an operation of the level on the full path (normalised)
    // also needs the right 555: any access to a file of secrets
    // (PathHoldsSecrets: the security file and its copies, the security
    // codes), a write of the security file, its cold copy or a directory
    // holding either, and making anything new below "\Shared".
    static bool FileNeedsSecurityRight(const NVX_String& fullPath, uint16_t level);
    // Level of the session's last kind-0 entry with the id; 0 when none.
    uint16_t GetRight(uint16_t id);

    // A register check for a loaded user named without a password (the
    // data collector's user, named in a setting only an administrator
    // writes): CheckRegisterAccess with that user's rights; false when no
    // such user is loaded.
    static bool CheckUserRegisterAccess(const std::string& user, const Register& reg, uint16_t level);

    // ---- The security log ----

    // Queues "<user>(<peer>): <text>" on this session's log.
    void LogEvent(const char* text);
    // Queues the text on the first session whose log is available.
    static void LogToFirstLog(const char* text);
    // Queues "<user>(<peer>): <words>" as a line that repeats: repeats join
    // one record with their count (SecurityLogBook.h).
    static void LogRepeated(const std::string& user, const std::string& peer, const char* words, uint32_t count = 1);
    // The System app's configuration write: writes every queued line into
    // "Security.log", oldest first. The number of lines written.
    static uint32_t FlushSecurityLogs();
    // The System app's settings use the factory security codes: says so
    // once per process in the security log and the debug log (never the
    // codes). False when it was said already or no session's log was
    // available.
    static bool NoteFactoryCodesInUse();

    // ---- Log-in throttling (the System app's settings) ----

    static void SetThrottleSettings(const LoginThrottleSettings& settings);
    static LoginThrottleSettings GetThrottleSettings();

    // ---- The security file and the ports ----

    // True when a file that passed its tag and CRC tests is loaded; else
    // the file is processed once more and the answer given again.
    static bool IsSecurityFileValid();
    // The loaded file's option of a port (0xFF without a valid file).
    static uint8_t GetPortOption(SecurityPort port);
    // Loads the file (data-tree path). False for a missing or hidden file,
    // a file without tag, with a CRC error or malformed (see the source for
    // what unloads the users). "Processed security file" is logged only for
    // a new file or a load that changed the users or options.
    static bool ProcessSecurityFile(const NVX_String& path);
    // Rewrites a file below version 3 as version 3. False when an old file
    // could not be upgraded.
    static bool UpgradeSecurityFile(const NVX_String& path);
    // Writes the loaded port options into register 0.37 of the
    // communication apps that run the own protocol, and logs the outcome.
    static void ConfigurePortSecurity();

    // ---- The Session Timer ----

    // One second's work of the thread: idle logouts, a reload when
    // "\Shared" changed or the last load failed, the port options of a
    // newly found file. Tests call it instead of waiting for the thread.
    static void SessionTimerPass();
    // Registered sessions.
    static uint32_t SessionCount();

private:
    friend struct SecuritySessions;

    // All under the security mutex.
    void QueueLine(const char* text);
    // A "Logged In" / "Logged Out" line that joins the record of its key
    // within a minute; closes: the record it ends.
    void QueueRepeat(const char* words, const std::string& key, const std::string& closes);
    void SetSessionUser(const SecurityUser& user);
    void LogOutLocked();
    void ClearSession();
    void Touch();

    std::string m_userName;
    std::string m_password;
    std::vector<SecurityRight> m_rights;
    uint32_t m_timeout = kDefaultSessionTimeout;
    uint32_t m_lastActivity = 0;
    std::string m_peer;
    std::string m_throttlePeer;
    bool m_registered = false;
    bool m_logAvailable = false;
};
