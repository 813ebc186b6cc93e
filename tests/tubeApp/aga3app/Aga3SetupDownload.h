// The setup download of an orifice meter run built from the setup record
// it reports, shared by the run's own tests and the host's.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tubeApp/aga3/Aga3Layouts.h"

namespace qx::aga3test {

// The download that gives back the setup a run reports (r: its whole
// 'R' record, 448 bytes).
inline std::vector<uint8_t> DownloadOf(const uint8_t* r)
{
    Aga3SetupRecord u;
    std::memcpy(&u, r, sizeof u);
    Aga3SetupMethod1992 m;
    std::memcpy(&m, r + sizeof u, sizeof m);
    Aga3SetupDownload d{};
    d.method = u.method;
    d.reg011 = u.reg011;
    d.unitCode = u.unitCode;
    d.zMethod = u.zMethod;
    d.logPeriod = u.logPeriod;
    d.calcPeriod = u.calcPeriod;
    d.contractHour = u.contractHour;
    d.orifice = u.orifice;
    d.monel = u.monel;
    d.pipe = u.pipe;
    d.upstreamTap = u.upstreamTap;
    d.baseTemp = u.baseTemp;
    d.basePress = u.basePress;
    d.k = u.k;
    d.viscosity = u.viscosity;
    d.dpCutoff = u.dpCutoff;
    d.factor317 = u.factor317;
    d.factor318 = u.factor318;
    d.atmospheric = u.atmospheric;
    d.flowMultiplier = u.flowMultiplier;
    d.sqrtAveraging = u.sqrtAveraging;
    std::memcpy(d.options, u.options, 4);
    d.pressureLow = u.pressureLow;
    d.pressureHigh = u.pressureHigh;
    d.dpLow = u.dpLow;
    d.dpHigh = u.dpHigh;
    d.pressureLive = u.pressureLive;
    d.temperatureLive = u.temperatureLive;
    d.fixedTemperature = u.fixedTemperature;
    d.temperatureLow = u.temperatureLow;
    d.temperatureHigh = u.temperatureHigh;
    d.rateLow = u.rateLow;
    d.rateHigh = u.rateHigh;
    d.output1 = u.output1;
    d.pulse1 = u.pulse1;
    d.output1Bit6 = u.output1Bit6;
    d.gas[0] = u.heatingValue;
    d.gas[1] = u.relDensity;
    std::memcpy(&d.gas[2], u.analysis, sizeof u.analysis);
    std::memcpy(d.output1High, u.output1High, 4);
    d.output2 = u.output2;
    d.pulse2 = u.pulse2;
    d.output2Bit6 = u.output2Bit6;
    std::memcpy(d.output2High, u.output2High, 4);
    Aga3DownloadMethod1992 s{m.plateRefTemp, m.pipeRefTemp, m.zAir, m.plateExpansion, m.pipeExpansion, m.fixedCd,
                             m.cdIteration};
    std::vector<uint8_t> out(sizeof d + sizeof s);
    std::memcpy(out.data(), &d, sizeof d);
    std::memcpy(out.data() + sizeof d, &s, sizeof s);
    return out;
}

// The whole download of a run in approval mode (r: its 746-byte 'R' of
// methods 2 and 9): the setup above, the input calibration block (taken,
// not applied), the analysis-update settings, the identity and approval
// section and the counter section, each where the download has it.
inline std::vector<uint8_t> ApprovalDownloadOf(const uint8_t* r)
{
    std::vector<uint8_t> out = DownloadOf(r);
    out.resize(kAga3DownloadEnds1992.last, 0);
    const struct {
        uint16_t r, d, n;
    } parts[] = {{318, kAga3DownloadEnds1992.method, 47},
                 {365, kAga3DownloadEnds1992.hook, 83},
                 {448, kAga3DownloadEnds1992.registers, 266},
                 {714, kAga3DownloadEnds1992.outputs, 32}};
    for (const auto& p : parts)
        std::memcpy(out.data() + p.d, r + p.r, p.n);
    return out;
}

}  // namespace qx::aga3test
