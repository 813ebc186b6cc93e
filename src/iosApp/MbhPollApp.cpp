#include "iosApp/MbhPollApp.h"

#include <memory>

#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbClientProtocol.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"

CmbhPollApp::CmbhPollApp(uint8_t slot, char* rowText65, char* options65)
    : CcommApp(slot, rowText65, options65, DerivedCommApp{})
{
}

bool CmbhPollApp::SetProtocol(uint8_t code, OSAL_FILE configFile)
{
    if (code != ProtocolModbusHostAscii && code != ProtocolModbusHostRtu && code != ProtocolModbusTcpClient)
        code = ProtocolModbusHostRtu;
    const bool ok = ChangeProtocolKeepingSettings(code, configFile);
    // A host made with the request block has no thread until started.
    if (std::shared_ptr<CProtocol> p = GetProtocol())
        p->Start();
    return ok;
}

CProtocol* CmbhPollApp::CreateProtocol(uint8_t code, OSAL_FILE configFile)
{
    const MbhBlockSpec spec = MbhPointerSpec(Own(254, 0));
    CmbhProtocol* p = nullptr;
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
    std::shared_ptr<CProtocol> p = GetProtocol();
    return p && dynamic_cast<CmbhProtocol*>(p.get()) != nullptr && !p->IsStopRequested();
}

Register CmbhPollApp::Own(uint8_t array, uint32_t index) const
{
    return Register{GetAppNo(), array, static_cast<uint16_t>(index)};
}
