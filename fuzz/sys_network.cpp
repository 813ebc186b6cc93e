// What the network devices answer the System app: the DNS-SD browse answer
// (records and the count the responder claims), the WiFi diagnostics
// records (info, link, station list, scan list) and the WiFi state, laid
// into the simulated devices' files; then a browse is asked for and every
// browse field and diagnostics register is read the way a host reads them.
//
// Input: chunks {u8 file, u16 length, bytes}; file (mod 7) picks one of
// kFiles.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "qx_device.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "sysApp/sysApp.h"
#include "sysApp/sysOSAL.h"

namespace {

const char* const kFiles[] = {"/dev/netservice/browse.bin", "/dev/netservice/browse_count",
                              "/dev/wifi/diag/info.bin",    "/dev/wifi/diag/link.bin",
                              "/dev/wifi/diag/station.bin", "/dev/wifi/diag/scan.bin",
                              "/dev/wifi/state"};

bool Terminated(const char* field, size_t size)
{
    return std::memchr(field, 0, size) != nullptr;
}

void ReadDiagnostics()
{
    uint8_t value[kRegValueMax];
    for (uint32_t i = 50000; i <= 51300; ++i)
        AppRegisterGet(0, 9, static_cast<uint16_t>(i), value, 4);
    for (uint32_t i = 50300; i <= 53600; ++i)
        AppRegisterGet(0, 7, static_cast<uint16_t>(i), value, 1);
    for (uint32_t i = 50000; i <= 51300; ++i) {
        char text[65];
        std::memset(text, 0x5A, sizeof text);
        // The list texts end inside their 65 bytes (the 3-byte field is binary).
        if (AppRegisterGet(0, 0, static_cast<uint16_t>(i), text, sizeof text) > 0 && !Terminated(text, sizeof text))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    RegisterSysAppClass();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::RemoveRootPath("/qxData");
    qx::fuzz::RemoveRootPath("/dev");
    qx::fuzz::WriteFileChunks(data, size, kFiles);

    AppManager = new CqxApp(0);
    AppExiting.store(1);
    qx::fuzz::StartSystemApp();

    const uint8_t browse = 1;
    AppRegisterSet(0, 7, 112, &browse, 1);
    uint8_t count = 0;
    AppRegisterGet(0, 7, 113, &count, 1);
    for (uint32_t i = 0; i < 15u * 40u; ++i) {
        char text[65];
        const int n = AppRegisterGet(0, 44, static_cast<uint16_t>(i), text, sizeof text);
        // Nothing past the records counted.
        if (n > 0 && i / 15 >= count)
            std::abort();
    }
    ReadDiagnostics();

    qx::fuzz::StopSystemApp();
    delete AppManager;
    AppManager = nullptr;
    AppExiting.store(0);
    StartupDone.store(0);
    qx::fuzz::DrainSystemLog();
    return 0;
}
