// Vb-Frame client (protocol code 14): the host's requests over TCP. Each
// request names its target ("host/port", request offset 3); a connection
// to the same target stays in use while keep link (0.24) is set, any other
// target closes it first. A failed connection gives 249 and ends the pass;
// it is logged at most once per 300 s. Output is coalesced so each burst
// leaves as one TCP write when the answer is awaited.
//
// Derived frame protocols (the remote expansion I/O app) override the
// slots of CvbhProtocol; ExecuteRequest here is the connection step.
#pragma once

#include <string>
#include <vector>

#include "commApp/Protocol/vbhProtocol/vbhProtocol.h"

class CvbnProtocol : public CvbhProtocol {
public:
    static constexpr uint32_t kCoalesceBytes = 65536;
    static constexpr uint32_t kConnectLogSeconds = 300;

    CvbnProtocol(CcommApp* owner, OSAL_FILE configFile);
    CvbnProtocol(CcommApp* owner, NoFiles);
    ~CvbnProtocol() override;

    int GetPartNumber(char* out65) override;
    void Run() override;
    int Write(const uint8_t* data, uint32_t len) override;
    void SetRts(bool on, uint32_t delayMs) override;
    uint8_t ReceiveHeader() override;
    bool SetProtocolCode(uint8_t code) override;
    uint8_t ExecuteRequest(VbRequestRecord& record, vbRequest& request) override;
    void GetStationIdText(const vbRequest& request, char out10[10]) override;

    // The target of the open connection ("" when none).
    std::string ConnectedTarget() const { return m_target; }

protected:
    void SetUpClient(bool configLoaded);
    bool Flush();

    std::vector<uint8_t> m_out;
    std::string m_target;
};
