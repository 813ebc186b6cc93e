// The System app's settings from a card: "\System.cfg" and "\System.dat"
// of any size and header (with "\appProfile.cfg" and "\devicename", which
// decide the profile and whether the block is this model's), loaded by the
// System app the factory builds in slot 0; then its registers are read, its
// configuration write runs as the file thread would run it, and a second
// System app loads what the first one wrote: it must come back the same.
//
// Input: chunks {u8 file, u16 length, bytes}; file (mod 6) picks
// "\System.cfg", "\System.dat", "\appProfile.cfg", "\devicename", the
// backup "\System.bak" or the cold store's "\System.cfg" (the copies a
// damaged "\System.cfg" is restored from).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "qx_device.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "sysApp/SystemSettings.h"
#include "sysApp/sysApp.h"
#include "sysApp/sysOSAL.h"

namespace {

const char* const kFiles[] = {"/qxData/System.cfg", "/qxData/System.dat", "/qxData/appProfile.cfg",
                              "/qxData/devicename", "/qxData/System.bak", "/Flash/qxCold/System.cfg"};

using qx::fuzz::DrainSystemLog;
using qx::fuzz::StartSystemApp;
using qx::fuzz::StopSystemApp;

bool Terminated(const char* field, size_t size)
{
    return std::memchr(field, 0, size) != nullptr;
}

// What a loaded block must hold, whatever the file said.
void CheckSettings(const SystemSettings& s)
{
    if (!Terminated(s.stationId, sizeof s.stationId) || !Terminated(s.description, sizeof s.description) ||
        !Terminated(s.readCode, sizeof s.readCode) || !Terminated(s.writeCode, sizeof s.writeCode) ||
        !Terminated(s.text8, sizeof s.text8) || !Terminated(s.text9, sizeof s.text9) ||
        !Terminated(s.text10, sizeof s.text10) || !Terminated(s.text11, sizeof s.text11) ||
        !Terminated(s.text28, sizeof s.text28) || !Terminated(s.text29, sizeof s.text29) ||
        !Terminated(s.location, sizeof s.location) || !Terminated(s.platformNumber1, sizeof s.platformNumber1) ||
        !Terminated(s.platformNumber2, sizeof s.platformNumber2))
        std::abort();
    if (s.eventLogSize == 0 || s.value8_10 != 7 || s.boardOption != 1 || s.cpuMhz != 300)
        std::abort();
    if (s.backupMinutes < 1 || s.backupMinutes > 60)
        std::abort();
}

// The registers a host reads after the start: texts end inside their 65
// bytes.
void ReadRegisters(CsysApp* sys)
{
    for (uint16_t i = 0; i <= 40; ++i) {
        char text[65];
        std::memset(text, 0x5A, sizeof text);
        if (AppRegisterGet(0, 0, i, text, sizeof text) > 0 && !Terminated(text, sizeof text))
            std::abort();
    }
    uint8_t value[kRegValueMax];
    for (uint16_t i = 0; i <= 32; ++i)
        AppRegisterGet(0, 7, i, value, 1);
    for (uint16_t i = 0; i <= 12; ++i)
        AppRegisterGet(0, 8, i, value, 2);
    for (uint16_t i = 0; i <= 41; ++i)
        if (i != 36)
            AppRegisterGet(0, 9, i, value, 4);
    for (uint16_t i = 0; i <= 4; ++i)
        AppRegisterGet(0, 10, i, value, 4);
    char code[5];
    sys->GetReadSecurityCode(code);
    if (!Terminated(code, sizeof code))
        std::abort();
    sys->GetWriteSecurityCode(code);
    if (!Terminated(code, sizeof code))
        std::abort();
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
    qx::fuzz::RemoveRootPath("/Flash");
    qx::fuzz::WriteFileChunks(data, size, kFiles);

    // Threads off: the System app starts none of its own, and the file
    // thread's work is done here.
    AppManager = new CqxApp(0);
    // The security session's timer thread ends at once.
    AppExiting.store(1);
    CheckDeviceName();

    CsysApp* sys = StartSystemApp();
    const SystemSettings loaded = sys->CopySettings();
    CheckSettings(loaded);
    ReadRegisters(sys);
    sys->WriteConfig();
    StopSystemApp();

    // What was written is read back the same.
    sys = StartSystemApp();
    const SystemSettings again = sys->CopySettings();
    CheckSettings(again);
    if (std::memcmp(&loaded, &again, sizeof loaded) != 0)
        std::abort();
    StopSystemApp();

    delete AppManager;
    AppManager = nullptr;
    AppExiting.store(0);
    StartupDone.store(0);
    DrainSystemLog();
    return 0;
}
