// The device of the meter-run targets: the default apps, no app threads, a
// clock fixed at 2024-02-29 10:00:00 local so that no run's times depend
// on the host; built once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "osal/osal_debug.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "tubeApp/TubeAppLibrary.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace qx::fuzz {

constexpr int64_t kTubeWallSeconds = 1709200800;

inline int64_t TubeWallClock() { return kTubeWallSeconds * 1000000000LL; }

inline void StartTubeDevice()
{
    FuzzRoot();
    OSAL_setDebugEcho(false);
    OSAL_setWallClock(TubeWallClock);
    RegisterTubeAppLibrary();
    AppManager = new CqxApp(0);  // no app threads
    StartDefaultApps(AppManager);
}

// An app of the type started in the slot, then the start-up completed; the
// device path of its directory ("/qxData/...").
inline std::string StartTubeApp(uint8_t slot, uint8_t type)
{
    if (!StartAppInSlot(slot, type, "", "", true, 1) || GetApp(slot) == nullptr)
        std::abort();
    AppManager->StartupComplete();
    std::string dir = GetApp(slot)->GetAppDir();
    for (char& c : dir)
        if (c == '\\')
            c = '/';
    return "/qxData" + dir;
}

// A meter run started once in its slot with its files kept: Restart()
// starts it anew from those files (a warm start) before each input, so
// that every input starts from the same settings.
class WarmTubeRun {
public:
    void Start(uint8_t slot, uint8_t type)
    {
        m_slot = slot;
        m_type = type;
        m_dir = StartTubeApp(slot, type);
        auto* run = dynamic_cast<CtubeApp*>(GetApp(slot));
        if (run == nullptr)
            std::abort();
        // Every file of the run once.
        run->SaveFiles();
        for (const auto& e : std::filesystem::directory_iterator(FuzzRoot() + m_dir)) {
            if (!e.is_regular_file())
                continue;
            std::ifstream f(e.path(), std::ios::binary);
            m_files.emplace_back(e.path().filename().string(),
                                 std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
        }
        if (m_files.empty())
            std::abort();
        DrainSystemLog();
    }
    // The run started anew, in approval mode when asked (its records then
    // have their approval sizes).
    CtubeApp* Restart(bool approval) const
    {
        DeleteApp(m_slot, false, 0);
        RemoveRootPath(m_dir);
        for (const auto& [name, bytes] : m_files)
            WriteRootFile(m_dir + "/" + name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (!StartAppInSlot(m_slot, m_type, "", "", false, 1))
            std::abort();
        auto* run = dynamic_cast<CtubeApp*>(GetApp(m_slot));
        if (run == nullptr || run->IsColdStart())
            std::abort();
        if (approval) {
            AppLockHold lock(run);
            run->Config().later[kCfgApprovalMode - offsetof(TubeConfig, later)] = 1;
            run->ApplyRecordSizes();
        }
        return run;
    }

private:
    uint8_t m_slot = 0;
    uint8_t m_type = 0;
    std::string m_dir;
    std::vector<std::pair<std::string, std::string>> m_files;
};

// A setup download to the run in slot as the own protocol hands it (a
// write of 90.0 pointing at exactly the bytes received); its answer. A
// refused download (0) must leave the run's configuration as it was.
inline int DownloadToRun(CtubeApp* run, uint8_t slot, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    QxDownloadRequest d;
    d.length = static_cast<uint32_t>(bytes.size());
    d.bytes = bytes.data();
    TubeConfig before;
    {
        AppLockHold lock(run);
        std::memcpy(&before, &run->Config(), sizeof before);
    }
    const int n = AppRegisterSet(slot, 90, 0, &d, sizeof d);
    if (n == 0) {
        AppLockHold lock(run);
        if (std::memcmp(&before, &run->Config(), sizeof before) != 0)
            std::abort();
    }
    return n;
}

// After an input: every record array answers the size its register
// reports; then one cycle of the run, its record queues emptied.
inline void AnswerRecordsAndCycle(CtubeApp* run, uint8_t slot, std::initializer_list<uint8_t> arrays)
{
    std::vector<uint8_t> buf(2048, 0);
    for (uint8_t array : arrays) {
        const int n = AppRegisterGet(slot, array, 0, buf.data(), static_cast<uint32_t>(buf.size()));
        if (n <= 0 || n != AppRegisterGetSize(slot, array))
            std::abort();
    }
    RunFlowMeasurementPass(static_cast<uint32_t>(kTubeWallSeconds + 1), 1000);
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    DrainSystemLog();
}

}  // namespace qx::fuzz
