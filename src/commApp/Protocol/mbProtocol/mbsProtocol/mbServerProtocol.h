// Modbus/TCP server (protocol code 12): the slave's requests over a TCP
// server port, framed by the MBAP header. A request split across segments
// is assembled from the header's length before it is handled; a header
// with another protocol id or a length of 264 or more parks the connection
// and the server reads on. After each frame the connection is parked
// unless keep link (0.24) is set, so the server takes the next connection
// with data.
//
// Default port: the port name stays when it is a number (and no other
// communication app uses it), else "502"; a workstation run gives another
// default with the setting QX_MODBUS_TCP_PORT.
#pragma once

#include <string>

#include "commApp/Protocol/mbProtocol/mbsProtocol/mbsProtocol.h"

// The default TCP port of the server: QX_MODBUS_TCP_PORT when it is a
// port number 1..65534, else "502".
std::string MbTcpDefaultPort();

// The request framing of the server port (CServerPort::RequestFramer): an
// MBAP header and the length it gives, or the header alone when it is
// none of ours (the server refuses it as it reads it).
int32_t MbapRequestExtent(const uint8_t* data, uint32_t len);

class CmbServerProtocol : public CmbsProtocol {
public:
    CmbServerProtocol(CcommApp* owner, OSAL_FILE configFile);
    explicit CmbServerProtocol(CcommApp* owner);
    ~CmbServerProtocol() override;

    // 0.26 (0 not listening, 1 a client connected, 2 listening) and 3.5
    // (the client as "address/port"), then the slave's registers.
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int GetPartNumber(char* out65) override;
    void Run() override;
    void AnnounceService() override;
    // Only marks the request.
    void RequestReconfigure() override;
    bool SetProtocolCode(uint8_t code) override;
    uint32_t ReceiveFrame(uint8_t* buf) override;
    void SendFrame(uint8_t* buf, uint32_t len) override;

    void ServerTexts(std::string* type, std::vector<std::string>* txt);

protected:
    // The settings to the port; a port that is not listening is reopened.
    void Reconfigure() override;
    // Parks the connection unless keep link is set.
    void FrameDone() override;

private:
    void SetUpServer(bool configLoaded);
    void SetDefaultPort();

    uint16_t m_transaction = 0;
    uint16_t m_protocolId = 0;
};
