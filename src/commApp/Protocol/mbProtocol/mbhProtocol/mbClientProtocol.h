// Modbus/TCP client (protocol code 11): the host's request blocks over a
// TCP client port ("host/port"), framed by the MBAP header whose
// transaction id is the low 16 bits of the request count (2.4). An answer
// must carry that transaction id, protocol id 0 and a length below 260;
// each fault is counted (2.46-2.50), closes the connection and counts as a
// failed request. Without keep link the connection is made for each cycle
// with a due request and closed at its end.
#pragma once

#include <atomic>

#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"

class CmbClientProtocol : public CmbhProtocol {
public:
    CmbClientProtocol(CcommApp* owner, OSAL_FILE configFile);
    CmbClientProtocol(CcommApp* owner, const MbhBlockSpec* spec);
    ~CmbClientProtocol() override;

    // 0.26 port ready, 3.5 the local TCP port, 2.46-2.50 the answer faults.
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int GetPartNumber(char* out65) override;
    void Run() override;
    void ResetPortStatistics() override;
    bool BeginCycle() override;
    void EndCycle(uint32_t startMs) override;
    bool SetProtocolCode(uint8_t code) override;
    bool SendRequest(const uint8_t* frame, uint32_t len, bool first) override;
    int ReceiveResponse(uint8_t* answer, uint32_t capacity, uint32_t expected) override;
    bool IsDue(const MrbHeader& req, const RequestState& state, uint32_t now) override;

    uint32_t HeaderFailures() const { return m_headerFails.load(); }
    uint32_t TransactionMismatches() const { return m_tidMismatches.load(); }
    uint32_t ProtocolMismatches() const { return m_pidMismatches.load(); }
    uint32_t LengthFaults() const { return m_lengthFaults.load(); }
    uint32_t ShortReads() const { return m_shortReads.load(); }

protected:
    void ApplyReconfigure() override;

private:
    void SetUpClient(bool configLoaded, bool fromSpec);
    void CloseConnection();
    // A faulty answer: the connection is closed and the request counted as
    // failed.
    void Fault(std::atomic<uint32_t>& counter);

    std::atomic<uint32_t> m_headerFails{0};    // 2.46
    std::atomic<uint32_t> m_tidMismatches{0};  // 2.47
    std::atomic<uint32_t> m_pidMismatches{0};  // 2.48
    std::atomic<uint32_t> m_lengthFaults{0};   // 2.49
    std::atomic<uint32_t> m_shortReads{0};     // 2.50
    uint16_t m_transaction = 0;
};
