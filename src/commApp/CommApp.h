// The communication app: the base of every app that talks over a port.
//
// It keeps the port and line settings (CommSettings, saved after the
// header of its configuration file, "\Comm.cfg" for the plain app), shows
// them as registers, creates the protocol object of the selected protocol
// code through the protocol factory and routes register traffic to the
// protocol first. It carries up to 20 holding arrays (CholdApp), mapped to
// arrays 100-169.
//
// Locks: register access runs under the app lock. Deleting a protocol,
// writing the configuration file and touching other apps' registers happen
// with the calling thread's holds on the app lock released (AppLockReleased),
// so protocol threads that take the lock can end and two apps reaching into
// each other never wait for one another.
//
// Hosts: a host's access (RegOrigin::Host) never reaches the protocol's
// in-process hook array (255) nor any protocol array typed Pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commApp/CommSettings.h"
#include "commApp/HoldApp.h"
#include "osal/osal_file.h"
#include "qxPort/qxPort.h"

class CProtocol;
class CcommApp;

// Kind of the request list PollCycle hands to the Vb-Frame protocols.
constexpr uint32_t protoRequestVbFrame = 1;

// ---- Protocol factory ------------------------------------------------------------

// Builds the protocol of a code for an app; configFile is the app's open
// configuration file positioned at the protocol's section (-1: none). The
// object's thread is started by the app (CProtocol::Launch) once built.
using ProtocolFactory = CProtocol* (*)(uint8_t code, CcommApp* owner, OSAL_FILE configFile);
// Registers (or replaces, or with null removes) the class of a protocol
// code. The commApp library registers its classes in RegisterCommAppLibrary.
void RegisterProtocolClass(uint8_t code, ProtocolFactory create);
ProtocolFactory GetProtocolClass(uint8_t code);

// ---- Protocol names ----------------------------------------------------------------

struct ProtocolNameRow {
    uint8_t code;
    char name[65];
};
static_assert(sizeof(ProtocolNameRow) == 66);
constexpr uint32_t kProtocolNameRows = 18;
// Row 0 is the header row; rows 1-17 name the protocols.
extern const ProtocolNameRow ProtocolNameTable[kProtocolNameRows];

class CcommApp : public CholdApp {
public:
    // The plain Communications app (type 3) and the Ethernet-Serial
    // Passthrough app (type 67), both version 5.
    CcommApp(uint8_t slot, char* rowText65, char* options65, uint8_t type = 3);
    ~CcommApp() override;

    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    using CqxBaseApp::CreateHeader;
    using CqxBaseApp::OpenHeader3;
    // Base open with the header check, then CommSettings (up to 160 bytes)
    // and the protocol's section.
    OSAL_FILE OpenHeader3(const char* path, FileHeader3* out) override;
    // Header, the 160 settings bytes (copied under the lock) and the
    // protocol's section, with the caller's holds released.
    OSAL_FILE CreateHeader(const char* path) override;
    void WriteConfig() override;
    int GetPartNumber(char* out65) override;
    int GetName(char* out65) override;
    int SetName(const char* text) override;
    bool GetText(char* out) override;
    int SetText(const char* text) override;
    void DeleteAppDir() override;
    void SaveConfigToCold() override;
    void Stop() override;
    void EnterSleep() override;
    void Initialize() override;
    void SettingsChanged() override;

    // Protocol factory: see the .cpp. True when the code is stored.
    virtual bool SetProtocol(uint8_t code, OSAL_FILE configFile);
    // SetProtocol for apps that run a Modbus protocol of their own: the same
    // code only starts it again; another first saves what the protocol keeps
    // in its files, which the new object then reads.
    bool ChangeProtocolKeepingSettings(uint8_t code, OSAL_FILE configFile);
    // Host words (1.1, 1.2) and register format (0.12) of a protocol made
    // without stored settings.
    void SetFreshProtocolDefaults(uint16_t delay, uint8_t format);
    // The object SetProtocol installs for a code: the factory's; apps that
    // hand their protocol a request block build their own. Null for none.
    virtual CProtocol* CreateProtocol(uint8_t code, OSAL_FILE configFile);
    // Once per pass of a polling protocol (code): an app that builds the
    // requests itself puts its list in *list and its kind in *type
    // (protoRequestVbFrame: a std::vector<VbRequestRecord> the app keeps)
    // and answers the number of requests; 0 lets the protocol use its own.
    virtual int PollCycle(uint32_t code, void** list, uint32_t* type);
    // Row 0: the number of protocols (17); rows 1-17 their codes.
    virtual bool GetProtocolCode(uint32_t row, uint8_t* out);
    // Row 0: "17"; rows 1-17 their names. The text length, 0 past the table.
    virtual int GetProtocolName(uint32_t row, char* out65);
    // Stores the last failed frame result (register 2.44).
    virtual void OnRequestResult(const void* request, uint32_t result);
    virtual const char* GetDeviceId();

    // The app number of the communication app that uses a port name (null:
    // this app's own), 0 when none. Reads other apps' registers with this
    // thread's holds on the lock released.
    uint8_t FindPortOwner(const char* name);
    // Trims, checks and stores a port name (register 3.3); "None" when
    // another app uses it or it is a TCP port number above 65534. False,
    // nothing changed, for a serial port "COMn:" the board does not have
    // (n above its feature byte 0.43.12).
    bool SetPortName(const char* text);
    // The number of a "COMn:" in a port name (0 for a negative one), -1 for
    // a name without one.
    static int ComPortNumber(const char* name);
    // Protocols 9 and 11: raises the response delay to the baud code's
    // minimum.
    void ApplyMinResponseDelay();
    void SetProtocolPriority(int priority);
    int GetProtocolPriority();
    void SetOption21(uint8_t option);

    // Port-name tests, case-insensitive (null: the app's own name).
    bool IsPortNone(const char* name = nullptr);
    bool IsPortCom0(const char* name = nullptr);
    bool IsPortCom1(const char* name = nullptr);
    bool IsPortCom2(const char* name = nullptr);
    bool IsPortGcm1(const char* name = nullptr);
    bool IsPortGcm2(const char* name = nullptr);
    // App directory followed by file ("" for a null file or no directory).
    std::string MakeAppPath(const char* file) const;
    // The app's configuration file opened past its header; invalid without
    // a directory or a file.
    OSAL_FILE OpenAppConfigFile();

    // ---- For the protocols ----
    // The protocol object (null when none), kept alive while held.
    std::shared_ptr<CProtocol> GetProtocol();
    // A copy of the settings, taken under the app lock.
    CommSettings CopySettings();
    // The settings themselves: only with the app lock held (AppLockHold).
    CommSettings& Settings() { return m_settings; }
    // The port-name setting stored as given (64 characters), under the lock.
    void StorePortName(const char* name);
    // Local port index (register 0.40): -1 none, 0..2 for COM0: .. COM2:.
    void SetLocalPortIndex(int8_t index) { m_localPortIndex.store(index); }
    int8_t GetLocalPortIndex() const { return m_localPortIndex.load(); }
    // Capacity in lines of "Packet.Log" (register 0.19); 0 no trace.
    uint8_t GetTraceSize() const { return m_traceSize.load(); }
    // The ten setting bytes of the protocols (registers 0.27 .. 0.36).
    uint8_t GetProtocolSetting(uint32_t i) const { return i < 10 ? m_protocolSettings[i].load() : 0; }
    // Marks the settings changed, asks for a save after 100 ms.
    void MarkSettingsChanged();
    // Writes 1 (on) or 0 to the activity register (4.0) when one is set,
    // with the caller's holds released.
    void SetActivity(bool on);
    uint32_t GetLastFailedResult() const { return m_lastFailed.load(); }

protected:
    // For derived apps: only the holding part is set up and the settings
    // cleared; file name, defaults and protocol are the derived class's.
    struct DerivedCommApp {};
    CcommApp(uint8_t slot, const char* rowText, const char* options, DerivedCommApp, AppRole role = AppRole::Table);
    // The plain app's construction (type, version, "\Comm.cfg", defaults by
    // app number, protocol).
    void InitComm(uint8_t type, uint16_t version, char* rowText65);

    // The base map (after the protocol had its chance).
    int CommRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access,
                        const std::shared_ptr<CProtocol>& protocol);
    // protocol is the caller's copy; a protocol change lets go of it.
    int CommRegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access,
                        std::shared_ptr<CProtocol>& protocol, bool* settingsWrite);
    int CommRegisterType(uint8_t array);
    int CommRegisterSize(uint8_t array);

    CommSettings m_settings{};
    std::string m_configFile = "\\Comm.cfg";

private:
    void ApplyDefaults(bool fileRead);
    // Stops and frees a protocol that left the app (holds released).
    void RetireProtocol(std::shared_ptr<CProtocol> protocol);
    // Frees retired protocols whose threads ended (all with wait set).
    void ReapRetired(bool wait);
    void ReadPortName(char* out65);

    std::shared_ptr<CProtocol> m_protocol;
    std::vector<std::shared_ptr<CProtocol>> m_retired;  // left the app on their own thread
    std::atomic<int8_t> m_localPortIndex{-1};
    std::atomic<uint8_t> m_traceSize{0};
    std::atomic<uint8_t> m_protocolSettings[10] = {};
    std::atomic<uint32_t> m_lastFailed{0};
    PortProperties m_portProperties{};
    bool m_commSettingsChanged = false;
};
