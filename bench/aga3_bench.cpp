// One orifice flow calculation (methods 2 and 9) with each Z method: the
// period after an analysis change (base and flowing compressibility) and an
// ordinary period (flowing only). 1.000 in orifice in a 2.067 in pipe,
// 500 psia, 50 inH2O, 60 degF.
#include <benchmark/benchmark.h>

#include <cmath>

#include "flowcalc/aga3/Aga3FlowRate.h"

namespace {

using namespace aga3;

struct Sink : TubeCalcErrorSink {
    int SetCalcError(int) override { return 0; }
};

Aga3CalcBlock Block(uint8_t method, uint8_t zMethod)
{
    Aga3CalcBlock b{};
    b.method = method;
    b.zMethod = zMethod;
    b.options07 = kAga3Opt07CdIteration;
    b.options08 = kAga3Opt08Expansion | kAga3Opt08Fpv | kAga3Opt08WaterVapour;
    b.options61 = kAga3Opt61LiveQuality;
    b.k = 1.3f;
    b.viscosity = 0.010268f;
    b.relDensity = 0.5843f;
    b.sqrtRelDensity = std::sqrt(b.relDensity);
    b.heatingValue = 1033.0f;
    b.nx19Fp = b.nx19Ft = 1.0f;
    b.plateRefTemp = b.pipeRefTemp = 68.0f;
    b.componentCount = 21;
    b.gas.analysis = GasAnalysis{{1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 96.5f, 1.8f, 0.45f, 0.1f, 0.1f, 0.03f, 0.03f, 0.07f,
                                  0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
    b.P = 500.0f;
    b.dP = 50.0f;
    b.Tf = 60.0f;
    b.extension = static_cast<float>(std::sqrt(50.0 * 500.0 / 519.67));
    return b;
}

Aga3FlowSettings Settings()
{
    Aga3FlowSettings s{};
    s.orificeDiameter = 1.0f;
    s.pipeDiameter = 2.067f;
    s.plateExpansion = 9.25f;
    s.pipeExpansion = 6.2f;
    s.baseTemp = 60.0f;
    s.basePress = 14.73f;
    s.flowMultiplier = 1.0f;
    s.fixedCd = 0.6f;
    s.zAir = 0.99959f;
    return s;
}

// range(0): Z method; range(1): 1 with the base calculation; range(2): method
void BM_Aga3FlowRate(benchmark::State& st)
{
    const auto zMethod = static_cast<uint8_t>(st.range(0));
    const bool recalc = st.range(1) != 0;
    const auto method = static_cast<uint8_t>(st.range(2));
    Sink sink;
    CTubeZMethods z;
    Aga3CalcContext ctx{sink, z, [](float d, float D) { return d > 0.0f && d < D ? 0 : 2; }};
    const Aga3FlowSettings s = Settings();
    const Aga3CalcBlock start = Block(method, zMethod);
    Aga3CalcBlock b = start;
    b.recalc[0] = 1;
    CalcFlowRate(b, s, ctx);
    const Aga3CalcBlock settled = b;
    for (auto _ : st) {
        b = settled;
        b.recalc[0] = recalc ? 1 : 0;
        // a slightly different flowing pressure each period, as a live input gives
        b.P = 500.0f + static_cast<float>(st.iterations() % 16) * 0.01f;
        benchmark::DoNotOptimize(CalcFlowRate(b, s, ctx));
        benchmark::DoNotOptimize(b.Qb);
    }
}

void Args(benchmark::internal::Benchmark* bm)
{
    bm->ArgNames({"zMethod", "base", "method"});
    for (int zm : {1, 11, 12, 16, 17})
        for (int base : {0, 1})
            bm->Args({zm, base, 2});
    bm->Args({11, 0, 9});
}

} // namespace

BENCHMARK(BM_Aga3FlowRate)->Apply(Args);
BENCHMARK_MAIN();
