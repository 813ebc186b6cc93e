// What the local I/O module app reads from outside: "\IOS\KMIO.cfg" read
// back at start, and the bytes modules answer on the bus (identification
// blocks, status bytes, register images).
//
// Input: u16 n, then n bytes of "KMIO.cfg" (header included); then up to
// four modules, each an address byte (taken onto the bus's address range),
// a status byte and a quarter of what is left as its image from register 0
// on (the rest zero). The app is built without a table or threads,
// initialised (it reads the file, opens its bus), and runs a few scanner
// cycles, an output pass, register reads and its configuration write on a
// clock of its own.
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "iosApp/iosApp.h"
#include "osal/osal_iobus.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"

namespace {

uint32_t g_now = 1000;
uint32_t FuzzClock() { return g_now; }

std::string ModuleFile(int bus, uint8_t address, const char* ext)
{
    char p[48];
    std::snprintf(p, sizeof p, "/dev/kmio/bus%d/%02X.%s", bus, address, ext);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using qx::fuzz::InputReader;
    qx::fuzz::FuzzRoot();
    AppThreadsEnabled.store(0);
    SetKmioClock(FuzzClock);
    qx::fuzz::RemoveRootPath("/qxData");
    qx::fuzz::RemoveRootPath("/dev");

    InputReader in{data, size};
    const uint16_t n = in.Take<uint16_t>();
    const std::string cfg = in.Bytes(n);
    qx::fuzz::WriteRootFile("/qxData/IOS/KMIO.cfg", reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
    const size_t share = in.n >= 8 ? in.n / 4 - 2 : 0;
    for (int m = 0; m < 4 && in.n >= 2; ++m) {
        const uint8_t address = static_cast<uint8_t>(0x20 + (in.Byte() % 88) * 2);
        const uint8_t status = in.Byte();
        std::string image = in.Bytes(share);
        image.resize(kIoModuleImageSize, '\0');
        const std::string st = std::to_string(status);
        for (int bus = 1; bus <= 2; ++bus) {
            qx::fuzz::WriteRootFile(ModuleFile(bus, address, "reg"), reinterpret_cast<const uint8_t*>(image.data()),
                                    image.size());
            qx::fuzz::WriteRootFile(ModuleFile(bus, address, "status"), reinterpret_cast<const uint8_t*>(st.data()),
                                    st.size());
        }
    }
    {
        char row[65] = "";
        char options[65] = "delay=2";
        CiosApp app(4, row, options);
        app.Initialize();
        for (int i = 0; i < 3; ++i) {
            g_now += 1000;
            app.ScannerCycle();
        }
        app.RunOutputPass();
        uint8_t out[65];
        for (uint8_t array : {240, 251, 252, 253, 254, 21, 22, 247})
            for (uint16_t index = 0; index < 4; ++index)
                app.RegisterGet(array, index, out, RegAccess(sizeof out));
        for (uint16_t index = 0; index < 40; ++index)
            app.RegisterGet(255, index, out, RegAccess(sizeof out));
        for (uint16_t index : {101, 104, 105})
            app.RegisterGet(244, index, out, RegAccess(sizeof out));
        app.WriteConfig();
    }
    SystemLogEntry e;
    while (PopSystemLogEntry(&e)) {
    }
    SetKmioClock(nullptr);
    return 0;
}
