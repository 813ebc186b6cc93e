// The data collector over 50 meter runs of 2500 listed registers each: one
// idle second (every entry read and compared) and one record scan (every
// run's event, daily and log-period counters read), on a temporary root.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchRoot.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "sysApp/DataCollector.h"

namespace {

using qx::bench::CloseBenchRoot;
using qx::bench::OpenBenchRoot;

constexpr uint8_t kRuns = 50;
constexpr uint8_t kFirst = 1;

// A run whose every register is a float (the records' counters stand still).
class FloatApp : public CqxApp {
public:
    FloatApp(uint8_t type, uint8_t slot, char* rowText65, char* options65) : CqxApp(slot, rowText65, options65)
    {
        m_type = type;
        m_version = 1;
        AssignInstance();
        if (m_appDir == nullptr)
            MakeAppDir("Run", m_instance, rowText65);
    }
    static CqxBaseApp* Make(uint8_t type, uint8_t slot, char* rowText65, char* options65)
    {
        return new FloatApp(type, slot, rowText65, options65);
    }
    int RegisterType(uint8_t, uint16_t) override { return RegTypeFLOAT; }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        const float v = static_cast<float>(array) + static_cast<float>(index) * 0.001f;
        return RegPutValue(out, access, v);
    }
    void WriteConfig() override {}
};

// A request carrying the one default part of type 4: 2500 floats.
std::vector<uint8_t> DefaultRequest()
{
    std::vector<uint8_t> p(dc::kRequestSize, 0);
    dc::Put32(p.data() + dc::kReqCode, dc::kBirthRequest);
    p[dc::kReqDefaultPresent] = 1;
    uint8_t* def = p.data() + dc::kReqDefault;
    for (uint32_t i = 0; i < dc::kMaxAppRegs; ++i) {
        uint8_t* e = def + dc::kDefEntries + i * dc::kRegSize;
        e[dc::kRegType] = 7;
        dc::Put32(e + dc::kRegNumber, i);
        e[dc::kRegArray] = static_cast<uint8_t>(i / 100);
        dc::Put16(e + dc::kRegIndex, static_cast<uint16_t>(i % 100));
    }
    dc::Put32(def + dc::kDefCount, dc::kMaxAppRegs);
    dc::Put32(def + dc::kDefAppType, 4);
    dc::Put32(def + dc::kDefParts, 1);
    dc::Put32(def + dc::kDefPart, 1);
    return p;
}

struct Device {
    std::string root;
    CDataCollector* collector = nullptr;

    bool Open(benchmark::State& st)
    {
        if (!OpenBenchRoot(st, &root))
            return false;
        RegisterAppClass(4, &FloatApp::Make);
        AppManager = new CqxApp(0);
        StartDefaultApps(AppManager);
        for (uint8_t s = kFirst; s < kFirst + kRuns; ++s)
            StartAppInSlot(s, 4, "", "", true, 1);
        AppManager->StartupComplete();
        collector = new CDataCollector;
        if (!collector->Valid()) {
            st.SkipWithError("no collector");
            return false;
        }
        collector->SaveAfterReconcile();
        // The added apps are told once, before the timed scans.
        std::vector<uint8_t> changes(dc::kPgBlockSize);
        for (uint32_t i = 0; i < kRuns; ++i)
            collector->TakeAppTableChanges(changes.data());
        const std::vector<uint8_t> request = DefaultRequest();
        collector->StoreRequest(request.data());
        collector->TakeDefaultPart();
        collector->BuildSystemList();
        // The lists are built and read whole once, as at a birth request.
        collector->CollectApps(CDataCollector::Mode::Answer, dc::kBirthRequest);
        collector->EfmScan(0);
        return true;
    }
    void Close()
    {
        delete collector;
        CloseBenchRoot(root);
        RegisterAppClass(4, nullptr);
    }
};

void BM_IdleSecond(benchmark::State& st)
{
    Device d;
    if (!d.Open(st))
        return;
    for (auto _ : st)
        d.collector->CollectAndAnswer(CDataCollector::Mode::Monitor, dc::kDataRequest);
    st.counters["entries"] = double(kRuns) * dc::kMaxAppRegs;
    d.Close();
}
BENCHMARK(BM_IdleSecond)->Unit(benchmark::kMillisecond);

void BM_EfmScan(benchmark::State& st)
{
    Device d;
    if (!d.Open(st))
        return;
    int parity = 1;
    for (auto _ : st) {
        d.collector->EfmScan(parity);
        parity ^= 1;
    }
    st.counters["apps"] = double(kRuns);
    d.Close();
}
BENCHMARK(BM_EfmScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
