#include "commApp/CommAppLibrary.h"

#include "commApp/CommApp.h"
#include "commApp/HoldApp.h"
#include "commApp/HostApp.h"
#include "commApp/Protocol/PassThru/PassThruProtocol.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbClientProtocol.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbServerProtocol.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbsProtocol.h"
#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "commApp/Protocol/qxProtocol/QxTcpProtocol.h"
#include "qxBaseApp/AppFactory.h"

namespace {

CqxBaseApp* MakeCommApp(uint8_t type, uint8_t slot, char* rowText65, char* options65)
{
    return new CcommApp(slot, rowText65, options65, type);
}

CqxBaseApp* MakeHoldApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CholdApp(slot, rowText65, options65);
}

CqxBaseApp* MakeHostApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new ChostApp(slot, rowText65, options65);
}

CProtocol* MakePassThru(uint8_t, CcommApp* owner, OSAL_FILE configFile)
{
    return new CPassThruProtocol(owner, configFile);
}

CProtocol* MakeModbusSlave(uint8_t, CcommApp* owner, OSAL_FILE configFile)
{
    return new CmbsProtocol(owner, configFile);
}

CProtocol* MakeModbusServer(uint8_t, CcommApp* owner, OSAL_FILE configFile)
{
    return new CmbServerProtocol(owner, configFile);
}

CProtocol* MakeQxProtocol(uint8_t, CcommApp* owner, OSAL_FILE configFile)
{
    return new CqxProtocol(owner, configFile);
}

CProtocol* MakeQxTcpProtocol(uint8_t, CcommApp* owner, OSAL_FILE configFile)
{
    return new CqxTcpProtocol(owner, configFile);
}

CProtocol* MakeModbusHost(uint8_t, CcommApp* owner, OSAL_FILE configFile)
{
    return new CmbhProtocol(owner, configFile);
}

CProtocol* MakeModbusClient(uint8_t, CcommApp* owner, OSAL_FILE configFile)
{
    return new CmbClientProtocol(owner, configFile);
}

}  // namespace

void RegisterCommAppLibrary()
{
    RegisterAppClass(3, MakeCommApp);
    RegisterAppClass(67, MakeCommApp);
    RegisterAppClass(10, MakeHoldApp);
    RegisterAppClass(19, MakeHostApp);
    // Codes without a class here answer as unknown: no protocol object.
    RegisterProtocolClass(ProtocolPortPassThru, MakePassThru);
    RegisterProtocolClass(ProtocolQxLocal, MakeQxProtocol);
    RegisterProtocolClass(ProtocolQxRemote, MakeQxProtocol);
    RegisterProtocolClass(ProtocolTerminal, MakeQxProtocol);
    RegisterProtocolClass(ProtocolQxTcp, MakeQxTcpProtocol);
    RegisterProtocolClass(ProtocolModbusSlaveAscii, MakeModbusSlave);
    RegisterProtocolClass(ProtocolModbusSlaveRtu, MakeModbusSlave);
    RegisterProtocolClass(ProtocolModbusTcpServer, MakeModbusServer);
    RegisterProtocolClass(ProtocolModbusHostAscii, MakeModbusHost);
    RegisterProtocolClass(ProtocolModbusHostRtu, MakeModbusHost);
    RegisterProtocolClass(ProtocolModbusTcpClient, MakeModbusClient);
}
