#include "commApp/CommAppLibrary.h"

#include "commApp/CommApp.h"
#include "commApp/CorDataApp/CorDataApp.h"
#include "commApp/HoldApp.h"
#include "commApp/HostApp.h"
#include "commApp/LiquidCorDataApp/LiquidCorDataApp.h"
#include "commApp/Protocol/PassThru/PassThruProtocol.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbClientProtocol.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbServerProtocol.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbsProtocol.h"
#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "commApp/Protocol/qxProtocol/QxTcpProtocol.h"
#include "commApp/Protocol/qxProtocol/qxXThruProtocol/qxXThruProtocol.h"
#include "commApp/Protocol/thProtocol/thProtocol.h"
#include "commApp/Protocol/vbhProtocol/vbhProtocol.h"
#include "commApp/Protocol/vbhProtocol/vbnProtocol/vbnProtocol.h"
#include "commApp/remoteDtuIfcApp/RemoteApp.h"
#include "commApp/thermsApp/thermsApp.h"
#include "commApp/thermsApp/thermsSlvApp.h"
#include "qxBaseApp/AppFactory.h"

namespace {

CqxBaseApp* MakeCommApp(uint8_t type, uint8_t slot, char* rowText65, char* options65)
{
    return new CcommApp(slot, rowText65, options65, type);
}

template <class App>
CqxBaseApp* MakeApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new App(slot, rowText65, options65);
}

template <class Protocol>
CProtocol* MakeProtocol(uint8_t, CcommApp* owner, OSAL_FILE configFile)
{
    return new Protocol(owner, configFile);
}

}  // namespace

void RegisterCommAppLibrary()
{
    RegisterAppClass(3, MakeCommApp);
    RegisterAppClass(67, MakeCommApp);
    RegisterAppClass(10, MakeApp<CholdApp>);
    RegisterAppClass(19, MakeApp<ChostApp>);
    RegisterAppClass(kDtuAppType, MakeApp<CremoteApp>);
    RegisterAppClass(kCorDataType, CreateCorDataApp);
    RegisterAppClass(Coriolis::kType, CreateLiquidCorDataApp);
    RegisterAppClass(kThermsType, CreateThermsApp);
    RegisterAppClass(kAzrClientType, CreateThermsApp);
    RegisterAppClass(kThermsSlaveType, MakeApp<CthermsSlvApp>);
    // Codes without a class here answer as unknown: no protocol object.
    RegisterProtocolClass(ProtocolPortPassThru, MakeProtocol<CPassThruProtocol>);
    RegisterProtocolClass(ProtocolQxLocal, MakeProtocol<CqxProtocol>);
    RegisterProtocolClass(ProtocolQxRemote, MakeProtocol<CqxProtocol>);
    RegisterProtocolClass(ProtocolTerminal, MakeProtocol<CqxProtocol>);
    RegisterProtocolClass(ProtocolQxTcp, MakeProtocol<CqxTcpProtocol>);
    RegisterProtocolClass(ProtocolModbusSlaveAscii, MakeProtocol<CmbsProtocol>);
    RegisterProtocolClass(ProtocolModbusSlaveRtu, MakeProtocol<CmbsProtocol>);
    RegisterProtocolClass(ProtocolModbusTcpServer, MakeProtocol<CmbServerProtocol>);
    RegisterProtocolClass(ProtocolModbusHostAscii, MakeProtocol<CmbhProtocol>);
    RegisterProtocolClass(ProtocolModbusHostRtu, MakeProtocol<CmbhProtocol>);
    RegisterProtocolClass(ProtocolModbusTcpClient, MakeProtocol<CmbClientProtocol>);
    RegisterProtocolClass(ProtocolVbHost, MakeProtocol<CvbhProtocol>);
    RegisterProtocolClass(ProtocolVbClient, MakeProtocol<CvbnProtocol>);
    RegisterProtocolClass(ProtocolEthSerialPassThru, MakeProtocol<CqxXThruProtocol>);
    RegisterProtocolClass(ProtocolTankGauge, MakeProtocol<CthProtocol>);
}
