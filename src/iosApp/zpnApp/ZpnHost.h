// The Modbus host of the multivariable transmitter interface on its own
// port (RTU or ASCII): the host run with the app's request block, keeping
// the bytes of its last request and answer as they were on the line, which
// the range log of the port's owner quotes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"

class CzpnHostProtocol : public CmbhProtocol {
public:
    CzpnHostProtocol(CcommApp* owner, const MbhBlockSpec* spec) : CmbhProtocol(owner, spec) {}

    bool SendRequest(const uint8_t* frame, uint32_t len, bool first) override;
    int ReceiveResponse(uint8_t* answer, uint32_t capacity, uint32_t expected) override;

    // The last request and answer as sent and received (checksums
    // included); an answer that did not come or was garbled is empty.
    void LastTraffic(std::string* request, std::string* answer) const;

private:
    mutable std::mutex m_trafficLock;
    std::string m_lastRequest;
    std::string m_lastAnswer;
};

// One line of the range log for bytes of the line: "<-- " or "--> ", then
// for ASCII framing the characters (CR as "[0D]", LF as "[0A]", a last
// byte that is neither left out), else two upper-case hexadecimal digits
// per byte, and CR LF.
std::string ZpnTrafficLine(bool request, const std::string& bytes, bool ascii);
