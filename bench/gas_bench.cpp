// One compressibility (base and flowing) per method for the check gas.
#include <benchmark/benchmark.h>

#include "flowcalc/gasProps/Aga10.h"
#include "flowcalc/gasProps/Aga8Gross.h"
#include "flowcalc/gasProps/CAGA8.h"
#include "flowcalc/gasProps/Gerg2008.h"
#include "flowcalc/gasProps/Nx19.h"
#include "flowcalc/gasProps/Sgerg88.h"

namespace {

// The 21 entries are mole percents that add up to 100. The NX-19 and gross benchmarks do not call
// this function but repeat some of its figures as literals, such as 6, 2 and 0.7, so a change of
// the gas has to be made there too.
GasAnalysis CheckGas()
{
    return GasAnalysis{{2.0f, 6.0f, 0.25f, 0.01f, 0.7f, 77.824f, 8.0f, 3.0f, 0.3f, 0.15f, 0.165f, 0.05f, 0.215f,
                        0.088f, 0.024f, 0.015f, 0.009f, 0.5f, 0.2f, 0.4f, 0.1f}};
}

struct Sink : TubeCalcErrorSink {
    int SetCalcError(int) override { return 0; }
};

// conditions: 0 pipeline (60 degF, 1000 psia), 1 the check point (400 K, 50000 kPa)
float TempF(int c) { return c == 0 ? 60.0f : 400.0f * 1.8f - 459.67f; }
// Any c other than 0 picks the second condition: 50000 kPa / 6.894757 is about 7251.9 psia, which
// goes with the 260.33 degF from TempF.
float PressPsia(int c) { return c == 0 ? 1000.0f : 50000.0f / 6.894757f; }

void BM_Nx19(benchmark::State& st)
{
    const int c = static_cast<int>(st.range(0));
    for (auto _ : st) {
        float fp, ft, z;
        int s = 0;
        // Fills fp and ft, which have no value before this call; ft then serves both the base
        // factor and the flowing Fpv, so this has to come first.
        CalcNx19AdjustFactors(1, fp, ft, s, 6.0f, 2.0f, 0.7f, 77.824f);
        const float zb = CalcNx19BaseFactor(ft, 60.0f);
        benchmark::DoNotOptimize(zb);
        benchmark::DoNotOptimize(CalcNx19Fpv(&z, s, fp, ft, PressPsia(c), TempF(c)));
    }
}

void BM_Aga8Detail(benchmark::State& st)
{
    const int c = static_cast<int>(st.range(0));
    for (auto _ : st) {
        // Gas and properties are made anew in each iteration, so the time covers the base state as
        // well as the flowing one.
        GasAnalysis a = CheckGas();
        Aga8DetailProps p{};
        int s = CAGA8::CalcBase(a, p, 60.0f, 14.73f);
        benchmark::DoNotOptimize(CAGA8::CalcFlowingFpv(p, s, TempF(c), PressPsia(c)));
    }
}

void BM_Aga8Gross(benchmark::State& st)
{
    const int c = static_cast<int>(st.range(0));
    for (auto _ : st) {
        CAga8Gross g;
        float zb, zf;
        int s = 0;
        g.InitGrossComposition(&zb, 0.7f, 6.0f, 2.0f, 60.0f, 14.73f);
        benchmark::DoNotOptimize(g.CalcGrossFpv(&zf, s, TempF(c), PressPsia(c)));
    }
}

void BM_Sgerg88(benchmark::State& st)
{
    const int c = static_cast<int>(st.range(0));
    CSgerg88 g;
    Sink sink;
    // Calc takes Celsius and bar: condition 0 becomes 15.56 degC and 68.95 bar, condition 1 126.85
    // degC and 500 bar.
    const float tC = (TempF(c) - 32.0f) / 1.8f;
    const float pBar = PressPsia(c) / 14.503774f;
    for (auto _ : st) {
        float d, n2, z;
        int s;
        // The true flag goes with the base conditions, 15 degC and 1.01325 bar; the second call
        // passes false with the flowing ones.
        g.Calc(sink, d, n2, z, s, true, 15.0f, 1.01325f, 1.0f, 0.0f, 40.0f, 0.62f, 0.0f, 1.01325f);
        benchmark::DoNotOptimize(g.Calc(sink, d, n2, z, s, false, tC, pBar, 1.0f, 0.0f, 40.0f, 0.62f, 0.0f, 1.01325f));
    }
}

void BM_Gerg2008(benchmark::State& st)
{
    const int c = static_cast<int>(st.range(0));
    GergCompositionVector x{};
    LoadGergComposition(CheckGas(), x);
    for (auto _ : st) {
        Gerg2008State b{}, f{};
        // Kelvin and kPa: 60 degF is 288.706 K and 14.73 psia is 101.56 kPa.
        b.T = (60.0 + 459.67) / 1.8;
        b.P = 14.73 * 6.894757;
        f.T = (TempF(c) + 459.67) / 1.8;
        f.P = PressPsia(c) * 6.894757;
        uint64_t err = 0;
        CalcGerg2008(b, x, &err);
        CalcGerg2008(f, x, &err);
        benchmark::DoNotOptimize(f.Z);
    }
}

void BM_Aga10(benchmark::State& st)
{
    const int c = static_cast<int>(st.range(0));
    const double tf = (TempF(c) + 459.67) / 1.8;
    // Pascal here, not kPa: 1000 psia gives 6894757 Pa, and the literal 101560 in the call is
    // 14.73 psia.
    const double pf = PressPsia(c) * 6894.757;
    double step = 0.0;
    Aga10Calculator calc;
    for (auto _ : st) {
        // a changing flowing pressure forces the density searches every time
        step = step > 0.5 ? 0.0 : step + 0.01;
        benchmark::DoNotOptimize(calc.CalcSpeedOfSound(CheckGas(), 288.7056, 101560.0, tf, pf + step));
    }
}

// One flowing compressibility alone per method: the base state is set up once
// outside the loop, and the flowing pressure moves a little every iteration
// so that no cache of the last state can stand in for the work.
double PressureStep(double& step)
{
    // Advances before returning, so the first value is 0.01; once past 0.5 it starts again at 0.
    // The caller owns step and must keep it outside its loop.
    step = step > 0.5 ? 0.0 : step + 0.01;
    return step;
}

void BM_Aga8DetailFlowing(benchmark::State& st)
{
    const int c = static_cast<int>(st.range(0));
    GasAnalysis a = CheckGas();
    Aga8DetailProps p{};
    CAGA8::CalcBase(a, p, 60.0f, 14.73f);
    double step = 0.0;
    for (auto _ : st) {
        int s = 0;
        // Near 7252 psia neighbouring floats lie about 0.0005 apart, so a step of 0.01 still
        // changes the pressure after the cast.
        const float pf = PressPsia(c) + static_cast<float>(PressureStep(step));
        benchmark::DoNotOptimize(CAGA8::CalcFlowingFpv(p, s, TempF(c), pf));
    }
}

void BM_Aga8GrossFlowing(benchmark::State& st)
{
    const int c = static_cast<int>(st.range(0));
    CAga8Gross g;
    float zb, zf;
    g.InitGrossComposition(&zb, 0.7f, 6.0f, 2.0f, 60.0f, 14.73f);
    double step = 0.0;
    for (auto _ : st) {
        int s = 0;
        const float pf = PressPsia(c) + static_cast<float>(PressureStep(step));
        benchmark::DoNotOptimize(g.CalcGrossFpv(&zf, s, TempF(c), pf));
    }
}

void BM_Gerg2008Flowing(benchmark::State& st)
{
    const int c = static_cast<int>(st.range(0));
    GergCompositionVector x{};
    LoadGergComposition(CheckGas(), x);
    Gerg2008State b{};
    b.T = (60.0 + 459.67) / 1.8;
    b.P = 14.73 * 6.894757;
    uint64_t err = 0;
    CalcGerg2008(b, x, &err);
    double step = 0.0;
    for (auto _ : st) {
        Gerg2008State f{};
        f.T = (TempF(c) + 459.67) / 1.8;
        // The step is added in psi, before the conversion, so 0.01 moves P by about 0.069 kPa.
        f.P = (PressPsia(c) + PressureStep(step)) * 6.894757;
        CalcGerg2008(f, x, &err);
        benchmark::DoNotOptimize(f.Z);
    }
}

void BM_Aga10Flowing(benchmark::State& st)
{
    const int c = static_cast<int>(st.range(0));
    const double tf = (TempF(c) + 459.67) / 1.8;
    const double pf = PressPsia(c) * 6894.757;
    Aga10Calculator calc;
    // Runs once untimed at the unmoved pressure; the first timed call is already 0.01 Pa higher.
    calc.CalcSpeedOfSound(CheckGas(), 288.7056, 101560.0, tf, pf);
    double step = 0.0;
    for (auto _ : st)
        benchmark::DoNotOptimize(calc.CalcSpeedOfSound(CheckGas(), 288.7056, 101560.0, tf, pf + PressureStep(step)));
}

} // namespace

// Each Arg becomes c through st.range(0), so every method is timed once per condition.
BENCHMARK(BM_Nx19)->Arg(0)->Arg(1);
BENCHMARK(BM_Aga8Detail)->Arg(0)->Arg(1);
BENCHMARK(BM_Aga8Gross)->Arg(0)->Arg(1);
BENCHMARK(BM_Sgerg88)->Arg(0)->Arg(1);
BENCHMARK(BM_Gerg2008)->Arg(0)->Arg(1);
BENCHMARK(BM_Aga10)->Arg(0)->Arg(1);
BENCHMARK(BM_Aga8DetailFlowing)->Arg(0)->Arg(1);
BENCHMARK(BM_Aga8GrossFlowing)->Arg(0)->Arg(1);
BENCHMARK(BM_Gerg2008Flowing)->Arg(0)->Arg(1);
BENCHMARK(BM_Aga10Flowing)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
