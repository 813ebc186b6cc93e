// A resource from the pool to the running runtime and back: selection and
// its files, the state machine against the simulated runtime, the variables
// as registers, stop and clear, the installation manifest, and names and
// paths that must not reach outside the app.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "iecApp/IecAppFixture.h"
#include "iecApp/package/Package.h"
#include "osal/Messaging.h"
#include "qxBaseApp/qxRegister.h"

namespace qx::test {
namespace {

// The tests drive one app in slot 10 the way a client would: they write its registers, let the
// server step, then check registers, files under the temporary root and the simulated runtime.
// StartApp writes configuration and pool, starts the app and scans; Running goes on to select Tank
// and steps until the annunciator shows 'R'. Steps are run by hand so that states can be checked
// one at a time, except in the test that turns the server thread on. The router fixture builds on
// Running and sends raw request messages, as the runtime would. Register calls return the bytes
// taken, so 0 means refused.
constexpr uint8_t kSlot = 10;

// Types 1 BOOL, 2 DINT, 3 LINT, 4 LREAL, 5 STRING, 6 REAL, 7 UDINT; the size field
// of a string is its capacity in the simulated runtime.
const std::string kSymbols = std::string(68, 'h') +
                             "[TYPE]\n"
                             "T=BOOL,0,1,1,\n"
                             "T=DINT,0,4,3,\n"
                             "T=LINT,0,8,12,\n"
                             "T=LREAL,0,8,15,\n"
                             "T=STRING,0,65,6,\n"
                             "T=REAL,0,4,5,\n"
                             "T=UDINT,0,4,11,\n"
                             "[VARIABLE]\n"
                             "V=FLAG,1,10,0,0,0,1,a,b,c,1,d\n"
                             "V=COUNT,1,20,0,0,0,2,a,b,c,4,d\n"
                             "V=BIG,1,30,0,0,0,3,a,b,c,8,d\n"
                             "V=RATE,1,40,0,0,0,4,a,b,c,8,d\n"
                             "V=TAG,1,50,0,0,0,5,a,b,c,10,d\n"
                             "V=LEVEL,1,60,0,0,0,6,a,b,c,4,d\n"
                             "V=5,1,70,0,0,0,2,a,b,c,4,d\n"
                             "V=NumRegisters,1,80,0,0,0,7,a,b,c,4,d\n"
                             "V=PartNumber,1,90,0,0,0,5,a,b,c,20,d\n";

class IecResourceTest : public IecAppTest {
protected:
    // Built from root, which belongs to the base fixture and so exists before this member does.
    IecSim sim{root};

    // The files differ in what selection does with them: the two 00101 files are renumbered into
    // the active copy, ISPf0001 goes to the runtime's own directory, and notes.txt is left behind.
    void MakePool(const std::string& name = "Tank") const
    {
        root.write("/qxData/IsaGraf/" + name + "/ISP00101", "program");
        root.write("/qxData/IsaGraf/" + name + "/IDS00101", kSymbols);
        root.write("/qxData/IsaGraf/" + name + "/ISPf0001", "network");
        root.write("/qxData/IsaGraf/" + name + "/notes.txt", "skipped");
    }
    // An app of resource number 3 (annunciator mode 2) that has scanned a
    // pool holding Tank.
    CiecApp* StartApp(int resource = 3)
    {
        IecConfigBlock b{};
        b.resourceNumber = static_cast<uint16_t>(resource);
        b.annunciatorMode = 2;
        // No entry is selected at start, so a test has to select one itself through array 252.
        b.poolEntry = -1;
        WriteCfg(Header(13, 3) + BlockBytes(b));
        MakePool();
        root.write("/Flash/App/IsaBin/isalnx.fcr", "support");
        CiecApp* app = Start(kSlot);
        // A null app is passed on unscanned; callers assert on it before going further.
        if (app != nullptr)
            app->ScanResourcePool(0);
        return app;
    }
    static int Set(uint16_t array, uint16_t index, const void* v, uint32_t n)
    {
        return AppRegisterSet(kSlot, static_cast<uint8_t>(array), index, v, n);
    }
    static int SetU32(uint16_t array, uint16_t index, uint32_t v) { return Set(array, index, &v, 4); }
    static uint32_t GetU32(uint16_t array, uint16_t index)
    {
        // The byte count is dropped and v starts at zero, so a refused read also returns 0. Where
        // that difference matters, tests call AppRegisterGet themselves.
        uint32_t v = 0;
        AppRegisterGet(kSlot, static_cast<uint8_t>(array), index, &v, 4);
        return v;
    }
    static std::string GetText(uint16_t array, uint16_t index)
    {
        // Room for 64 characters and the terminator. The buffer starts zeroed, so a register that
        // gives nothing reads as an empty string.
        char t[65] = {};
        AppRegisterGet(kSlot, static_cast<uint8_t>(array), index, t, sizeof t);
        return t;
    }
    // Steps until the annunciator shows code (at most steps); the codes seen.
    static std::string StepUntil(CiecApp* app, char code, int steps = 20)
    {
        // A step always comes before the check, so even a code that is already showing costs one
        // step. Callers use back() on the result, which needs steps to be at least 1.
        std::string seen;
        for (int i = 0; i < steps; ++i) {
            app->ServerStep();
            seen += static_cast<char>(app->GetAnnunciator());
            if (seen.back() == code)
                break;
        }
        return seen;
    }
    // Selected, started and running (annunciator 'R').
    CiecApp* Running()
    {
        CiecApp* app = StartApp();
        if (app == nullptr)
            return nullptr;
        // Must name resource 3, the number StartApp configures, before stepping begins: with "1"
        // the start ends at 'M' for missing program files.
        sim.Knob("stored", "3");
        const uint8_t one = 1;
        Set(252, 0, &one, 1);
        const std::string seen = StepUntil(app, 'R');
        // 'A' must have shown on the way to 'R'. These are EXPECT checks because gtest's fatal
        // ones can't be used in a function that returns a value; the app is returned even when
        // they fail.
        EXPECT_NE(seen.find('A'), std::string::npos) << seen;
        EXPECT_EQ(seen.back(), 'R') << seen;
        return app;
    }
};

TEST_F(IecResourceTest, SelectingAPoolEntryCopiesAndRenumbersItsFiles)
{
    CiecApp* app = StartApp();
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(app->PoolCount(), 1);
    EXPECT_EQ(GetText(254, 3), "Tank");
    const uint8_t one = 1;
    EXPECT_EQ(Set(252, 0, &one, 1), 1);
    // The digits 001 become 003 for resource 3: ISP00101 is stored as ISP00301. The 1 in IEC-1 is
    // not the resource number and stays as it is.
    EXPECT_EQ(root.read("/qxData/IEC-1/Tank/ISP00301"), "program");
    EXPECT_EQ(root.read("/qxData/IEC-1/Tank/IDS00301"), kSymbols);
    EXPECT_FALSE(root.exists("/qxData/IEC-1/Tank/ISPf0001"));
    EXPECT_FALSE(root.exists("/qxData/IEC-1/Tank/notes.txt"));
    EXPECT_EQ(root.read("/var/run/IsaGraf/ISPf0001"), "network");
    EXPECT_EQ(root.read("/var/run/IsaGraf/isalnx.fcr"), "support");
    const std::string symbols = GetText(254, 0);
    // Only the tail is compared: 1 + 4 + 1 + 8 = 14 characters for the two backslashes, Tank and
    // IDS00301.
    EXPECT_EQ(symbols.substr(symbols.size() - 14), "\\Tank\\IDS00301") << symbols;
    EXPECT_EQ(GetText(254, 54), "Tank");
    // 5 is the running state, so selecting an entry also asks for it to be started; nothing has
    // been stepped yet.
    EXPECT_EQ(app->DesiredState(), 5);
    EXPECT_EQ(app->PoolState(0), 1);
    EXPECT_EQ(GetU32(255, 65), 0u);
    EXPECT_EQ(GetU32(218, 0), 1u);
    // A second selection changes nothing while one is set.
    EXPECT_EQ(Set(252, 0, &one, 1), 1);
    // The write above still returned 1, so a refused selection can be told only from the status
    // text.
    EXPECT_EQ(app->StatusText(), "Resource cannot be changed or deleted while resource running.");
}

TEST_F(IecResourceTest, TheScanTakesFiftyPlainNamesInOrder)
{
    CiecApp* app = StartApp();
    ASSERT_NE(app, nullptr);
    // Created from r59 down to r00, so creation order can't pass for sorted order.
    for (int i = 0; i < 60; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "r%02d", 59 - i);
        root.write(std::string("/qxData/IsaGraf/") + name + "/ISP00101", "x");
    }
    // Cut to 64 characters it would name another directory.
    root.write("/qxData/IsaGraf/" + std::string(65, 'a') + "/ISP00101", "x");
    app->ScanResourcePool(0);
    ASSERT_EQ(app->PoolCount(), 50);
    // The 65 letters a would sort ahead of r00, so r00 at index 0 shows that the long name was
    // skipped, not cut. Tank is in the pool as well, yet falls outside the fifty: it sorts after
    // the r names despite its capital letter.
    EXPECT_EQ(app->PoolName(0), "r00");
    EXPECT_EQ(app->PoolName(49), "r49");
    for (int i = 0; i < 50; ++i)
        EXPECT_NE(app->PoolName(i).size(), 64u);
    EXPECT_EQ(GetU32(255, 216), 50u);
}

TEST_F(IecResourceTest, TheManifestIsWrittenOnceAndReadsBack)
{
    CiecApp* app = StartApp();
    ASSERT_NE(app, nullptr);
    // The scan in StartApp found Tank as new; WriteConfig then writes its manifest.
    ASSERT_TRUE(app->PoolChanged());
    app->WriteConfig();
    const std::string manifest = "/Flash/AppData/device_boot_ctrl/qxma/App/IsaGraf/IsaGraf/Tank/pkg.qxma";
    ASSERT_TRUE(root.exists(manifest));
    const std::string text = pkgReadTextManifest(manifest, "");
    std::string v;
    EXPECT_EQ(pkgGetKeyValue(text, "Name", &v), 0);
    EXPECT_EQ(v, "Tank");
    EXPECT_EQ(pkgGetKeyValue(text, "Owner", &v), 0);
    EXPECT_EQ(v, "App/IsaGraf");
    EXPECT_EQ(pkgGetKeyValue(text, "DirPath", &v), 0);
    EXPECT_EQ(v, "IsaGraf/Tank");
    // The package format's own reader takes it as one node's manifest.
    const std::string out = root.host("/manifest.txt");
    // The shell needs host paths, while root.read takes paths inside the root. The output is
    // therefore redirected into the root, where the next checks can read it.
    ASSERT_EQ(std::system(("/usr/bin/python3 " QX_PACKAGE_READER " --manifest " + root.host(manifest) + " > " + out)
                              .c_str()),
              0)
        << root.read(manifest);
    EXPECT_NE(root.read("/manifest.txt").find("Name\tTank\n"), std::string::npos) << root.read("/manifest.txt");
    EXPECT_NE(root.read("/manifest.txt").find("UpdateMode\tOverlay\n"), std::string::npos);
    // Marker text in place of the manifest: if the second scan and WriteConfig wrote the file
    // again, the marker would be gone.
    root.write(manifest, "kept");
    app->ScanResourcePool(0);
    app->WriteConfig();
    EXPECT_EQ(root.read(manifest), "kept");
}

TEST_F(IecResourceTest, DeletionsOfPoolEntries)
{
    CiecApp* app = StartApp();
    ASSERT_NE(app, nullptr);
    root.write("/qxData/IsaGraf/Spare/ISP00101", "x");
    // Put there by hand so that deleting Spare has a manifest directory to remove.
    root.write("/Flash/AppData/device_boot_ctrl/qxma/App/IsaGraf/IsaGraf/Spare/pkg.qxma", "m");
    app->ScanResourcePool(0);
    // Spare sorts before Tank, so from here index 0 is Spare and index 1 is Tank.
    ASSERT_EQ(app->PoolName(0), "Spare");
    // The value written to array 252 picks the action, and the index picks the pool entry.
    const uint8_t select = 1, remove = 255;
    ASSERT_EQ(Set(252, 1, &select, 1), 1);  // Tank
    EXPECT_EQ(Set(252, 1, &remove, 1), 1);
    // Tank is the selected entry, so its deletion is refused. The write returned 1 all the same,
    // and the files must still be there.
    EXPECT_EQ(app->StatusText(), "Resource still in use by at least one resource!");
    EXPECT_TRUE(root.exists("/qxData/IsaGraf/Tank/ISP00101"));
    EXPECT_EQ(Set(252, 0, &remove, 1), 1);
    EXPECT_FALSE(root.exists("/qxData/IsaGraf/Spare"));
    EXPECT_FALSE(root.exists("/Flash/AppData/device_boot_ctrl/qxma/App/IsaGraf/IsaGraf/Spare"));
    // The pool holds at most 50 entries, 0 to 49, so 50 is the first index out of range. Here the
    // write itself is refused, unlike the deletion above.
    EXPECT_EQ(Set(252, 50, &select, 1), 0);
    EXPECT_EQ(app->StatusText(), "Invalid resource requested, refresh list?");
}

TEST_F(IecResourceTest, HostileNamesAndSymbolPathsChangeNothingOutside)
{
    // Lies beside IEC-1, so that /qxData/IEC-1 joined with ../victim would lead exactly here.
    root.write("/qxData/victim/keep.txt", "keep");
    const char* kNames[] = {"..", "../victim", "..\\victim", "a/b", "."};
    for (const char* name : kNames) {
        IecConfigBlock b{};
        b.resourceNumber = 1;
        b.annunciatorMode = 2;
        b.poolEntry = 0;
        std::snprintf(b.resourceName, sizeof b.resourceName, "%s", name);
        WriteCfg(Header(13, 3) + BlockBytes(b));
        CiecApp* app = Start(kSlot);
        ASSERT_NE(app, nullptr) << name;
        EXPECT_STREQ(app->Config().resourceName, "") << name;
        // Clearing removes the active copy's directory. Had a name survived loading, ".." would
        // point at /qxData and "." at IEC-1 itself, which is why both the victim file and IEC-1
        // are checked afterwards.
        app->clearActiveResource(true);
        EXPECT_EQ(root.read("/qxData/victim/keep.txt"), "keep") << name;
        EXPECT_TRUE(root.exists("/qxData/IEC-1")) << name;
        // Frees slot 10 for the next name, since each round starts its app in the same slot.
        DeleteApp(kSlot, false, 0);
    }
    CiecApp* app = StartApp();
    ASSERT_NE(app, nullptr);
    const uint8_t one = 1;
    ASSERT_EQ(Set(252, 0, &one, 1), 1);
    // Accepted are symbol files in the active copy and in the pool. Refused are a path elsewhere,
    // one that starts in the right place but climbs out with "..", one in another top directory,
    // and an empty one.
    const struct {
        const char* path;
        bool taken;
    } kPaths[] = {
        {"\\qxData\\IEC-1\\Tank\\IDS00301", true},
        {"\\qxData\\IsaGraf\\Tank\\IDS00101", true},
        {"\\qxData\\victim\\keep.txt", false},
        {"\\qxData\\IEC-1\\Tank\\..\\..\\victim\\keep.txt", false},
        {"\\Flash\\qxCold\\appTable.cfg", false},
        {"", false},
    };
    for (const auto& k : kPaths) {
        char text[65] = {};
        std::snprintf(text, sizeof text, "%s", k.path);
        // An accepted text counts with its whole buffer of 65 bytes, not with its length.
        EXPECT_EQ(Set(254, 0, text, sizeof text), k.taken ? 65 : 0) << k.path;
        if (k.taken)
            EXPECT_EQ(GetText(254, 0), k.path);
        else
            EXPECT_NE(GetText(254, 0), k.path);
    }
}

TEST_F(IecResourceTest, IndirectRegistersAndTheirCount)
{
    CiecApp* app = StartApp();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(SetU32(255, 252, 70000), 0);  // above 65535
    EXPECT_EQ(SetU32(255, 252, 2), 4);
    EXPECT_EQ(GetU32(255, 252), 2u);
    // With a count of 2, indexes 1 and 2 can be written; 0 and 3 lie just outside on either side.
    const struct {
        uint16_t index;
        int written;
    } kCases[] = {{0, 0}, {1, 4}, {2, 4}, {3, 0}};
    for (const auto& k : kCases) {
        // A different value for each index, so a write landing in the wrong entry would show.
        // Refused indexes read back as 0.
        const uint32_t reg = 0x01020300u + k.index;
        EXPECT_EQ(SetU32(253, k.index, reg), k.written) << k.index;
        EXPECT_EQ(GetU32(253, k.index), k.written ? reg : 0u) << k.index;
    }
    // Entry 2 is the table's last element.
    EXPECT_EQ(app->Indirects().back(), 0x01020302u);
}

TEST_F(IecResourceTest, TheResourceRunsAndItsVariablesAreRegisters)
{
    CiecApp* app = Running();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->CurrentState(), 5);
    EXPECT_EQ(app->Stage(), 6);
    EXPECT_EQ(GetU32(255, 215), 5u);
    EXPECT_EQ(GetU32(255, 5), 1u);
    EXPECT_EQ(GetU32(255, 6), 1u);
    EXPECT_EQ(GetU32(255, 205), 1u);

    // Too large for 32 bits, so a value cut to four bytes would not compare equal. The two
    // fractions below are exact in binary and can be compared byte by byte.
    const int64_t big = -1234567890123LL;
    const double rate = 3.25;
    const float level = 1.5f;
    const int32_t count = -7;
    const uint8_t flag = 1;
    // Each type has its own array, and indexes count from 1 within it: BIG is the first LINT, so
    // 7.1. The DINT named 5 is found at 205.1, apart from COUNT at 5.1.
    const struct {
        uint8_t array;
        const void* value;
        uint32_t size;
        const char* name;
    } kValues[] = {
        {7, &big, 8, "BIG"},   {10, &rate, 8, "RATE"}, {9, &level, 4, "LEVEL"},
        {5, &count, 4, "COUNT"}, {0, &flag, 1, "FLAG"}, {205, &count, 4, "5"},
    };
    for (const auto& k : kValues) {
        EXPECT_EQ(Set(k.array, 1, k.value, k.size), static_cast<int>(k.size)) << k.name;
        // Eight bytes are offered even for smaller types, so the returned size must come from the
        // variable and not from the buffer.
        uint8_t back[8] = {};
        EXPECT_EQ(AppRegisterGet(kSlot, k.array, 1, back, sizeof back), static_cast<int>(k.size)) << k.name;
        EXPECT_EQ(std::memcmp(back, k.value, k.size), 0) << k.name;
        EXPECT_EQ(GetText(k.array >= 200 ? k.array + 20 : k.array + 20, 1), k.name);
        EXPECT_EQ(GetText(240, 0).empty(), false);
    }
    // A string of capacity 10 keeps 10 of 20 characters.
    char text[65] = "ABCDEFGHIJKLMNOPQRST";
    // All 65 bytes count as taken even though only 10 characters are kept.
    EXPECT_EQ(Set(11, 1, text, sizeof text), 65);
    EXPECT_EQ(GetText(11, 1), "ABCDEFGHIJ");
    // In the runtime: length 10, nothing past the capacity.
    const IecVariableRecord* tag = app->GetVariableRecord(app->Variables().Map(11)[1]);
    ASSERT_NE(tag, nullptr);
    // Byte 1 holds the length and the text starts at byte 2. With 10 characters the text ends at
    // byte 12, and the remaining 53 bytes make up the 65 that were asked for.
    uint8_t raw[72] = {};
    ASSERT_TRUE(app->Dispatcher()->GetVariable(*tag, raw, 65));
    EXPECT_EQ(raw[1], 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 2), 10), "ABCDEFGHIJ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 12), 53), std::string(53, '\0'));
    // The runtime's NumRegisters sets the indirect count, at most 65535.
    const uint32_t many = 70000;
    // Setting the variable doesn't change the count by itself. It takes effect in the step after
    // the reload below, where 70000 is cut to 65535.
    EXPECT_EQ(Set(6, 1, &many, 4), 4);
    EXPECT_EQ(SetU32(255, 253, 1), 4);  // the symbol file again: the part-number steps anew
    app->ServerStep();
    EXPECT_EQ(GetU32(255, 252), 65535u);
    EXPECT_EQ(app->Indirects().size(), 65535u);
    // Names are read 20 arrays above their values: TAG is 11.1, its name 31.1.
    EXPECT_EQ(GetText(31, 1), "TAG");
    // The count entry and free indexes reach no variable.
    for (uint16_t index : {uint16_t{0}, uint16_t{9}}) {
        EXPECT_EQ(Set(5, index, &count, 4), 0) << index;
        uint32_t v = 0;
        EXPECT_EQ(AppRegisterGet(kSlot, 5, index, &v, 4), 0) << index;
        EXPECT_EQ(GetText(25, index), "") << index;
    }

    // Writes the desired state; 1 is stopped. The write only makes the stop pending, and the
    // following steps carry it out.
    EXPECT_EQ(SetU32(255, 217, 1), 4);
    EXPECT_EQ(app->StatusText(), "Resource Stop Pending");
    StepUntil(app, 'X', 3);
    EXPECT_EQ(app->StatusText(), "Resource Stopped");
    EXPECT_EQ(app->CurrentState(), 1);
    EXPECT_EQ(AppRegisterGet(kSlot, 5, 1, text, 4), 0);  // stopped: nothing read

    // Clearing comes after the stop. It removes the active copy and the selected name but leaves
    // the pool entry, so Tank could be selected again.
    EXPECT_EQ(SetU32(255, 218, 1), 4);
    StepUntil(app, 'C', 3);
    EXPECT_FALSE(root.exists("/qxData/IEC-1/Tank"));
    EXPECT_TRUE(root.exists("/qxData/IsaGraf/Tank/ISP00101"));
    EXPECT_EQ(GetText(254, 54), "");
    EXPECT_EQ(app->DesiredState(), 1);
}

TEST_F(IecResourceTest, RuntimeKnobsShowInTheAnnunciator)
{
    {
        CiecApp* app = StartApp();
        ASSERT_NE(app, nullptr);
        // The runtime has resource 1 stored but the app wants 3, so the start ends at 'M'.
        sim.Knob("stored", "1");
        const uint8_t one = 1;
        ASSERT_EQ(Set(252, 0, &one, 1), 1);
        EXPECT_EQ(StepUntil(app, 'M').back(), 'M');
        EXPECT_EQ(app->StatusText(), "Missing resource program files, cannot start resource.");
        EXPECT_EQ(app->Counter(0), 1u);
        // Running starts its own app in the same slot, so this one has to go first. Running also
        // sets the stored knob back to 3.
        DeleteApp(kSlot, false, 0);
    }
    CiecApp* app = Running();
    ASSERT_NE(app, nullptr);
    // An empty value makes the runtime report no active resource, although the app had it running.
    sim.Knob("active", "");
    EXPECT_EQ(StepUntil(app, 'F', 2).back(), 'F');
    EXPECT_NE(DebugLog().find("could not find active resource, not running?"), std::string::npos);
    sim.Unknob("active");
    sim.Knob("state", "3");
    // An unexpected state is not taken at once: for five steps the app still reports 5, and only
    // the sixth shows 3.
    for (int i = 0; i < 5; ++i) {
        app->ServerStep();
        EXPECT_EQ(app->CurrentState(), 5) << i;
    }
    app->ServerStep();
    EXPECT_EQ(app->CurrentState(), 3);
    // The first letter is left out, so the search matches with either a capital or a small u.
    EXPECT_NE(DebugLog().find("nexpected kernel state with desired state at 5: 3"), std::string::npos);
}

TEST_F(IecResourceTest, AKilledRuntimeRestartsAndTheResourceReconnects)
{
    CiecApp* app = Running();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(SetU32(255, 50, 1), 4);
    // Read before the runtime ends, to compare with the restarted process later.
    const int32_t pid = CiecApp::RuntimePid();
    sim.Knob("exit", "0");
    ASSERT_TRUE(WaitUntil([&] { return HasEnded(pid); }));
    // Taken away before any step runs, so that it doesn't apply to the restarted runtime too.
    sim.Unknob("exit");
    // Reloaded, connected again, running.
    const std::string connected = StepUntil(app, 'A', 20);
    EXPECT_EQ(connected.back(), 'A') << connected;
    const std::string running = StepUntil(app, 'R');
    EXPECT_EQ(running.back(), 'R') << running;
    EXPECT_EQ(app->RestartCount(), 1);
    EXPECT_NE(CiecApp::RuntimePid(), pid);
    EXPECT_EQ(app->CurrentState(), 5);
}

// One register request to the app's router, as the runtime sends it.
struct RouterRequest {
    // 0 reads registers and 1 writes them; the tests send 7 as an unknown one.
    uint32_t op = 0;
    uint8_t type = 3;
    uint16_t n = 0;
    std::vector<uint8_t> data;  // from payload offset 24
    size_t sent = 0;            // bytes sent (0: the whole message)
};

std::vector<uint8_t> Address(uint8_t app, uint8_t array, uint16_t index)
{
    // The index goes low byte first: app 255, array 5, index 300 gives ff 05 2c 01.
    return {app, array, static_cast<uint8_t>(index & 0xff), static_cast<uint8_t>(index >> 8)};
}

// Adds a client that plays the runtime's part towards the app's router. It is created at the first
// Send and kept for later ones, so a test must have the router running before it sends.
class IecRouterTest : public IecResourceTest {
protected:
    // The reply (header and payload), empty when none came.
    std::vector<uint8_t> Send(const RouterRequest& r)
    {
        if (!client_) {
            const std::string endpoint = OSAL_messaging::OSAL_loopbackEndpoint(CiecApp::RouterPort(3));
            client_.reset(OSAL_messaging::OSAL_MessageApi::CreateRequesterWith(endpoint.c_str(), kIecContextName));
            if (!client_)
                return {};
            // A router that doesn't answer then makes Send return empty instead of blocking the
            // test.
            client_->setRecvTimeout(5000);
        }
        // 8 header bytes and a payload of 20504, which is 24 bytes of request fields and 20480 of
        // data.
        OSAL_messaging::OSAL_SimpleMessageContent out(20512), reply(20512);
        uint8_t* m = out.data();
        m[0] = 1;
        m[1] = 23;
        const uint32_t payload = 20504;
        std::memcpy(m + 4, &payload, 4);
        // A mark the router must hand back at the same place in its reply, refused requests
        // included.
        std::memcpy(m + 8, "\x11\x22\x33\x44", 4);
        std::memcpy(m + 8 + 4, &r.op, 4);
        m[8 + 8] = r.type;
        std::memcpy(m + 8 + 10, &r.n, 2);
        // Data past 20480 bytes is cut, but n still goes out as given. That is how a request can
        // claim more entries than its message carries.
        std::memcpy(m + 8 + 24, r.data.data(), std::min<size_t>(r.data.size(), 20480));
        out.setReceivedSize(r.sent ? r.sent : 20512);
        const int n = client_->request(out, reply);
        if (n <= 0)
            return {};
        return std::vector<uint8_t>(reply.data(), reply.data() + n);
    }
    static uint32_t PayloadSize(const std::vector<uint8_t>& reply)
    {
        uint32_t v = 0;
        // The size sits in bytes 4 to 7, so a reply shorter than the header yields 0.
        if (reply.size() >= 8)
            std::memcpy(&v, reply.data() + 4, 4);
        return v;
    }
    std::unique_ptr<OSAL_messaging::OSAL_Requester> client_;
};

TEST_F(IecRouterTest, TheRuntimesRegisterRequestsAreServed)
{
    CiecApp* app = Running();
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return app->Counter(2) > 0; }));  // router started
    // Only the increase is checked later, because the counters may have moved before this test's
    // own requests.
    const uint32_t received = app->Counter(8), sent = app->Counter(10);
    ASSERT_EQ(SetU32(255, 49, 1), 4);  // timing of the requests on
    std::vector<uint8_t> three;
    for (uint16_t i : {uint16_t{254}, uint16_t{216}, uint16_t{65}}) {
        const auto a = Address(255, 255, i);
        three.insert(three.end(), a.begin(), a.end());
    }
    // One address names the app by its slot and the other by 255, which the router takes as the
    // app it belongs to.
    std::vector<uint8_t> texts = Address(kSlot, 254, 54);
    const auto version = Address(255, 254, 1);
    texts.insert(texts.end(), version.begin(), version.end());
    // Into the resource's own variable COUNT (array 5), through the runtime.
    std::vector<uint8_t> write(80, 0);
    const auto target = Address(255, 5, 1);
    std::copy(target.begin(), target.end(), write.begin());
    const int32_t value = -42;
    std::memcpy(write.data() + 8, &value, 4);
    std::vector<uint8_t> many;
    // At 4 bytes each, 5120 addresses fit into 20480 bytes, so 5121 is the smallest count that
    // must be refused.
    for (int i = 0; i < 5121; ++i) {
        const auto a = Address(255, 255, 254);
        many.insert(many.end(), a.begin(), a.end());
    }
    // A served read has 24 bytes of fields plus its values: 24 + 3 * 4 = 36 for integers, 24 + 2 *
    // 65 = 154 for texts. Refused requests get 20. Of texts, 315 need 20475 bytes and fit; 316
    // need 20540 and don't. The shortened message ends after 8 + 24 + 4 bytes, so it carries one
    // address of the three it claims.
    const struct {
        const char* what;
        RouterRequest request;
        uint32_t payload;
    } kCases[] = {
        {"three integers", {0, 3, 3, three, 0}, 36},
        {"two texts", {0, 6, 2, texts, 0}, 154},
        {"a write", {1, 3, 1, write, 0}, 40},
        {"type 9", {0, 9, 3, three, 0}, 40},
        {"more addresses than the message holds", {0, 3, 5121, many, 0}, 20},
        {"more texts than the reply holds", {0, 6, 316, many, 0}, 20},
        {"more entries than the message holds", {1, 11, 257, many, 0}, 20},
        {"addresses past the bytes received", {0, 3, 3, three, 8 + 24 + 4}, 20},
        {"an unknown operation", {7, 3, 3, three, 0}, 20},
    };
    for (const auto& k : kCases) {
        const std::vector<uint8_t> reply = Send(k.request);
        ASSERT_GE(reply.size(), 8u + 20) << k.what;
        EXPECT_EQ(PayloadSize(reply), k.payload) << k.what;
        EXPECT_EQ(reply.size(), 8u + k.payload) << k.what;
        EXPECT_EQ(std::memcmp(reply.data() + 8, "\x11\x22\x33\x44", 4), 0) << k.what;
        if (std::string(k.what) == "three integers") {
            int32_t v[3];
            // Values start at 8 + 24 = 32. They are the resource number 3 from StartApp, the pool
            // count 1, and register 255.65, which is 0 here.
            std::memcpy(v, reply.data() + 32, 12);
            EXPECT_EQ(v[0], 3);
            EXPECT_EQ(v[1], 1);
            EXPECT_EQ(v[2], 0);
        } else if (std::string(k.what) == "two texts") {
            EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 32), "Tank");
            EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 32 + 65), "5.70.36");
        }
    }
    int32_t count = 0;
    // The write went in through the router; reading it by the register call shows both reach the
    // same variable.
    EXPECT_EQ(AppRegisterGet(kSlot, 5, 1, &count, 4), 4);
    EXPECT_EQ(count, value);
    const std::string log = DebugLog();
    size_t reports = 0;
    for (size_t at = log.find("unexpected Register Get for type=9"); at != std::string::npos;
         at = log.find("unexpected Register Get for type=9", at + 1))
        ++reports;
    // One report for each address in the type 9 request, not one for the request.
    EXPECT_EQ(reports, 3u);
    // Each of the nine cases counts as received, whether it was served or refused.
    EXPECT_EQ(app->Counter(8) - received, 9u);
    // Counted once the reply has gone.
    EXPECT_TRUE(WaitUntil([&] { return app->Counter(10) - sent == 9u; })) << app->Counter(10) - sent;
    // 34.0: the read requests' average (ns); 34.36 the registers of the
    // reads answered (3 integers, 2 texts, 3 of type 9), 34.3 the reads left
    // unserved.
    float average = 0, total = 0, failures = 0;
    ASSERT_EQ(AppRegisterGet(kSlot, 34, 0, &average, 4), 4);
    ASSERT_EQ(AppRegisterGet(kSlot, 34, 36, &total, 4), 4);
    ASSERT_EQ(AppRegisterGet(kSlot, 34, 3, &failures, 4), 4);
    EXPECT_GT(average, 0.0f);
    EXPECT_EQ(total, 8.0f);
    // The three are the reads with too many addresses, too many texts and a shortened message. The
    // oversized write and the unknown operation were refused too, but are not reads.
    EXPECT_EQ(failures, 3.0f);
}

TEST_F(IecRouterTest, TheSimulatedRuntimesRequestsAreAnswered)
{
    CiecApp* app = Running();
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return app->Counter(2) > 0; }));
    // One request a line, in order: the third reads back what the second wrote. The raw lines give
    // only operation, type and count; 6000 addresses would need 24000 bytes, more than the 20480
    // available.
    sim.Knob("router",
             "3 read 3 255.255.254 255.255.216 255.255.65\n"
             "3 write 3 255.5.1=-42\n"
             "3 read 3 255.5.1\n"
             "3 read 9 255.255.254 255.255.216\n"
             "3 raw 0 3 6000\n"
             "3 raw 1 11 257\n");
    // The log grows as replies arrive, so comparing before all six lines are there would see only
    // part of it.
    ASSERT_TRUE(WaitUntil([&] {
        std::ifstream in(root.host("/dev/iec/router.log"));
        int lines = 0;
        for (std::string l; std::getline(in, l);)
            ++lines;
        return lines >= 6;
    }));
    // Each line is the payload size and the value bytes in hex, lowest byte first: d6ffffff is
    // -42, and its size is 24 + 4 = 28.
    EXPECT_EQ(root.read("/dev/iec/router.log"),
              "36 030000000100000000000000\n"
              "40 00000000000000000000000000000000\n"
              "28 d6ffffff\n"
              "40 00000000000000000000000000000000\n"
              "20 \n"
              "20 \n");
}

// The serverBody thread runs the steps; the registers are written from the
// test's thread meanwhile.
TEST_F(IecResourceTest, TheServerBodyThreadFollowsTheRegisters)
{
    // Has to come before StartApp, because the app gets its thread when it starts.
    CiecApp::SetRunThreads(true);
    sim.Knob("stored", "3");
    CiecApp* app = StartApp();
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(app->ServerBody().HasThread());
    // Selecting needs the scanned pool, and the wait makes sure the thread has settled at the
    // stopped state before the test asks for anything.
    ASSERT_TRUE(WaitUntil([&] { return app->PoolCount() == 1 && app->DesiredState() == 1; }));
    const uint8_t one = 1;
    ASSERT_EQ(Set(252, 0, &one, 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return app->CurrentState() == 5 && app->GetAnnunciator() == 'R'; }))
        << app->StatusText();
    EXPECT_EQ(SetU32(255, 217, 1), 4);
    // State and text are awaited together, since the thread may be seen between setting one and
    // the other.
    ASSERT_TRUE(WaitUntil([&] { return app->CurrentState() == 1 && app->StatusText() == "Resource Stopped"; }))
        << app->StatusText();
    // The stop kept the selection, so writing 5 is enough to start the same resource again.
    EXPECT_EQ(SetU32(255, 217, 5), 4);
    ASSERT_TRUE(WaitUntil([&] { return app->CurrentState() == 5; })) << app->StatusText();
    DeleteApp(kSlot, false, 0);
    // With its app deleted, the runtime process must be gone as well.
    EXPECT_EQ(CiecApp::RuntimePid(), 0);
}

TEST_F(IecResourceTest, ReadAveragesShowOnceTimingIsOn)
{
    CiecApp* app = Running();
    ASSERT_NE(app, nullptr);
    // Starts at 1 so that the 0 below must have come from the register.
    float avg = 1;
    ASSERT_EQ(AppRegisterGet(kSlot, 34, 0, &avg, 4), 4);
    EXPECT_EQ(avg, 0.0f);
    EXPECT_EQ(SetU32(255, 49, 1), 4);
    EXPECT_EQ(GetU32(255, 49), 1u);
    app->Timing(1).Start();
    // One register in 5000 ns gives an average of 5000 and a total of 1, so the expected figures
    // don't depend on real timing.
    app->Timing(1).EndCountAfter(1, 5000);
    ASSERT_EQ(AppRegisterGet(kSlot, 34, 0, &avg, 4), 4);
    EXPECT_EQ(avg, 5000.0f);
    ASSERT_EQ(AppRegisterGet(kSlot, 34, 36, &avg, 4), 4);
    EXPECT_EQ(avg, 1.0f);
}

}  // namespace
}  // namespace qx::test
