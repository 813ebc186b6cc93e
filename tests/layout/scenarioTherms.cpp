// Gas-analyser files: the master's "\MVar.cfg" with the host's "\Mbh.cfg",
// "\Thermsdata.cfg", "\HVar.DAT" and two recipient files, the slave's
// "\Slave.cfg", "\ThermsSlvdata.cfg", stream files and its map file, all
// written through the apps' own writers after register writes. Built
// directly (no app table, no threads) on a root of its own.
#include <string>

#include "LayoutScenario.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/thermsApp/thermsApp.h"
#include "commApp/thermsApp/thermsSlvApp.h"
#include "osal/osal_root.h"
#include "qxCommon/ProcessState.h"

namespace qx::layout {

bool WriteThermsFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/therms").c_str()))
        return Fail("cannot use the gas-analyser root");
    const uint8_t threads = AppThreadsEnabled.exchange(0);
    RegisterCommAppLibrary();
    bool ok = false;
    {
        char row[65] = "";
        char options[65] = "";
        CthermsApp master(6, row, options);
        master.Initialize();
        ok = master.GetProtocol() != nullptr && master.SetName("Layout") > 0 && StorePort(master, "COM2:") &&
             Set<uint16_t>(master, 107, 0, 3) && Set<uint16_t>(master, 107, 1, 2) && Set<uint8_t>(master, 121, 1, 7) &&
             Set<uint8_t>(master, 122, 1, 1) && Set<uint16_t>(master, 111, 1, 5) && Set<uint16_t>(master, 118, 3, 14) &&
             Set<float>(master, 125, 0, 100.5f) && Set<uint8_t>(master, 119, 9, 3) &&
             Set<uint8_t>(master, 119, 18, 1) && Set<float>(master, 125, 7, 50.0f) &&
             Set<uint16_t>(master, 101, 33, 2) && Set<uint16_t>(master, 126, 0, 0) &&
             Set<float>(master, 104, 5, 88.5f) && Set<float>(master, 129, 0, 123456.0f) &&
             Set<uint8_t>(master, 119, 5, 0);
        master.WriteConfig();
        master.Stop();
    }
    if (ok) {
        char row[65] = "";
        char options[65] = "";
        CthermsSlvApp slave(7, row, options);
        slave.Initialize();
        ok = slave.GetProtocol() != nullptr && slave.SetName("Layout slave") > 0;
        for (uint16_t i = 0; ok && i < kThermsElements; ++i) {
            float v = static_cast<float>(i) / 8.0f;
            if (i == kElStream) v = 2.0f;
            if (i == kElTime) v = static_cast<float>(kScenarioEpochSeconds);
            ok = Set<float>(slave, 100, i, v);
        }
        slave.WriteConfig();
        slave.Stop();
    }
    AppThreadsEnabled.store(threads);
    OSAL_setRoot(previous.c_str());
    return ok ? true : Fail("a gas-analyser app refused a write");
}

}  // namespace qx::layout
