// The setup download of a liquid meter run (a write of its array 90, as the
// own protocol hands a host's configuration download): the turbine run's
// part, then every liquid field through its register.
//
// Input: byte 0 bit 0 approval mode (the larger structures and the
// approval section); the rest is the download's bytes. Each input re-creates
// the run from the files it saved after its cold start; after the download
// the run answers its structures and runs one cycle. A download is taken
// when it holds the liquid's part whole, unless its approval section holds
// a value a register refuses: then it is refused and changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "class_files.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "suApp/suAga7Liq/SuAga7LiqApp.h"

namespace {

const char* const kFiles[] = {"SULIQ.CFG"};

qx::fuzz::ClassFilesRun<CsuAga7LiqApp> g_run;
std::vector<uint8_t> g_config;  // {0} and SULIQ.CFG as saved: the run unchanged

void RegisterLiquidRun() { RegisterAppClass(kSuAga7LiqAppType, CreateSuAga7LiqApp); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string dir = g_run.Start(kSuAga7LiqAppType, RegisterLiquidRun, kFiles);
    const std::string cfg = qx::fuzz::FuzzRoot() + dir + "/SULIQ.CFG";
    FILE* f = std::fopen(cfg.c_str(), "rb");
    if (f == nullptr)
        std::abort();
    g_config.push_back(0);
    int c;
    while ((c = std::fgetc(f)) != EOF)
        g_config.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CsuAga7LiqApp* run = g_run.RestartWarm(g_config.data(), g_config.size());
    if (data[0] & 1) {
        AppLockHold lock(run);
        run->Config().later[kCfgApprovalMode - offsetof(TubeConfig, later)] = 1;
        run->ApplyRecordSizes();
    }
    const size_t length = size - 1;
    const int n = qx::fuzz::DownloadToRun(run, qx::fuzz::kClassRunSlot, data + 1, length);
    const bool section = (data[0] & 1) != 0 && length >= kLiqDownloadApprovalSize;
    if (n != (length >= kLiqDownloadSize ? 1 : 0) && !(section && n == 0))
        std::abort();
    std::vector<uint8_t> buf(2048, 0);
    for (uint8_t array : {80, 81, 82}) {
        const int got = AppRegisterGet(qx::fuzz::kClassRunSlot, array, 0, buf.data(), static_cast<uint32_t>(buf.size()));
        if (got <= 0 || got != AppRegisterGetSize(qx::fuzz::kClassRunSlot, array))
            std::abort();
    }
    qx::fuzz::RunOneCycle();
    g_run.Drop(run);
    return 0;
}
