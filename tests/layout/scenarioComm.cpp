// Communication app files: a Holding Registers app's "\Holding.cfg" and
// array files of every kind (saved, names only, linked with references),
// a Communications app's "\Comm.cfg" with its holding arrays, a
// pass-through app's "\Comm.cfg" with the protocol's section, an own
// protocol app's "\Comm.cfg" and "\Quorx.cfg", and "\Host.cfg". Built
// directly (no app table, no threads) on a root of their own, written
// through the apps' own WriteConfig.
#include <cstring>
#include <string>

#include "LayoutScenario.h"
#include "commApp/CommApp.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/HoldApp.h"
#include "commApp/HostApp.h"
#include "osal/osal_root.h"
#include "qxCommon/ProcessState.h"

namespace qx::layout {

namespace {

// The steps are chained with &&, so the first refused register write skips the remaining ones.
// WriteConfig still runs after a refusal, and only then does Fail report it.
bool HoldingFiles()
{
    char row[65] = "Dir = \\Holding";
    char options[65] = "";
    CholdApp app(5, row, options);
    // The flag that makes array 0 saved goes in before its values. Both numbers are exact in
    // binary, so rounding to float cannot alter the stored bytes.
    bool ok = Set<uint8_t>(app, kHoldFlagsArray, 0, kHoldSaved) && Set(app, 0, 0, 1013.25f) &&
              Set(app, 0, 9, -0.125f) && SetText(app, kHoldArrayNameArray, 0, "Layout floats") &&
              SetText(app, kHoldNameArrays, 1, "first int16");
    // Names only: the values of array 1 are not stored.
    ok = ok && Set<int16_t>(app, 1, 1, -32768) && SetText(app, kHoldNameArrays + 1, 1, "not saved");
    // The count of 3 is set before element 2, the last of elements 0 to 2, is written. 65535 is
    // the largest uint16_t, so all 16 bits are in use.
    ok = ok && Set<uint16_t>(app, kHoldCountArray, 2, 3) && Set<uint8_t>(app, kHoldFlagsArray, 2, kHoldSaved) &&
         Set<uint16_t>(app, 2, 2, 65535);
    // Linked Int32 array: references behind the elements.
    ok = ok && Set<uint8_t>(app, kHoldFlagsArray, 3, kHoldWriteOnChange) &&
         Set(app, kHoldRefArrays + 3, 0, Register{4, 1, 10}) && Set(app, kHoldRefArrays + 3, 9, Register{255, 254, 65535});
    ok = ok && Set<uint16_t>(app, kHoldCountArray, 6, 2) && Set<uint8_t>(app, kHoldFlagsArray, 6, kHoldSaved) &&
         SetText(app, 6, 1, "text value");
    // Unlike array 6 above, array 7 gets a count and a value but no flags write, so it keeps the
    // flags the app gave it.
    ok = ok && Set<uint16_t>(app, kHoldCountArray, 7, 2) && Set(app, 7, 1, Register{3, 100, 7});
    // 1.0 / 3.0 has no exact binary form and -2.5e300 is beyond the range of a float, so these
    // values survive only if all eight bytes are stored.
    ok = ok && Set<uint16_t>(app, kHoldCountArray, 10, 2) && Set<uint8_t>(app, kHoldFlagsArray, 10, kHoldSaved) &&
         Set(app, 10, 0, 1.0 / 3.0) && Set(app, 10, 1, -2.5e300);
    ok = ok && Set<uint8_t>(app, kHoldFlagsArray, 5, kHoldReadOnly) && app.SetName("Layout holding") > 0 &&
         app.SetText("holding text") > 0;
    app.WriteConfig();
    return ok ? true : Fail("a holding register refused a write");
}

bool CommFiles()
{
    char row[65] = "Dir = \\Comm-4";
    char options[65] = "";
    CcommApp app(4, row, options, 3);
    bool ok = Set<uint8_t>(app, 0, 1, 1) && Set<uint8_t>(app, 0, 2, 5) && Set<uint8_t>(app, 0, 3, 7) &&
              Set<uint8_t>(app, 0, 4, 1) && Set<uint8_t>(app, 0, 5, 2) && Set<uint8_t>(app, 0, 6, 9) &&
              Set<uint8_t>(app, 0, 15, 2) && Set<uint8_t>(app, 0, 21, '!') && Set<uint8_t>(app, 0, 22, 0) &&
              Set<uint8_t>(app, 0, 24, 1) && Set<uint8_t>(app, 0, 38, 1) && Set<uint16_t>(app, 1, 3, 1500) &&
              Set<uint16_t>(app, 1, 10, 1) && StorePort(app, "COM2:") && Set(app, 4, 0, Register{4, 100, 0});
    // Arrays 141 to 144 describe the holding arrays by position: index 0 there belongs to array
    // 100, index 1 to array 101. Each count is written before the element it covers, so count 3
    // comes before element 2 of array 100. The int64 value needs more than 32 bits, which
    // exercises the full width.
    ok = ok && Set<uint16_t>(app, 144, 255, 2) && Set<uint16_t>(app, 144, 0, 3) && Set<uint8_t>(app, 143, 0, kHoldSaved) &&
         Set(app, 100, 2, 2.75f) && Set<uint8_t>(app, 142, 1, 8) && Set<uint16_t>(app, 144, 1, 1) &&
         Set<int64_t>(app, 101, 0, -1234567890123LL) && SetText(app, 141, 1, "int64 array");
    ok = ok && app.SetName("Layout comm") > 0 && app.SetText("comm text") > 0;
    app.WriteConfig();
    return ok ? true : Fail("a communication register refused a write");
}

// The protocol is chosen first and the two port names follow. The check for a protocol object is
// part of the result, so accepted register writes alone do not count as success.
bool PassThruFiles()
{
    char row[65] = "Dir = \\Comm-7";
    char options[65] = "";
    CcommApp app(7, row, options, 3);
    const bool ok = Set<uint8_t>(app, 0, 6, ProtocolPortPassThru) && SetText(app, 3, 5, "COM4:") &&
                    StorePort(app, "COM3:") && app.GetProtocol() != nullptr;
    app.WriteConfig();
    return ok ? true : Fail("the pass-through was not set up");
}

// The own protocol's settings file "\Quorx.cfg" beside the app's
// "\Comm.cfg", every stored field given.
bool QuorxFiles()
{
    char row[65] = "Dir = \\Comm-9";
    char options[65] = "";
    CcommApp app(9, row, options, 3);
    // The protocol object must exist before the settings below are written; without one the whole
    // chain is skipped.
    bool ok = Set<uint8_t>(app, 0, 6, ProtocolQxRemote) && app.GetProtocol() != nullptr;
    ok = ok && Set<uint16_t>(app, 1, 0, 60) && Set<uint16_t>(app, 1, 1, 250) && Set<uint16_t>(app, 1, 2, 30) &&
         Set<uint8_t>(app, 0, 7, 1) && Set<uint8_t>(app, 0, 8, 20) && Set<uint8_t>(app, 0, 9, 2) &&
         Set<uint8_t>(app, 0, 10, 3) && Set<uint8_t>(app, 0, 16, 1) && Set<uint32_t>(app, 2, 0, 3600) &&
         Set<uint32_t>(app, 2, 1, 7200) && Set<uint32_t>(app, 2, 2, 900) && Set<uint32_t>(app, 2, 3, 60) &&
         SetText(app, 3, 1, "ATDT5551234") && SetText(app, 3, 2, "AT&F") && Set<uint16_t>(app, 1, 5, 45) &&
         Set<uint16_t>(app, 1, 6, 5) && Set<uint16_t>(app, 1, 12, 16384) && Set<uint16_t>(app, 1, 13, 4096) &&
         Set<uint32_t>(app, 2, 15, 900) && Set<int16_t>(app, 8, 9999, 1) && Set<int16_t>(app, 8, 9994, 1);
    app.WriteConfig();
    return ok ? true : Fail("an own-protocol register refused a write");
}

// No WriteConfig call is made here, unlike in the functions above; the result depends only on both
// text writes being accepted.
bool HostFile()
{
    char row[65] = "Dir = \\Host-1";
    char options[65] = "";
    ChostApp app(8, row, options);
    return SetText(app, 0, 0, "Layout host") && SetText(app, 0, 1, "host text") ? true
                                                                                : Fail("a host register refused a write");
}

}  // namespace

bool WriteCommFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/comm").c_str()))
        return Fail("cannot use the comm root");
    // exchange sets the flag to 0 and returns the old value in one step, so the setting found here
    // can be put back below.
    const uint8_t threads = AppThreadsEnabled.exchange(0);
    RegisterCommAppLibrary();
    // The first failing function stops the rest, but the thread flag and the root are still
    // restored. Each app is local to its function and is destroyed before that happens.
    const bool ok = HoldingFiles() && CommFiles() && PassThruFiles() && QuorxFiles() && HostFile();
    AppThreadsEnabled.store(threads);
    OSAL_setRoot(previous.c_str());
    return ok;
}

}  // namespace qx::layout
