/*
 * Sets up the TCP client link through which the remote I/O app writes to its unit. The constructor
 * fixes the identity, the configuration file name and a fallback port; Initialize turns these into
 * settings and then selects the protocol. CreateProtocol ties that protocol to the owning app's
 * value side. A default port name has to be given before Initialize, which reads it once.
 */
#include "commApp/remoteDtuIfcApp/WriterCommApp.h"

#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "qxCommon/AppLock.h"
#include "commApp/remoteDtuIfcApp/DtuConfig.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxFile/qxFile.h"

namespace {
constexpr uint32_t kWriterTimeoutMs = 5000;
}

CwriterCommApp::CwriterCommApp(uint8_t ownerSlot, VbFrameValueHolder* remoteApp, const char* dir)
    : CcommApp(ownerSlot, "", "", DerivedCommApp{}, AppRole::Companion), m_remoteApp(remoteApp)
{
    m_type = kDtuAppType;
    m_version = kDtuFileVersion;
    m_instance = 0;
    if (dir != nullptr && dir[0] != 0)
        SetAppDir(dir, nullptr);
    m_configFile = kDtuWriterConfigFile;
    m_defaultPort = std::string(kDtuNoAddress) + "/" + kDtuDefaultWriterPort;
    // Exactly 10 characters, the trailing blank included; the eleventh byte of m_stationId stays 0
    // from its initializer and ends the string.
    std::memcpy(m_stationId, "QUORRALIX ", 10);
}

CwriterCommApp::~CwriterCommApp() = default;

void CwriterCommApp::Initialize()
{
    OSAL_FILE f = OpenAppConfigFile();
    m_configRead = FileHandleValid(f);
    {
        AppLockHold lock(this);
        CommSettings& s = m_settings;
        // Clearing the whole struct first leaves no stale setting behind the few defaults filled
        // in here.
        if (!m_configRead) {
            std::memset(&s, 0, sizeof s);
            std::snprintf(s.portName, sizeof s.portName, "%.64s", m_defaultPort.c_str());
            s.timeoutMs = kWriterTimeoutMs;
        }
        // Runs with or without a configuration file, so these values replace whatever m_settings
        // held before.
        std::snprintf(s.name, sizeof s.name, "DTU_Writer");
        s.portType = PortTypeTcpClient;
        s.protocol = ProtocolDtuClient;
        s.keepLink = 1;
        s.priority = kWriterPriority;
        s.constant4 = 4;
        s.constant9 = 9;
    }
    SetProtocol(ProtocolDtuClient, f);
    FileClose(f);
}

CProtocol* CwriterCommApp::CreateProtocol(uint8_t, OSAL_FILE)
{
    return new CWriterVbnProtocol(this, m_remoteApp);
}

void CwriterCommApp::ReleaseCreationHold()
{
    AccessUnlock(this, GetLock(), false);
}

const char* CwriterCommApp::GetDeviceId()
{
    return m_stationId;
}

int CwriterCommApp::GetName(char* out65)
{
    return std::snprintf(out65, 65, "DTU_Writer");
}

void CwriterCommApp::SetStationId(const char* id)
{
    StoreDtuStationId(m_stationId, id, 10);
}

std::shared_ptr<CWriterVbnProtocol> CwriterCommApp::Writer()
{
    return std::dynamic_pointer_cast<CWriterVbnProtocol>(GetProtocol());
}
