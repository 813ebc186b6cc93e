// One NIST-14 property call in the gas phase and one that splits into two
// phases (methane-propane, the rows the data set holds in full).
#include <benchmark/benchmark.h>

#include <array>

#include "flowcalc/nist14/Nist14.h"

namespace {

using qx::nist14::Nist14Calculator;

void Run(benchmark::State& state, double propanePercent, double T, double P)
{
    Nist14Calculator calc;
    std::array<double, qx::nist14::kSlotCount> comp{};
    comp[5] = 100 - propanePercent;
    comp[7] = propanePercent;
    std::array<double, qx::nist14::kOutputLength> out{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(calc.Nist14Properties(comp.data(), out.data(), T, P));
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Nist14Gas(benchmark::State& state) { Run(state, 5, 300, 50); }
void BM_Nist14TwoPhase(benchmark::State& state) { Run(state, 40, 220, 20); }

BENCHMARK(BM_Nist14Gas);
BENCHMARK(BM_Nist14TwoPhase);

} // namespace

BENCHMARK_MAIN();
