// A device on loopback TCP (the real System app and communication library)
// whose meter-run threads wait on clocks nobody ticks: the test runs the
// cycle and the file thread's passes itself. With the bytes of the host's
// record requests and the fields of its answers.
#pragma once

#include <cstring>
#include <string>

#include "../../commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "TubeTestApps.h"
#include "tubeApp/tubeApp/FlowFileQue.h"

namespace qx::tubetest {

// The body of a record request (its length head comes with the client).
inline std::string RecordRequest(uint8_t method, uint8_t log, uint16_t count, uint32_t first, uint32_t last)
{
    std::string r{'\0', static_cast<char>(method), static_cast<char>(log)};
    r.append(reinterpret_cast<const char*>(&count), 2);
    r.append(reinterpret_cast<const char*>(&first), 4);
    r.append(reinterpret_cast<const char*>(&last), 4);
    return r;
}

// A field of an answer; 0 when the answer is too short for it.
template <typename T>
T Get(const std::string& b, size_t offset)
{
    T v{};
    if (offset + sizeof v <= b.size())
        std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

class TubeHostTest : public qx::test::QxDeviceTest {
protected:
    void BeforeStart() override
    {
        SetFlowMeasurementClock(&flowClock);
        SetFlowFileQueClock(&fileClock);
    }
    void TearDown() override
    {
        QxDeviceTest::TearDown();
        SetFlowMeasurementClock(nullptr);
        SetFlowFileQueClock(nullptr);
    }

    ManualFlowClock flowClock;
    ManualFlowClock fileClock;
    uint64_t mono = 1000000;
};

}  // namespace qx::tubetest
