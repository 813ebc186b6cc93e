// A stand-in for the master's Modbus host that runs one poll cycle from
// register 123.0 against a device function, without a line.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "commApp/thermsApp/thermsApp.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"

namespace qx::test {

// One request of a cycle as the device saw it.
struct SeenRequest {
    uint8_t slave;
    uint8_t function;
    uint16_t start;
    uint16_t count;
    bool ran;
};

// The device of a stand-in cycle: the values of a read (into refs) or of a
// write (from refs); returns the result code.
using DeviceFn = std::function<uint8_t(const MrbHeader&, const std::vector<Register>&)>;

// What the master's Modbus host does with the pointer register, without a
// line: read 123.0 while the chain flag asks, run due requests, write
// their results.
inline std::vector<SeenRequest> RunCycle(uint8_t app, const DeviceFn& device)
{
    std::vector<SeenRequest> seen;
    for (int k = 0; k < 300; ++k) {
        MbhBlockSpec s{};
        if (AppRegisterGet(app, kThermsPointerArray, 0, &s, sizeof s) != static_cast<int>(sizeof s))
            break;
        const MrbHeader& r = s.request;
        std::vector<uint8_t> area;
        MbhAreaRead(s.area, &area);
        std::vector<Register> refs(area.size() / 4);
        std::memcpy(refs.data(), area.data(), refs.size() * 4);
        const Register trigger = MrbGetTriggerRegister(r);
        const bool due = GetRegDouble(&trigger) != 0.0;
        if (due) {
            SetRegU32(&trigger, 0u);
            const uint8_t result = device(r, refs);
            SetRegU8(&r.status, result);
        }
        seen.push_back({r.slave, r.function, r.start, r.count, due});
        if ((r.flags & kMrbChain) == 0)
            break;
    }
    return seen;
}

// Words (3000-6999) and floats (7000 and up) of a fake analyser, and the
// writes it received.
struct FakeAnalyser {
    std::map<uint16_t, uint16_t> words;
    std::map<uint16_t, float> floats;
    std::vector<std::pair<SeenRequest, std::vector<float>>> writes;

    DeviceFn Fn()
    {
        return [this](const MrbHeader& r, const std::vector<Register>& refs) -> uint8_t {
            if (r.function == 3) {
                for (uint16_t i = 0; i < r.count && i < refs.size(); ++i) {
                    const uint16_t a = static_cast<uint16_t>(r.start + i);
                    if (r.dataType == MrbFloat)
                        SetRegFloat(&refs[i], floats[a]);
                    else
                        SetRegU16(&refs[i], words[a]);
                }
                return 0;
            }
            std::vector<float> v;
            for (uint16_t i = 0; i < r.count && i < refs.size(); ++i) {
                v.push_back(r.dataType == MrbFloat ? GetRegFloat(&refs[i]) : GetRegU16(&refs[i]));
                if (r.dataType != MrbFloat)
                    words[static_cast<uint16_t>(r.start + i)] = GetRegU16(&refs[i]);
            }
            writes.push_back({{r.slave, r.function, r.start, r.count, true}, v});
            return 0;
        };
    }
    // A new analysis of stream s: status words, slot codes and values.
    void NewAnalysis(uint16_t stream, float c1)
    {
        for (uint16_t i = 0; i < 16; ++i)
            words[3001 + i] = 255;
        words[3001] = 14;  // N2
        words[3002] = 0;   // C1
        words[3003] = 1;   // C2
        floats[7001] = 2.0f;
        floats[7002] = c1;
        floats[7003] = 5.0f;
        floats[7017 + 16] = 1000.0f;  // 102.32 heating value
        floats[7017 + 18] = 0.64f;    // 102.34 gravity
        words[3001 + 33] = stream;
        words[3001 + 45] = 0;
        words[3001 + 57] = 1;  // new data
        words[3001 + 58] = 1;  // valid
    }
};

}  // namespace qx::test
