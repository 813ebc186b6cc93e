// The device's own protocol on a serial line (codes 0 "Quorralix Local",
// 2 "Quorralix Remote", 3 "Terminal"), and the base of the protocol over
// TCP (QxTcpProtocol.h).
//
// The mode is the communication app's protocol code: 0 ASCII command lines
// in hexadecimal (local service link), 2 binary requests, 3 the terminal,
// 53 the software-update relay; Run picks the handler anew whenever the
// reconfigure flag was set. The binary requests run on the link and block
// session (QxSession.h); what their records ask for is in QxRecords.cpp,
// the ASCII modes in QxTerminal.cpp.
//
// Settings: QxProtocolSettings, saved whole as "\Quorx.cfg" in the app
// directory. They are changed by register writes on other threads under
// the communication app's lock, and read on the protocol thread as a copy
// taken under that lock.
//
// Levels: the session decides the level of every request from that
// request alone; a terminal's level belongs to the connection it was
// proved on and goes when another peer talks (GetConnectionId).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/qxProtocol/QxAliases.h"
#include "commApp/Protocol/qxProtocol/QxChannel.h"
#include "commApp/Protocol/qxProtocol/QxSession.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxCommon/RegisterTypes.h"
#include "qxFile/qxFile.h"

class CSecurity;
class CTcpPort;
class CqxAppLog;

// Part-number texts of the protocol ("%07d-%03d"): the protocols' base
// number and the code.
constexpr uint32_t kQxLocalPartNumber = kProtocolPartNumberBase + 0;
constexpr uint32_t kQxRemotePartNumber = kProtocolPartNumberBase + 2;
constexpr uint32_t kQxTerminalPartNumber = kProtocolPartNumberBase + 3;
constexpr uint32_t kQxTcpPartNumber = kProtocolPartNumberBase + 10;
constexpr uint32_t kQxPartRevision = 1;

// The device loader's local listener the software-update relay talks to.
constexpr const char* kDeviceLoaderAddress = "127.0.0.1/65535";
// Test seam: another address for the relay (null restores the default).
void SetDeviceLoaderAddress(const char* address);

// Priority of the link monitor threads, and how long a stop waits for one.
constexpr int kLinkMonitorPriority = 33;
constexpr uint32_t kLinkMonitorJoinMs = 10000;

class CqxProtocol : public CProtocol {
public:
    // Codes 0, 2, 3: settings from "\Quorx.cfg" (or the older layout in
    // configFile), defaults by mode when there are none.
    CqxProtocol(CcommApp* owner, OSAL_FILE configFile);
    ~CqxProtocol() override;

    // ---- CProtocol ----
    bool ReleaseFiles() override;
    bool LoadConfig(OSAL_FILE file) override;
    bool SaveConfig(OSAL_FILE file) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int RegisterType(uint8_t array) override;
    int RegisterSize(uint8_t array) override;
    int GetPartNumber(char* out65) override;
    void Run() override;
    bool OpenPort(const char* name) override;
    void ClosePort() override;
    void SetRts(bool on, uint32_t delayMs) override;
    bool SetLinePower(bool on) override;
    // Every settings write asks for one: the request context is built again.
    void RequestReconfigure() override;

    // ---- Own protocol ----
    // Register type of an app's array (the dispatch's).
    virtual int GetAppRegisterType(uint8_t app, uint8_t array, uint16_t index);
    // Register access of host records; every one is a host's access
    // (RegOrigin::Host). With aliases on, addresses go through the
    // old-generation alias tables first (QxAliasProtocol.cpp).
    virtual int AliasRegisterType(const Register& reg);
    virtual int AliasRegisterSize(const Register& reg);
    virtual int AliasRegisterGet(const Register& reg, void* out, uint32_t capacity);
    virtual int AliasRegisterSet(const Register& reg, const void* in, uint32_t length);
    // The same without any translation (the register dispatch as a host's).
    int PlainRegisterType(const Register& reg);
    int PlainRegisterSize(const Register& reg);
    int PlainRegisterGet(const Register& reg, void* out, uint32_t capacity);
    int PlainRegisterSet(const Register& reg, const void* in, uint32_t length);
    // Mode change (0, 2, 3 and 53); 1 accepted, 0 refused.
    virtual int SetMode(uint8_t mode);
    // Record operation 3 of the 'X' session: mode 0 (TCP: the terminal).
    virtual void EnterCommandMode();
    virtual bool IsLocalPort();
    virtual bool IsRemoteLine();
    virtual bool IsNetworkProtocol();
    virtual void RunTerminal();
    virtual void RunPackets();
    // An alarm report without a request, when a taking-part alarm app has
    // one pending (QxReportByException.cpp): after a random back-off and a
    // line-quiet check, or by dialling out through the modem.
    virtual void ReportByException(uint8_t retryLimit);
    // XSingle register read (head: the 14-byte record head) and write
    // (record: the whole record, length bytes). 0 or a result code.
    virtual uint8_t ReadRegisters(const uint8_t* head, SpoolBuffer& out);
    virtual uint8_t WriteRegisters(const uint8_t* record, uint32_t length);
    virtual bool SkipsStationCheck();
    // Low supply on a remote line: the line is powered down (true).
    virtual bool CheckSupply();
    virtual uint8_t GetPortKindCode();

    // ---- For other parts of the program ----
    // A copy of the settings (taken under the communication app's lock).
    QxProtocolSettings CopyProtocolSettings();
    // The answer spool ("\OutBuff") of the request in hand: apps that
    // serve a QxAppRequest append their records here.
    SpoolBuffer& AnswerSpool() { return m_session.OutBuff(); }
    CqxSession& Session() { return m_session; }
    // The mode now (the communication app's protocol code).
    uint8_t GetMode();
    // Requests served and requests that ended with an error (2.4, 2.5).
    uint32_t GetRequestCount() const { return m_requests.load(); }
    uint32_t GetErrorCount() const { return m_errors.load(); }
    // The link went down (monitor threads): mode 0, level 0, port closed.
    void LinkWentDown();
    // Mode 0 and mode 3 line handling (QxTerminal.cpp): a register line or
    // a keyword; output through the protocol's writes.
    void HandleLine(const char* line, bool terminal);
    uint8_t GetTerminalLevel() const { return m_termLevel.load(); }

    // ---- Alarm exchanges (QxAlarmExchange.cpp) ----
    // 'A' and 'E' requests of the session.
    void AlarmCommand(CqxSession& session, const RequestFrame& request, AccessLevel level);
    // The alarm-list answer under header (reply code 'T' or 'A'); state 10.
    void SendAlarmList(const RequestHeader& header, uint8_t code);
    // The alarm apps that report through this app's port.
    std::vector<uint8_t> AlarmApps();
    // Whether a remote line is to be powered and listening now.
    bool InReportSchedule();
    bool ModemConnected() const { return m_modemConnected.load(); }

    // ---- Old-generation aliases (QxAliasProtocol.cpp) ----
    CqxAliasTables& Aliases() { return *m_aliases; }
    AliasTranslation TranslateAlias(const Register& reg);
    bool ReadAliasFile(const char* name, bool rebuild);
    bool WriteAliasFile();
    bool ScanAliasFiles();
    void PrepareSharedDir(bool force);

protected:
    // For derived protocols: the base, the spools, the security session
    // and the line 8N1; no settings loaded, no session time-out applied.
    struct DerivedProtocol {};
    CqxProtocol(CcommApp* owner, DerivedProtocol);

    // Settings under the communication app's lock.
    QxProtocolSettings m_settings{};
    std::string m_settingsPath;
    bool m_loaded = false;

    // The terminal (QxTerminal.cpp). Output of both ASCII modes goes
    // through Write/WriteByte (TCP: its own buffer).
    void RunCommandLines();
    void RunTerminalLoop();
    // Per connection: a peer other than the one the terminal state belongs
    // to starts with level 0 and an empty line.
    void TerminalConnectionCheck();
    void WriteText(const char* text);
    std::atomic<uint32_t> m_idleTicks{0};
    std::atomic<uint8_t> m_termLevel{0};
    uint32_t m_termConnection = 0;
    std::string m_line;
    bool m_lineOutput = false;  // the line's handling wrote something
    bool m_verifyEcho = false;  // mode 0: writes check the link's echo

    // What the session reads at the start of every request: the security
    // switch, the codes and the station identifier read afresh, the rest
    // kept from the last build (see ContextChanged).
    void FillContext(XLinkContext& ctx);
    // What follows from the settings and the port (the kept part).
    void BuildSettingsContext(XLinkContext& ctx);
    // The kept part is built again for the next request: a settings write
    // or load, a reconfiguration, a new peer, a new serving pass.
    void ContextChanged() { m_contextVersion.fetch_add(1); }
    // Another peer's bytes came (the port's connection id changed): what
    // belonged to the last one is dropped.
    virtual void ConnectionChanged();
    // A refused write of this mode through register 0.6 stays refused
    // (answers -1); any other code goes on to the app, which changes to
    // that protocol.
    virtual bool KeepsRefusedMode(uint8_t code);
    // Applies the session time-out of the settings to the security session.
    void ApplySessionTimeout();
    // "Comm.log": rotation and lines.
    void RotateCommLog();
    void CommLogLine(const char* line);
    // A line made from a format only while the log is kept (at most 95
    // characters).
    void CommLogFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool CommLogOn() const { return m_commLogOn.load(std::memory_order_relaxed); }
    // Defaults when no settings could be loaded (by mode).
    void ApplyDefaults();
    // Mode-independent stop of a handler (stop, closing, reconfigure, port).
    bool HandlerShouldStop();
    bool InRequest() const { return m_inRequest.load(); }

    // Alarm exchanges and the modem (QxAlarmExchange.cpp,
    // QxReportByException.cpp, QxModemDialogue.cpp).
    RequestHeader OwnStationHeader();
    // A serial line that is neither a USB link nor a network port: replies
    // begin with 0xFF.
    bool RepliesHaveLeadByte();
    void WriteReplyFrame(const RequestHeader& header, uint8_t code, bool withCrc, uint16_t* crc);
    // Waits ms unless a handler stop comes first.
    void WaitStoppable(uint32_t ms);
    void ModemPowerUp();
    void ModemInitialise();
    bool ModemDial();
    bool ModemHangUp();
    void SendModemText(const std::string& text);
    std::string ReadModemAnswer(uint32_t firstByteMs);
    std::atomic<bool> m_modemConnected{false};
    uint32_t m_lastListen = 0;

    // Old-generation aliases (QxAliasProtocol.cpp).
    std::string AliasFilePath(const char* name, bool inAppDir) const;
    void PrepareAliases(bool withSettings);
    void WriteAliasFileIfChanged();
    int AliasTableGet(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int AliasTableSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    int OldGenerationRead(const Register& reg, void* out, uint32_t capacity);
    void AliasTrace(const char* line);
    bool AliasesOn();
    std::unique_ptr<CqxAliasTables> m_aliases = std::make_unique<CqxAliasTables>();
    DirWatch m_sharedWatch{nullptr};

    // Request records (QxRecords.cpp).
    uint8_t ProcessRecords(XRequestInfo& info, SpoolBuffer& in, SpoolBuffer& out);
    uint8_t DispatchXPacket(XRequestInfo& info, SpoolBuffer& in, SpoolBuffer& out);
    uint8_t ExecuteWriteList(XRequestInfo& info, SpoolBuffer& in, SpoolBuffer& out);
    uint8_t ReadWriteRecord(SpoolBuffer& in, std::vector<uint8_t>& rec, uint32_t* total);
    uint8_t CheckWriteRecord(const std::vector<uint8_t>& rec, uint32_t total);
    // The form of a register write record and the write right of each of
    // its registers: 0, or the code that refuses the whole record.
    uint8_t CheckRegisterWrite(const uint8_t* record, uint32_t length);
    uint8_t ExecutePacketDownload(XRequestInfo& info, SpoolBuffer& in);
    uint8_t ReadAppStructure(const uint8_t* head, SpoolBuffer& out);
    // Records of the XSingle answer being built: at most 255 over all its
    // request records (counted while ProcessRecords runs; a read made
    // outside it counts its own).
    uint32_t m_answerRecords = 0;
    bool m_countAnswer = false;
    // The answer record ReadRegisters fills, kept from request to request,
    // and the values of plain registers it takes from an app in one go.
    std::vector<uint8_t> m_answerRecord;
    std::vector<uint8_t> m_runValues;
    // One copy of the settings per request: taken under the app lock when a
    // request begins and read by the protocol's thread while it is served
    // (any other thread copies them under the lock).
    class RequestScope;
    QxProtocolSettings m_requestSettings{};
    // The kept part of the request context (protocol thread only) and the
    // version it was built for.
    XLinkContext m_keptContext{};
    uint32_t m_keptVersion = 0;
    std::atomic<uint32_t> m_contextVersion{1};
    std::atomic<int32_t> m_requestTid{0};
    uint8_t RequestAliasFlags();
    uint8_t RequestSecurityMode();
    uint8_t CheckLogin(const XLoginRecord* login);
    uint8_t IdentityRecord(SpoolBuffer& out);
    uint8_t TimeRecord(SpoolBuffer& out);
    // Rights in the user log-in modes (every check passes in the others).
    bool UserModeActive();
    bool AllowApp(uint8_t app, uint16_t level);
    bool AllowRegister(const Register& reg, uint16_t level);
    void SecurityLog(const char* text);
    uint8_t EnterCommandModeChecked();
    // What file requests need of this protocol (QxFileRequest.h).
    struct QxFileContext FileContext(uint8_t ordinal);

    // The session and what it needs of this object.
    class Env;
    class Service;
    class Channel;
    std::unique_ptr<Env> m_env;
    std::unique_ptr<Service> m_service;
    std::unique_ptr<Channel> m_channel;
    CqxSession m_session;

    std::unique_ptr<CSecurity> m_security;
    std::mutex m_commLogLock;
    std::unique_ptr<CqxAppLog> m_commLog;
    // Lines are formatted only while the log is kept.
    std::atomic<bool> m_commLogOn{false};
    std::atomic<uint32_t> m_requests{0};
    std::atomic<uint32_t> m_errors{0};
    std::atomic<bool> m_inRequest{false};
    std::atomic<bool> m_portClosing{false};

private:
    void Construct();
    void RunRelay();
    void StartMonitors();
    void StopMonitors();
    static uint32_t MonitorEntry(void* arg);
    void MonitorLoop(int kind);

    struct Monitor {
        CqxProtocol* self = nullptr;
        int kind = 0;
        std::atomic<OSAL_THREAD> thread{nullptr};
        std::atomic<bool> stop{false};
    };
    Monitor m_monitors[4];
    std::mutex m_monitorLock;
    // The relay's connection to the device loader while it waits (ClosePort
    // ends the wait).
    std::mutex m_relayLock;
    CTcpPort* m_relay = nullptr;
};
