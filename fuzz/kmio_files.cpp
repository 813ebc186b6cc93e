// Files of the output, digital and valve-control modules read back:
// "6417312-<pos>-AO<c>.cal" (header + 48-byte scaling set) and
// "6417312-<pos>-AO<c>.cfg" (header + four fail-safe enables) of an
// analog-output module, "6417336-<pos>.cfg" and "6417336-2-<pos>.cfg"
// (header + 8 bytes) of a digital module, "6417343-<pos>-AO.cal" of a
// valve-control module. (Thermocouple calibration files are the shared
// multi-point files of io_calibration.) Also what these modules and the
// thermocouple and RTD modules read on the bus.
//
// Input: one byte choosing the file (0 AO calibration, 1 AO configuration,
// 2 and 3 a digital module of group 2 and group 0, 4 the valve module's
// calibration), then the file. The module loads it, answers every register
// of its two arrays, saves, and a second module must load the same values
// back. A scaling that was taken must make a sound output line.
// First byte 5: a module image on the bus: a byte choosing the kind, the
// status byte, then the image from register 0 on; the module opens on it,
// scans, serves its outputs and answers its registers.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "iosApp/kmioApp/KmioPause.h"
#include "iosApp/iosApp.h"
#include "iosApp/kmioApp/kmioAO.h"
#include "iosApp/kmioApp/kmioDIO.h"
#include "iosApp/kmioApp/kmioRTD.h"
#include "iosApp/kmioApp/kmioVC.h"
#include "osal/osal_iobus.h"
#include "qxCommon/ProcessState.h"

namespace {

// The data-tree path of a program path ("\IOS\x.cfg" -> "/qxData/IOS/x.cfg").
void ReadAll(CKmioPort& m, uint16_t count)
{
    uint8_t out[8];
    for (bool odd : {false, true})
        for (uint16_t i = 0; i < count; ++i)
            m.ModuleRegisterGet(odd, i, out, RegAccess(sizeof out));
}

void Analog(CiosApp& app, bool cfg, const uint8_t* data, size_t size)
{
    Ckmio6417312 a(app);
    a.SetAddress(0x52);
    qx::fuzz::WriteRootFile(qx::fuzz::DataTreePath(cfg ? a.ConfigPath(0) : a.CalPath(0)), data, size);
    a.LoadConfig();
    for (int c = 0; c < kAoChannels; ++c)
        // Counts are whole: 100 % is at least the 4 mA count cut.
        if (!CAOData::DerivedValid(a.Data(c).set) ||
            a.Data(c).PercentToCounts(100.0f) < std::floor(a.Data(c).set.count4mA))
            std::abort();
    ReadAll(a, 110);
    a.SaveConfig();
    Ckmio6417312 b(app);
    b.SetAddress(0x52);
    b.LoadConfig();
    for (int c = 0; c < kAoChannels; ++c)
        if (std::memcmp(&a.Data(c).set.count4mA, &b.Data(c).set.count4mA, 5 * sizeof(float)) != 0)
            std::abort();
}

void Digital(CiosApp& app, uint8_t address, const uint8_t* data, size_t size)
{
    Ckmio6417336 a(app);
    a.SetAddress(address);
    qx::fuzz::WriteRootFile(qx::fuzz::DataTreePath(a.ConfigPath()), data, size);
    a.LoadConfig();
    ReadAll(a, 45);
    a.SaveConfig();
    Ckmio6417336 b(app);
    b.SetAddress(address);
    b.LoadConfig();
    if (a.EnableMask() != b.EnableMask() || a.TimeoutUnits() != b.TimeoutUnits())
        std::abort();
}

void Valve(CiosApp& app, const uint8_t* data, size_t size)
{
    Ckmio6417343 a(app);
    a.SetAddress(0xC2);
    qx::fuzz::WriteRootFile(qx::fuzz::DataTreePath(a.CalPath()), data, size);
    a.LoadConfig();
    if (!CAOData::DerivedValid(a.Data().set))
        std::abort();
    ReadAll(a, 75);
    a.SaveConfig();
    Ckmio6417343 b(app);
    b.SetAddress(0xC2);
    b.LoadConfig();
    if (std::memcmp(&a.Data().set.count4mA, &b.Data().set.count4mA, 5 * sizeof(float)) != 0)
        std::abort();
}

void NoPause(uint32_t) {}

void OnTheBus(CiosApp& app, const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    static const uint8_t kAddress[5] = {0x52, 0x42, 0xC2, 0x80, 0x82};
    const int kind = data[0] % 5;
    const uint8_t address = kAddress[kind];
    std::string image(reinterpret_cast<const char*>(data + 2), size - 2);
    image.resize(kIoModuleImageSize, '\0');
    char p[48];
    std::snprintf(p, sizeof p, "/dev/kmio/bus1/%02X.reg", address);
    qx::fuzz::WriteRootFile(p, reinterpret_cast<const uint8_t*>(image.data()), image.size());
    std::snprintf(p, sizeof p, "/dev/kmio/bus1/%02X.status", address);
    const std::string st = std::to_string(data[1]);
    qx::fuzz::WriteRootFile(p, reinterpret_cast<const uint8_t*>(st.data()), st.size());
    CKmioPort* m = nullptr;
    switch (kind) {
    case 0: m = new Ckmio6417312(app); break;
    case 1: m = new Ckmio6417336(app); break;
    case 2: m = new Ckmio6417343(app); break;
    case 3: m = new cKMIO_TC(app); break;
    default: m = new cKMIO_RTD(app); break;
    }
    if (m->Open(1, address, 1)) {
        for (int i = 0; i < 3; ++i) {
            m->Scan();
            m->Service();
        }
        ReadAll(*m, 170);
        m->ApplyFailSafe(1);
        m->Service();
    }
    delete m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::FuzzRoot();
    qx::fuzz::RemoveRootPath("/qxData");
    if (size == 0)
        return 0;
    qx::fuzz::RemoveRootPath("/dev");
    AppThreadsEnabled.store(0);
    SetKmioPause(NoPause);
    char row[65] = "";
    char options[65] = "delay=2";
    {
        CiosApp app(4, row, options);
        switch (data[0] % 6) {
        case 0: Analog(app, false, data + 1, size - 1); break;
        case 1: Analog(app, true, data + 1, size - 1); break;
        case 2: Digital(app, 0x42, data + 1, size - 1); break;
        case 3: Digital(app, 0x24, data + 1, size - 1); break;
        case 4: Valve(app, data + 1, size - 1); break;
        default: OnTheBus(app, data + 1, size - 1); break;
        }
    }
    qx::fuzz::DrainSystemLog();
    return 0;
}
