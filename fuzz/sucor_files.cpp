// The class files of the SU Coriolis meter run read back at a start:
// SUCOR.CFG, SUCOR.DAT and SUCOR.VOL, in the current and the older layout.
//
// Input: byte 0 names what the rest is (its value modulo 3): the
// configuration file, the data file (beside a saved SUCOR.VOL), or the VOL
// file (beside a saved current SUCOR.DAT). A refused file must leave the
// blocks as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "suApp/suCoriolis/SuCoriolisFiles.h"

namespace {

template <typename T>
T Filled()
{
    T v;
    std::memset(&v, 0xA5, sizeof v);
    return v;
}

template <typename T>
bool Same(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t* body = data + 1;
    const size_t bodySize = size - 1;
    const SuCoriolisState savedState{};
    const SuCoriolisCalcBlock savedCalc{};
    const std::vector<uint8_t> dat = sucor::BuildStateFile(savedState), vol = sucor::BuildCalcFile(savedCalc);
    switch (data[0] % 3) {
    case 0: {
        SuCoriolisConfig c = Filled<SuCoriolisConfig>();
        if (!sucor::ReadConfigFile(body, bodySize, 60, c) && !Same(c, Filled<SuCoriolisConfig>()))
            std::abort();
        if (sucor::ReadConfigFile(body, bodySize, 60, c) && c.sampleInterval == 0)
            std::abort();
        break;
    }
    case 1: {
        SuCoriolisState s = Filled<SuCoriolisState>();
        SuCoriolisCalcBlock k = Filled<SuCoriolisCalcBlock>();
        if (!sucor::ReadDataFiles(body, bodySize, vol.data(), vol.size(), s, k) && !Same(k, Filled<SuCoriolisCalcBlock>()))
            std::abort();
        break;
    }
    default: {
        SuCoriolisState s = Filled<SuCoriolisState>();
        SuCoriolisCalcBlock k = Filled<SuCoriolisCalcBlock>();
        const bool ok = sucor::ReadDataFiles(dat.data(), dat.size(), body, bodySize, s, k);
        if (!ok && (!Same(s, Filled<SuCoriolisState>()) || !Same(k, Filled<SuCoriolisCalcBlock>())))
            std::abort();
        if (ok && !Same(s, savedState))
            std::abort();
        break;
    }
    }
    return 0;
}
