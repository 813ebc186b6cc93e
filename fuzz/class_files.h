// What the targets of a meter run's class files share: the run started cold
// once in its slot and saved every file; each input lays those files back
// with the one its first byte names replaced by the rest, re-creates the run
// through the app table (no threads) so it starts from the files, runs one
// cycle, reads registers of the class and drops what the run recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "FuzzSupport.h"
#include "qx_device.h"
#include "tube_device.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace qx::fuzz {

constexpr uint8_t kClassRunSlot = 4;

// Indexes 0 to count-1 of a register array, none giving more than `most`
// bytes.
struct ArrayRead {
    uint8_t array;
    uint16_t count;
    int64_t most = INT64_MAX;
};

template <size_t B>
void ReadArrays(uint8_t (&buf)[B], std::initializer_list<ArrayRead> reads)
{
    for (const ArrayRead& r : reads)
        for (uint16_t i = 0; i < r.count; ++i)
            if (AppRegisterGet(kClassRunSlot, r.array, i, buf, B) > r.most)
                std::abort();
}

// One measurement cycle, a second after the fixed clock.
inline void RunOneCycle() { RunFlowMeasurementPass(static_cast<uint32_t>(kTubeWallSeconds + 1), 1000); }

template <class App>
class ClassFilesRun {
public:
    // Starts the device, registers the run's classes (when the tube library
    // lacks them), starts the run of the type and keeps the files it saves;
    // the run's directory.
    template <size_t N>
    std::string Start(uint8_t type, void (*registerClasses)(), const char* const (&files)[N])
    {
        type_ = type;
        StartTubeDevice();
        if (registerClasses != nullptr)
            registerClasses();
        const std::string dir = StartTubeApp(kClassRunSlot, type);
        auto* run = dynamic_cast<App*>(GetApp(kClassRunSlot));
        if (run == nullptr)
            std::abort();
        // Every file of the run once, so that each input starts warm.
        run->SaveFiles();
        cold_.Keep(dir, files);
        DrainSystemLog();
        return dir;
    }

    // The run re-created from the kept files, the one data[0] names replaced
    // by the rest of data (size > 0).
    App* Restart(const uint8_t* data, size_t size) const
    {
        return RestartFromFiles<App>(kClassRunSlot, type_, [&] { cold_.LayWithOne(data, size); });
    }

    // As Restart; every file is there, so the run must start warm.
    App* RestartWarm(const uint8_t* data, size_t size) const
    {
        App* run = Restart(data, size);
        if (run->IsColdStart())
            std::abort();
        return run;
    }

    // Drops the run's records and what was logged, so no input leaves state.
    static void Drop(App* run)
    {
        run->LogPeriodQueue().Clear();
        run->DailyQueue().Clear();
        run->EventQueue().Clear();
        DrainSystemLog();
    }

private:
    uint8_t type_ = 0;
    KeptFiles cold_;  // the class files as the run saved them
};

}  // namespace qx::fuzz
