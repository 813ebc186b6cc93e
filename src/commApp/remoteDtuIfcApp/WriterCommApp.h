// "DTU_Writer": the comm app of the remote I/O app's writer link. It is not
// in the app table: it carries the owning app's number, keeps its comm
// configuration "\WDTU.cfg" in the owning app's directory and always runs a
// CWriterVbnProtocol (which never polls). Built as a companion app, its
// configuration writes have a file-thread entry of their own: the owning
// app's entry, and so its "\RDTU.cfg" writes, stay the owning app's.
#pragma once

#include <cstdint>
#include <string>

#include "commApp/CommApp.h"
#include "commApp/remoteDtuIfcApp/DtuVbFrame.h"

class CwriterCommApp : public CcommApp {
public:
    static constexpr uint8_t kWriterPriority = 36;

    // remoteApp: the owning app's value side; dir: its directory.
    CwriterCommApp(uint8_t ownerSlot, VbFrameValueHolder* remoteApp, const char* dir);
    ~CwriterCommApp() override;

    // Reads "\WDTU.cfg"; without one the settings are the writer's defaults
    // with the port name given to SetDefaultPortName. Then the protocol.
    void Initialize() override;
    CProtocol* CreateProtocol(uint8_t code, OSAL_FILE configFile) override;
    const char* GetDeviceId() override;
    int GetName(char* out65) override;

    uint8_t AppNumber() const { return GetAppNo(); }
    // The lock is held by the constructing thread; the owning app lets go
    // of it after Initialize (the writer is not started with the table).
    void ReleaseCreationHold();
    void SetDefaultPortName(const std::string& name) { m_defaultPort = name; }
    void SetStationId(const char* id);
    // Whether Initialize found "\WDTU.cfg".
    bool ConfigRead() const { return m_configRead; }
    // The link's protocol (null when none or of another class), kept alive
    // while held.
    std::shared_ptr<CWriterVbnProtocol> Writer();

private:
    VbFrameValueHolder* m_remoteApp;
    std::string m_defaultPort;
    char m_stationId[11] = {};
    bool m_configRead = false;
};
