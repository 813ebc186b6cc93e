// Modbus files: a slave's and a host's settings files ("\Mbs.cfg",
// "\Mbh.cfg") beside their apps' "\Comm.cfg", written through the apps'
// own WriteConfig, and a register map file and a request block file
// written through the writers other apps use. Built directly (no app
// table, no threads) on a root of their own.
#include <cstring>
#include <string>
#include <vector>

#include "LayoutScenario.h"
#include "commApp/CommApp.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "commApp/Protocol/mbProtocol/MrmFile.h"
#include "osal/osal_root.h"
#include "qxCommon/ProcessState.h"

namespace qx::layout {

namespace {

// Builds a slave app and a host app directly, sets their registers and has them write their
// settings, then writes one map file and one block file from hand-filled headers. WriteModbusFiles
// runs the three steps in order and stops at the first that fails. They share the root folder and
// the AppThreadsEnabled flag, which it changes beforehand and puts back whether or not the steps
// succeed.
bool SlaveFiles()
{
    char row[65] = "Dir = \\Comm-4";
    char options[65] = "";
    CcommApp app(4, row, options, 3);
    // The chain stops at the first refused write. Register 0.6 is set before GetProtocol is
    // tested, and the protocol must exist before the writes after it are tried.
    const bool ok = StorePort(app, "COM1:") && Set<uint8_t>(app, 0, 6, 5) && app.GetProtocol() != nullptr &&
                    Set<uint8_t>(app, 0, 11, 17) && Set<uint8_t>(app, 0, 12, 0x42) && Set<uint16_t>(app, 1, 1, 3) &&
                    Set<uint16_t>(app, 1, 2, 4) && Set<uint16_t>(app, 1, 3, 1250) && Set<uint16_t>(app, 1, 7, 5) &&
                    SetText(app, 3, 0, "\\Comm-4\\Maps");
    // Runs even after a refused write; the result is reported afterwards.
    app.WriteConfig();
    return ok ? true : Fail("a Modbus slave register refused a write");
}

bool HostFiles()
{
    char row[65] = "Dir = \\Comm-6";
    char options[65] = "";
    CcommApp app(6, row, options, 3);
    const bool ok = StorePort(app, "COM2:") && Set<uint8_t>(app, 0, 6, 8) && app.GetProtocol() != nullptr &&
                    Set<uint8_t>(app, 0, 12, 2) && Set<uint8_t>(app, 0, 13, 3) && Set<uint8_t>(app, 0, 17, 1) &&
                    Set<uint16_t>(app, 1, 1, 7) && Set<uint16_t>(app, 1, 2, 8) && Set<uint16_t>(app, 1, 14, 250);
    app.WriteConfig();
    return ok ? true : Fail("a Modbus host register refused a write");
}

bool MapAndBlockFiles()
{
    MrmHeader m{};
    m.kind = kMrmKind;
    m.version = 1;
    m.writer = 2;
    m.dataType = MrmFloat;
    m.start = 7001;
    m.count = 3;
    m.tableInMemory = 1;
    // The last entry holds 255, 254 and 65535, at or next to the limits of 8-bit and 16-bit
    // fields. The same three references go into both files, so both header counts must stay 3.
    const std::vector<Register> refs = {{4, 100, 0}, {4, 100, 1}, {255, 254, 65535}};
    if (!WriteMrmFile("\\Comm-4\\Maps\\floats.MRM", m, refs.data(), 3))
        return Fail("the map file was not written");
    MrbHeader b{};
    b.kind = kMrbKind;
    b.version = kMrbVersion;
    b.trigger = MrbInterval;
    MrbSetInterval(&b, 3600);
    b.status = Register{6, 101, 2};
    b.slave = 247;
    b.function = 16;
    b.start = 39999;
    b.count = 3;
    b.dataType = MrbDouble;
    if (!WriteMrbFile("\\Comm-6\\Modbus\\doubles.MRB", b, refs.data(), 3))
        return Fail("the block file was not written");
    return true;
}

}  // namespace

bool WriteModbusFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/modbus").c_str()))
        return Fail("cannot use the Modbus root");
    // exchange hands back the old value, so the store below restores what the caller had rather
    // than assuming 1.
    const uint8_t threads = AppThreadsEnabled.exchange(0);
    RegisterCommAppLibrary();
    const bool ok = SlaveFiles() && HostFiles() && MapAndBlockFiles();
    AppThreadsEnabled.store(threads);
    OSAL_setRoot(previous.c_str());
    return ok;
}

}  // namespace qx::layout
