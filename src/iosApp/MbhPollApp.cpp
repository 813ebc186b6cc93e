/*
 * Carries the configuration and register traffic of apps that poll through a Modbus host. A
 * register call is offered to the derived app's hooks first and falls through to the comm app,
 * while the protocol is built around a pointer to the app's own register 254.0. Both register
 * paths hold the app lock from end to end, whereas the app's data file is written with it
 * released. Derived classes supply the data and device files; this class fixes the order in which
 * they are saved.
 */
#include "iosApp/MbhPollApp.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "commApp/CommLock.h"
#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbClientProtocol.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxCommon/AppLock.h"
#include "qxFile/qxFile.h"

CmbhPollApp::CmbhPollApp(uint8_t slot, char* rowText65, char* options65)
    : CcommApp(slot, rowText65, options65, DerivedCommApp{})
{
}

bool CmbhPollApp::SetProtocol(uint8_t code, OSAL_FILE configFile)
{
    // An unsupported code is replaced, not refused, so a true result does not prove that the
    // requested code is the one in use.
    if (code != ProtocolModbusHostAscii && code != ProtocolModbusHostRtu && code != ProtocolModbusTcpClient)
        code = ProtocolModbusHostRtu;
    const bool ok = ChangeProtocolKeepingSettings(code, configFile);
    // A host made with the request block has no thread until started.
    if (std::shared_ptr<CProtocol> p = GetProtocol())
        p->Start();
    // Reports the change alone: a protocol that exists is started even when this is false.
    return ok;
}

CProtocol* CmbhPollApp::CreateProtocol(uint8_t code, OSAL_FILE configFile)
{
    const MbhBlockSpec spec = MbhPointerSpec(Own(254, 0));
    CmbhProtocol* p = nullptr;
    // The TCP client derives from CmbhProtocol, so one pointer serves both kinds here and the cast
    // in HostRunning accepts both.
    if (code == ProtocolModbusTcpClient)
        p = new CmbClientProtocol(this, &spec);
    else if (code == ProtocolModbusHostAscii || code == ProtocolModbusHostRtu)
        p = new CmbhProtocol(this, &spec);
    else
        return nullptr;
    p->LoadConfig(configFile);
    return p;
}

bool CmbhPollApp::HostRunning()
{
    // The shared pointer keeps the protocol alive through the checks, even if another thread
    // replaces it meanwhile.
    std::shared_ptr<CProtocol> p = GetProtocol();
    return p && dynamic_cast<CmbhProtocol*>(p.get()) != nullptr && !p->IsStopRequested();
}

Register CmbhPollApp::Own(uint8_t array, uint32_t index) const
{
    return Register{GetAppNo(), array, static_cast<uint16_t>(index)};
}

int CmbhPollApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    AppLockHold lock(this);
    // The flag decides, not the count, so an app can answer zero or an error for its own array
    // without the comm app being asked as well.
    bool handled = false;
    const int n = AppGet(array, index, out, access, &handled);
    if (handled)
        return n;
    return CcommApp::RegisterGet(array, index, out, access);
}

int CmbhPollApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    AppLockHold lock(this);
    bool handled = false;
    const int n = AppSet(array, index, in, access, &handled);
    if (handled)
        return n;
    const int r = CcommApp::RegisterSet(array, index, in, access);
    // The hook runs with the app lock still held, after the comm app has taken the value.
    if (r > 0)
        CommSetDone(array, index, in, access);
    return r;
}

int CmbhPollApp::SizeByType(uint8_t array, uint16_t index, bool withSlong)
{
    switch (RegisterType(array, index)) {
    case RegTypeSLONG:
        if (!withSlong)
            break;
        return 4;
    case RegTypeULONG: case RegTypeFLOAT:
        return 4;
    case RegTypeUINT:
        return 2;
    case RegTypeUCHAR:
        return 1;
    case RegTypeSTRING:
        return 65;
    default:
        break;
    }
    return CcommApp::RegisterSize(array, index);
}

bool CmbhPollApp::ReadAppConfig()
{
    OSAL_FILE f = OpenAppConfigFile();
    if (!FileHandleValid(f))
        return false;
    const bool ok = LoadAppData(f);
    FileClose(f);
    return ok;
}

void CmbhPollApp::WriteConfig()
{
    {
        // Held for the flag alone, so this hold has ended before the file work below begins.
        AppLockHold lock(this);
        m_configChanged = 1;
    }
    CcommApp::WriteConfig();
    SaveAppData();
    // Read once: a device added while the loop runs is not saved in this pass.
    const uint8_t n = DeviceCount();
    for (uint8_t d = 0; d < n; ++d)
        SaveDeviceConfig(d);
}

uint32_t CmbhPollApp::ReadAppData(OSAL_FILE configFile, void* data, uint32_t size) const
{
    // The data file wins by being there: a short or failed read of it does not fall back to the
    // configuration file.
    if (!m_dataPath.empty() && FileExists(m_dataPath.c_str()))
        return FileRead(m_dataPath.c_str(), data, size, 0);
    if (FileHandleValid(configFile))
        return FileRead(configFile, data, size, 231);
    return 0;
}

bool CmbhPollApp::WriteAppData(const void* data, uint32_t size)
{
    // Other threads can change the app's state during the write, so data should point to a private
    // copy, not to live members.
    AppLockReleased released(this);
    return !m_dataPath.empty() && FileWriteAtomic(m_dataPath.c_str(), data, size);
}

void CmbhPollApp::SettingsDefaults(bool loaded, uint32_t timeoutMs, uint8_t priority)
{
    CommSettings& s = Settings();
    if (!loaded) {
        // Clears the fields not named below too, which requires CommSettings to stay plain data.
        std::memset(&s, 0, sizeof s);
        std::snprintf(s.portName, sizeof s.portName, "None");
        s.protocol = ProtocolModbusHostRtu;
        s.interfaceMode = 1;
        s.baudCode = 3;
        s.dataBits = 8;
        s.stopBits = 1;
        s.timeoutMs = timeoutMs;
        s.priority = priority;
    } else if (s.priority > 29) {
        s.priority = priority;
    }
}
