// Pump interface app fixtures: a Holding Registers app in slot 4 (floats
// 4.0.x, bytes 4.5.x) for the control inputs and outputs, the pump app in
// slot 5, a fake wall clock, and a stand-in for the app's Modbus host that
// reads the request register 254 once per turn and answers from a word
// table of the device (no line).
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commApp/CommFixture.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "osal/osal_time.h"
#include "pumpApp/PumpApp.h"
#include "qxCommon/AppLock.h"

namespace qx::test {

inline constexpr uint8_t kPumpHold = 4;
inline constexpr uint8_t kPump = 5;
// 2026-12-27 10:00:30 UTC, away from the default contract hour 0.
inline std::atomic<int64_t> g_pumpNowNs{1798365630LL * 1000000000LL};
inline int64_t PumpWallNs() { return g_pumpNowNs.load(); }

// One request as the stand-in device saw it.
struct PumpSeen {
    uint32_t pump = 0;
    uint32_t slot = 0;
    uint8_t slave = 0;
    uint8_t function = 0;
    uint16_t start = 0;  // as the request gives it
    uint16_t wire = 0;   // the address on the wire with the offset option
    uint16_t count = 0;
    std::vector<uint16_t> words;  // of a write
};

class PumpTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        OSAL_setWallClock(PumpWallNs);
        RegisterAppClass(kPumpAppType, CreatePumpApp);
    }
    void TearDown() override
    {
        CommTest::TearDown();
        RegisterAppClass(kPumpAppType, nullptr);
        OSAL_setWallClock(nullptr);
    }
    // Holding registers, the pump app without a protocol (pumps pumps).
    void Start(uint8_t pumps = 1, bool offline = true)
    {
        StartCommTable({{10, "Dir = \\Holding"}, {kPumpAppType, ""}});
        ASSERT_NE(App(), nullptr);
        if (offline) {
            ASSERT_EQ(HostSetU8(kPump, 0, 6, ProtocolNone), 1);
        }
        if (pumps != 1) {
            ASSERT_EQ(Put<uint8_t>(255, 0, pumps), 1);
        }
    }
    static CpumpApp* App() { return dynamic_cast<CpumpApp*>(GetApp(kPump)); }

    template <typename T>
    static int Put(uint8_t array, uint16_t index, T v, RegOrigin origin = RegOrigin::Host)
    {
        return AppRegisterSet(kPump, array, index, &v, sizeof v, origin);
    }
    template <typename T>
    static T Get(uint8_t array, uint16_t index, T fallback = T(-1))
    {
        T v{};
        return AppRegisterGet(kPump, array, index, &v, sizeof v, RegOrigin::Host) == static_cast<int>(sizeof v)
                   ? v
                   : fallback;
    }
    static std::string Text(uint16_t index)
    {
        char t[65] = {};
        return AppRegisterGet(kPump, 106, index, t, sizeof t, RegOrigin::Host) > 0 ? std::string(t) : "<none>";
    }
    // Pump p (0-based) of a type and mode.
    static void Shape(uint32_t p, uint8_t type, uint8_t mode)
    {
        const uint16_t base = static_cast<uint16_t>(p * 1000);
        ASSERT_EQ(Put<uint8_t>(100, base + 1, type), 1);
        ASSERT_EQ(Put<uint8_t>(100, base + 2, mode), 1);
    }
    static void HoldFloat(uint16_t i, float v) { ASSERT_GT(SetRegFloat(kPumpHold, 0, i, &v), 0); }
    static Register HoldReg(uint8_t array, uint16_t i) { return Register{kPumpHold, array, i}; }

    // Words of the stand-in device by wire address, and the status it gives.
    std::map<uint16_t, uint16_t> device;
    uint8_t answer = 0;

    // One read of 254: the request run against the device, its status
    // written back. False when no request came.
    bool Turn(PumpSeen* seen = nullptr)
    {
        MbhBlockSpec s{};
        if (AppRegisterGet(kPump, kPumpRequestArray, 0, &s, sizeof s) != static_cast<int>(sizeof s))
            return false;
        const MrbHeader& r = s.request;
        std::vector<uint8_t> area;
        MbhAreaRead(s.area, &area);
        PumpSeen v;
        v.pump = r.status.index / 1000;
        v.slot = r.status.index % 1000;
        v.slave = r.slave;
        v.function = r.function;
        v.start = r.start;
        v.wire = static_cast<uint16_t>(r.start - 1);  // the app's default offset option
        v.count = r.count;
        const bool write = r.function == kMbWriteRegister || r.function == kMbWriteRegisters ||
                           r.function == kMbWriteCoils || r.function == kMbDiagnostics;
        if (r.function != kMbDiagnostics) {
            std::vector<Register> refs(area.size() / 4);
            std::memcpy(refs.data(), area.data(), refs.size() * 4);
            for (uint32_t k = 0; k < refs.size() && k < r.count; ++k) {
                if (write) {
                    v.words.push_back(GetRegU16(&refs[k]));
                    if (answer == 0)
                        device[static_cast<uint16_t>(v.wire + k)] = v.words.back();
                } else if (answer == 0) {
                    SetRegU16(&refs[k], device[static_cast<uint16_t>(v.wire + k)]);
                }
            }
        }
        SetRegU8(&r.status, answer);
        if (seen != nullptr)
            *seen = v;
        return true;
    }
    // n turns; the requests seen (turns without one leave nothing).
    std::vector<PumpSeen> Turns(uint32_t n)
    {
        std::vector<PumpSeen> all;
        for (uint32_t i = 0; i < n; ++i) {
            PumpSeen s;
            if (Turn(&s))
                all.push_back(s);
        }
        return all;
    }
    // Host path of a file of the pump app's directory ("/PUMP1.CFG").
    std::string HostPath(const std::string& file) const
    {
        std::string d = GetApp(kPump)->GetAppDir();
        for (char& c : d)
            if (c == '\\')
                c = '/';
        return root.host("/qxData" + d + file);
    }
};

}  // namespace qx::test
