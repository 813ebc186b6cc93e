// One cone-meter calc period with each Z method, the flow coefficient
// iterated on a three-point table: the period after an analysis change
// (base and flowing compressibility) and an ordinary period. 3.0 in cone in
// a 4.0 in pipe, 500 psia, 50 inH2O, 68 degF.
#include <benchmark/benchmark.h>

#include <cmath>

#include "flowcalc/cone/VConeFlowRate.h"

namespace {

struct Sink : TubeCalcErrorSink {
    int SetCalcError(int) override { return 0; }
};

VConeCalcBlock Block(uint8_t zMethod)
{
    VConeCalcBlock b{};
    b.method = 2;
    b.zMethod = zMethod;
    b.options60 = kVConeOpt60TableMode;
    b.options68 = kVConeOpt68Fpv | kVConeOpt68WaterVapour;
    b.options61 = kVConeOpt61LiveQuality;
    b.k = 1.3f;
    b.viscosity = 0.010268f;
    b.relDensity = 0.5843f;
    b.sqrtRelDensity = std::sqrt(b.relDensity);
    b.heatingValue = 1033.0f;
    b.nx19Fp = b.nx19Ft = 1.0f;
    b.componentCount = 21;
    b.gas.analysis = GasAnalysis{{1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 96.5f, 1.8f, 0.45f, 0.1f, 0.1f, 0.03f, 0.03f, 0.07f,
                                  0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
    b.P = 500.0f;
    b.dP = 50.0f;
    b.Tf = 68.0f;
    b.extension = static_cast<float>(std::sqrt(50.0 * 500.0 / 527.67));
    return b;
}

// range(0): Z method; range(1): 1 with the base calculation
void BM_VConeFlowRate(benchmark::State& st)
{
    const auto zMethod = static_cast<uint8_t>(st.range(0));
    const bool recalc = st.range(1) != 0;
    Sink sink;
    CTubeZMethods z;
    aga3::Aga3CalcContext ctx{sink, z, [](float d, float D) { return d > 0.0f && d < D ? 0 : 2; }};
    VConeConfig table{};
    table.count = 3;
    table.point[0] = {1e5f, 0.80f};
    table.point[1] = {1e6f, 0.82f};
    table.point[2] = {1e7f, 0.84f};
    vcone::VConeFlowSettings s{};
    s.coneDiameter = 3.0f;
    s.pipeDiameter = 4.0f;
    s.coneExpansion = 9.25f;
    s.pipeExpansion = 6.2f;
    s.baseTemp = 60.0f;
    s.basePress = 14.73f;
    s.flowMultiplier = 1.0f;
    s.fixedCf = 0.8f;
    s.zAir = 0.99959f;
    s.config = &table;
    VConeCalcBlock b = Block(zMethod);
    b.recalc[0] = 1;
    vcone::CalcFlowRate(b, s, ctx);
    const VConeCalcBlock settled = b;
    for (auto _ : st) {
        b = settled;
        b.recalc[0] = recalc ? 1 : 0;
        // a slightly different flowing pressure each period, as a live input gives
        b.P = 500.0f + static_cast<float>(st.iterations() % 16) * 0.01f;
        benchmark::DoNotOptimize(vcone::CalcFlowRate(b, s, ctx));
        benchmark::DoNotOptimize(b.Qb);
    }
}

void Args(benchmark::internal::Benchmark* bm)
{
    bm->ArgNames({"zMethod", "base"});
    for (int zm : {1, 11, 12, 16, 17})
        for (int base : {0, 1})
            bm->Args({zm, base});
}

}  // namespace

BENCHMARK(BM_VConeFlowRate)->Apply(Args);
BENCHMARK_MAIN();
