// Gas property results, the numbers that meter runs put into their records:
// the device must compute the same bits as the workstation where the method
// was checked (no extended precision, no fused operations on one side only).
#include <cstring>

#include "LayoutScenario.h"
#include "tubeApp/gasProps/Aga10.h"
#include "tubeApp/gasProps/CAGA8.h"
#include "tubeApp/gasProps/Gerg2008.h"

namespace qx::layout {

namespace {

template <typename T>
void Put(std::vector<uint8_t>* out, T v)
{
    uint8_t b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out->insert(out->end(), b, b + sizeof v);
}

// Two gases (mole percent, meter-run order): a pipeline gas and a rich one.
GasAnalysis Gas(int which)
{
    GasAnalysis a{};
    if (which == 0) {
        a.item[kGasCH4] = 96.5222f; a.item[kGasN2] = 0.2595f; a.item[kGasCO2] = 0.5956f;
        a.item[kGasC2H6] = 1.8186f; a.item[kGasC3H8] = 0.4596f; a.item[kGasIC4] = 0.0977f;
        a.item[kGasNC4] = 0.1007f; a.item[kGasIC5] = 0.0473f; a.item[kGasNC5] = 0.0324f;
        a.item[kGasNC6] = 0.0664f;
    } else {
        a.item[kGasCH4] = 81.441f; a.item[kGasN2] = 13.465f; a.item[kGasCO2] = 0.985f;
        a.item[kGasC2H6] = 3.3f; a.item[kGasC3H8] = 0.605f; a.item[kGasIC4] = 0.1f;
        a.item[kGasNC4] = 0.104f;
    }
    return a;
}

}  // namespace

bool WriteGasResults()
{
    std::vector<uint8_t> dump;
    GergSetup();
    Aga10Calculator aga10;
    aga10.Init();
    for (int g = 0; g < 2; ++g) {
        for (float pf : {14.73f, 500.0f, 1200.0f}) {
            GasAnalysis a = Gas(g);
            Aga8DetailProps props{};
            Put(&dump, CAGA8::CalcBase(a, props, 60.0f, 14.73f));
            int status = 0;
            Put(&dump, CAGA8::CalcFlowing(props, status, a, 75.0f, pf));
            Put(&dump, status);
            dump.insert(dump.end(), reinterpret_cast<const uint8_t*>(&props),
                        reinterpret_cast<const uint8_t*>(&props) + sizeof props);

            GergCompositionVector x{};
            LoadGergComposition(Gas(g), x);
            Gerg2008State s{};
            s.T = (75.0 - 32.0) / 1.8 + 273.15;
            s.P = pf * 6.894757;
            s.D = -1;
            uint64_t err = 0;
            Put(&dump, CalcGerg2008(s, x, &err));
            Put(&dump, err);
            dump.insert(dump.end(), reinterpret_cast<const uint8_t*>(&s),
                        reinterpret_cast<const uint8_t*>(&s) + sizeof s);

            Put(&dump, aga10.CalcSpeedOfSound(Gas(g), 288.7055, 101560.0, s.T, pf * 6894.757));
            Put(&dump, aga10.CriticalFlowFactor());
        }
    }
    return WriteDump("layout/gas.dump", dump);
}

}  // namespace qx::layout
