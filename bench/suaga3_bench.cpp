// One calc period of the selectable-units orifice calculation in SI: AGA-3
// 1992 (method 2) and ISO 5167-2 (method 10, its iteration on the Reynolds
// number), with and without the AGA-8 gross compressibility. 25.4 mm
// orifice in a 52.5 mm pipe, 3447 kPa, 250 mbar, 15.6 degC.
#include <benchmark/benchmark.h>

#include <cmath>

#include "flowcalc/aga3/SuAga3FlowRate.h"

namespace {

struct Sink : TubeCalcErrorSink {
    int SetCalcError(int) override { return 0; }
};

Aga3CalcBlock Block(uint8_t method, bool fpv)
{
    Aga3CalcBlock b{};
    b.method = method;
    b.zMethod = 11;
    b.options07 = kAga3Opt07CdIteration;
    b.options08 = static_cast<uint8_t>(kAga3Opt08Expansion | (fpv ? kAga3Opt08Fpv : 0));
    b.k = 1.3f;
    b.viscosity = 0.0108f;
    b.relDensity = 0.5843f;
    b.sqrtRelDensity = std::sqrt(b.relDensity);
    b.heatingValue = 1033.0f;
    b.baseDensity = 0.716f;
    b.componentCount = 21;
    b.P = 3447.0f;
    b.dP = 250.0f;
    b.Tf = 15.6f;
    b.extension = suaga3::SiExtension(34.47, 250.0, 288.75);
    b.recalc[0] = fpv ? 1 : 0;  // the base state of the Z method as well
    return b;
}

// range(0): method; range(1): 1 with compressibility
void BM_SuAga3FlowRate(benchmark::State& st)
{
    suaga3::SuAga3CalcSettings s{};
    s.orificeDiameter = 25.4f;
    s.pipeDiameter = 52.5f;
    s.plateExpansion = 16.65f;
    s.pipeExpansion = 11.16f;
    s.baseTemp = 15.0f;
    s.basePress = 101.325f;
    suaga3::SuAga3CalcUnits u{};
    u.tempToF = {1.8, 32.0};
    u.dpToStatic = 0.1;
    u.staticToPsia = 0.14503774;
    Sink sink;
    CTubeZMethods z;
    aga3::Aga3CalcContext ctx{sink, z, {}};
    const Aga3CalcBlock start = Block(static_cast<uint8_t>(st.range(0)), st.range(1) != 0);
    for (auto _ : st) {
        Aga3CalcBlock b = start;
        benchmark::DoNotOptimize(suaga3::CalcFlowRate(b, s, u, ctx));
        benchmark::DoNotOptimize(b.qm);
    }
}
BENCHMARK(BM_SuAga3FlowRate)->Args({2, 0})->Args({2, 1})->Args({10, 0})->Args({10, 1});

}  // namespace
BENCHMARK_MAIN();
