// Gas property results (AGA-8 detail and gross, GERG-2008, AGA-10, NX-19, SGERG-88), the numbers that meter runs put into their records:
// the device must compute the same bits as the workstation where the method
// was checked (no extended precision, no fused operations on one side only).
#include <cstring>

#include "LayoutScenario.h"
#include "flowcalc/gasProps/Aga10.h"
#include "flowcalc/gasProps/Aga8Gross.h"
#include "flowcalc/gasProps/CAGA8.h"
#include "flowcalc/gasProps/Gerg2008.h"
#include "flowcalc/gasProps/Nx19.h"
#include "flowcalc/gasProps/Sgerg88.h"

namespace qx::layout {

namespace {

// Appends the raw bytes of the value in the machine's byte order. The type of the argument sets
// the width, so changing a variable from float to double also changes the dump's layout.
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
    // The braces zero every component, and those not listed stay 0. Each listed set adds up to 100
    // percent, so a changed component needs a matching change elsewhere.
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

// Collects the codes a method sets, as a meter run's error words would.
class ErrorBits : public TubeCalcErrorSink {
public:
    int SetCalcError(int code) override
    {
        // Two 64-bit words hold codes 0 to 127; any other code returns 1 and leaves the bits
        // alone.
        if (code < 0 || code >= 128)
            return 1;
        // Code 70 sets bit 6 of word 1. The 64-bit one is needed because shifting a plain int that
        // far would be undefined.
        bits[code / 64] |= uint64_t{1} << (code % 64);
        return 0;
    }
    uint64_t bits[2] = {0, 0};
};

}  // namespace

// Runs every method for two gases at three pressures, six points in all. The sequence of Put calls
// is the dump's format, so reordering or adding one shifts everything after it.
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
            // CalcBase fills props, which CalcFlowing then takes in place of the base conditions,
            // so this order must stay.
            Put(&dump, CAGA8::CalcBase(a, props, 60.0f, 14.73f));
            int status = 0;
            Put(&dump, CAGA8::CalcFlowing(props, status, a, 75.0f, pf));
            Put(&dump, status);
            dump.insert(dump.end(), reinterpret_cast<const uint8_t*>(&props),
                        reinterpret_cast<const uint8_t*>(&props) + sizeof props);

            GergCompositionVector x{};
            LoadGergComposition(Gas(g), x);
            Gerg2008State s{};
            // 75 °F becomes about 297.04 K, and 14.73 psi becomes about 101.56 kPa on the next
            // line. The speed of sound below reuses s.T but takes its pressure in Pa, hence the
            // factor 6894.757.
            s.T = (75.0 - 32.0) / 1.8 + 273.15;
            s.P = pf * 6.894757;
            s.D = -1;
            uint64_t err = 0;
            Put(&dump, CalcGerg2008(s, x, &err));
            Put(&dump, err);
            dump.insert(dump.end(), reinterpret_cast<const uint8_t*>(&s),
                        reinterpret_cast<const uint8_t*>(&s) + sizeof s);

            Put(&dump, aga10.CalcSpeedOfSound(Gas(g), 288.7055, 101560.0, s.T, pf * 6894.757));
            // Takes no arguments, so it relies on what the preceding speed of sound call left in
            // aga10.
            Put(&dump, aga10.CriticalFlowFactor());

            float fp = 0, ft = 0, z = 0;
            status = 0;
            // fp and ft are results here and inputs to the next call. The composition is given as
            // literals, so both gas passes use the same inputs.
            Put(&dump, CalcNx19AdjustFactors(2, fp, ft, status, 0.5956f, 0.2595f, 0.5812f, 96.5222f));
            Put(&dump, CalcNx19Fpv(&z, status, fp, ft, pf, 75.0f));
            Put(&dump, fp);
            Put(&dump, ft);
            Put(&dump, z);
            Put(&dump, status);

            CSgerg88 sgerg;
            ErrorBits sink;
            float density = 0, n2 = 0;
            status = 0;
            Put(&dump, sgerg.Calc(sink, density, n2, z, status, true, 0.0f, 1.01325f, 0.5956f, 0.0f, 39.5f,
                                  0.5812f, 0.0f, 1.01325f));
            // The second call works on the same object and overwrites the same outputs, so the
            // values dumped below are those after this call, while sink gathers codes from both.
            // Dividing by 14.5038 turns psi into bar: 500 gives about 34.47.
            Put(&dump, sgerg.Calc(sink, density, n2, z, status, false, 23.9f, pf / 14.5038f, 0.5956f, 0.0f,
                                  39.5f, 0.5812f, 0.0f, 1.01325f));
            Put(&dump, density);
            Put(&dump, n2);
            Put(&dump, z);
            Put(&dump, status);
            Put(&dump, sink.bits[0]);
            Put(&dump, sink.bits[1]);

            // Method 1 starts from the heating value 1036, method 2 from the nitrogen content.
            // Method 2 never receives grossSink, so its two error words are dumped as 0 and keep
            // the record's shape.
            for (int method = 1; method <= 2; ++method) {
                CAga8Gross gross;
                ErrorBits grossSink;
                float zb = 0, zf = 0;
                status = 0;
                if (method == 1)
                    Put(&dump, gross.CalcGrossCharacterizationFpv(grossSink, &zb, 0.5812f, 0.5956f, 1036.0f,
                                                                   60.0f, 14.73f));
                else
                    Put(&dump, gross.InitGrossComposition(&zb, 0.5812f, 0.5956f, 0.2595f, 60.0f, 14.73f));
                // Has no composition arguments and depends on the state set up by the call above,
                // so it must come second.
                Put(&dump, gross.CalcGrossFpv(&zf, status, 75.0f, pf));
                Put(&dump, zb);
                Put(&dump, zf);
                Put(&dump, status);
                Put(&dump, grossSink.bits[0]);
                Put(&dump, grossSink.bits[1]);
                Put(&dump, gross.state);
            }
        }
    }
    return WriteDump("layout/gas.dump", dump);
}

}  // namespace qx::layout
