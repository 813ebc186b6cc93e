// The local I/O module app on the simulated bus: discovery and the state
// table, "KMIO.cfg", the module directory and bus status registers,
// fail-safe supervision, the bus enable and the faults its Part leaves
// open (unsaved module files, modules deleted under a caller, long event
// lists, a time-out wider than a module takes).
#include <thread>

#include "KmioFixture.h"

namespace qx::kmiotest {
namespace {

TEST_F(KmioTest, AFreshRootBringsTheModulesOnlineAndWritesVersionFive)
{
    for (uint8_t a : {0x52, 0x70, 0xC0})
        bus.Plug(a);
    StartApp();
    EXPECT_EQ(Cycle(), "KMIO A:Online-Disc-AO.1,AI.0,VC.0\n");
    app->WriteConfig();
    const std::string cfg = ConfigFile();
    ASSERT_EQ(cfg.size(), 187u);
    EXPECT_EQ(cfg.substr(0, 3), std::string("\x01\x05\x00", 3));
    const uint8_t addresses[3] = {0x52, 0x70, 0xC0};
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Get<uint8_t>(240, i), 2);
        EXPECT_EQ(Get<uint8_t>(253, i), addresses[i]);
    }
    EXPECT_EQ(Get<uint8_t>(240, 3), 0);
    // 0: all; 1-7: VC, AO, AI, D1, D2, TI, CI.
    const uint8_t present[8] = {3, 1, 1, 1, 0, 0, 0, 0};
    for (uint16_t i = 0; i < 8; ++i)
        EXPECT_EQ(Get<uint8_t>(255, i), present[i]) << i;
    EXPECT_EQ(Get<uint32_t>(244, 22), 3u);
    EXPECT_EQ(Get<uint8_t>(246, 0), 1);
    EXPECT_EQ(Get<uint8_t>(245, 0), 1);
    // Counters of group AO (3): 7 empty, 0 detected, 1 online, 0 missing.
    for (uint16_t k = 0; k < 4; ++k)
        EXPECT_EQ(Get<uint8_t>(255, 32 + 16 * 3 + k), k == 0 ? 7 : k == 2 ? 1 : 0);
}

// Every kind answers at its own identification register; a thermocouple
// slot holds an RTD module when the part number says so.
TEST_F(KmioTest, EveryKindIsIdentifiedAtItsRegister)
{
    struct Row {
        uint8_t address;
        uint32_t part;
        uint32_t expected;
    };
    const Row rows[] = {{0x20, 0, 6417336}, {0x42, 0, 6417336}, {0x50, 0, 6417312}, {0x70, 0, 6417305},
                        {0x80, 0, 6417350}, {0x82, 6417367, 6417367}, {0xA0, 0, 6417329}, {0xC0, 0, 6417343}};
    for (const Row& r : rows)
        bus.Plug(r.address, r.part);
    bus.Plug(0x30);  // a group without modules
    StartApp();
    Cycle();
    EXPECT_EQ(Get<uint8_t>(255, 0), 8);
    EXPECT_EQ(Get<uint8_t>(240, 0x30), 0);
    for (const Row& r : rows) {
        EXPECT_EQ(Get<uint8_t>(240, r.address), 2) << std::hex << int(r.address);
        EXPECT_EQ(Get<uint32_t>(252, r.address), r.expected) << std::hex << int(r.address);
        char id[65] = {};
        ASSERT_EQ(AppRegisterGet(kIoSlot, 254, r.address, id, sizeof id), 14);
        EXPECT_EQ(std::strtoul(id, nullptr, 10), r.part ? r.part : qx::test::KmioPartNumberOf(r.address));
    }
    // The output pass starts each module: 0x30 into its control register.
    app->RunOutputPass();
    EXPECT_NE(bus.Writes(0x70).find("45: 30"), std::string::npos);
    EXPECT_NE(bus.Writes(0x20).find("52: 30"), std::string::npos);
    EXPECT_NE(bus.Writes(0x80).find("272: 30"), std::string::npos);
    EXPECT_EQ(Get<int32_t>(21, 0x70), 0);
    EXPECT_EQ(Get<int32_t>(21, 0x72), -1);
    // Modules stopped: 0x10 at the next output pass.
    ASSERT_EQ(Set<uint8_t>(255, 19, 0), 1);
    app->RunOutputPass();
    EXPECT_NE(bus.Writes(0x70).find("45: 10"), std::string::npos);
    // The bus speed by kind: digital at least 3, analog outputs always 3.
    ASSERT_EQ(Set<uint8_t>(255, 21, 2), 1);
    EXPECT_EQ(Get<uint8_t>(255, 21), 2);
    EXPECT_EQ(root.read(bus.File(0x20, "param545")), "3\n");
    EXPECT_EQ(root.read(bus.File(0x50, "param545")), "3\n");
    EXPECT_EQ(root.read(bus.File(0x70, "param545")), "2\n");
}

TEST_F(KmioTest, PluggingPullingAndReplugWalkTheStateTable)
{
    RegisterKmioModuleClass(KmioKind::AnalogIn, MakeRecording);
    ResetLog();
    StartApp();
    EXPECT_EQ(Cycle(), "");
    bus.Plug(0x70);
    EXPECT_EQ(Cycle(), "KMIO A:Detected-AI.0\n");
    EXPECT_EQ(Get<uint8_t>(240, 0x70), 1);
    EXPECT_EQ(Set<uint8_t>(240, 0x70, 2), 1);
    EXPECT_EQ(qx::test::DrainSystemLog(), "KMIO A:Online-User-AI.0\n");
    EXPECT_EQ(app->Config().committed[KmioSlotOf(0x70)], 2);
    bus.Pull(0x70);
    EXPECT_EQ(Cycle(), "KMIO A:Missing-AI.0\n");
    EXPECT_EQ(Get<uint8_t>(240, 0x70), 3);
    // Back with the saved configuration (reload 1), then with defaults (0).
    g_log.calls.clear();
    bus.Plug(0x70);
    EXPECT_EQ(Cycle(), "KMIO A:Replaced-AI.0\n");
    EXPECT_EQ(g_log.calls, std::vector<std::string>{"load"});
    EXPECT_EQ(Set<uint8_t>(255, 36 + 16 * 5, 0), 1);
    bus.Pull(0x70);
    Cycle();
    g_log.calls.clear();
    bus.Plug(0x70);
    EXPECT_EQ(Cycle(), "KMIO A:Replaced-AI.0\n");
    EXPECT_EQ(g_log.calls, std::vector<std::string>{"defaults"});
    // Missing and taken out of service by the user; a detected module
    // pulled out is deleted by discovery.
    bus.Pull(0x70);
    Cycle();
    EXPECT_EQ(Set<uint8_t>(240, 0x70, 0), 1);
    EXPECT_EQ(qx::test::DrainSystemLog(), "KMIO A:Deleted-User-AI.0\n");
    EXPECT_EQ(Get<uint8_t>(240, 0x70), 0);
    bus.Plug(0x72);
    EXPECT_EQ(Cycle(), "KMIO A:Detected-AI.1\n");
    bus.Pull(0x72);
    EXPECT_EQ(Cycle(), "KMIO A:Deleted-Disc-AI.1\n");
    // Removed modules are saved, then deleted, by the configuration write.
    EXPECT_EQ(g_log.deleted.load(), 0);
    app->WriteConfig();
    EXPECT_EQ(g_log.deleted.load(), 2);
    EXPECT_EQ(g_log.saves.load(), 2);
    // 244.20-26: Detected, Missing, Online-Disc, Deleted-Disc, Online-User, Deleted-User, Replaced.
    const uint32_t counts[7] = {2, 3, 0, 1, 1, 1, 2};
    for (uint16_t e = 0; e < 7; ++e)
        EXPECT_EQ(Get<uint32_t>(244, 20 + e), counts[e]) << e;
}

TEST_F(KmioTest, CommittedStatesDecideTheFirstScan)
{
    KmioConfig c = DefaultConfig();
    c.useCommitted = 1;
    c.committed[KmioSlotOf(0x70)] = 2;
    c.committed[KmioSlotOf(0x72)] = 2;
    root.write("/qxData/IOS/KMIO.cfg", ConfigBytes(c));
    bus.Plug(0x72);
    bus.Plug(0x74);
    StartApp();
    EXPECT_EQ(Cycle(), "KMIO A:Detected-AI.2\nKMIO A:Missing-AI.0\nKMIO A:Online-Disc-AI.1\n");
    EXPECT_EQ(Get<uint8_t>(240, 0x70), 3);
}

TEST_F(KmioTest, FailSafeEntersOnceAndRestoresOnlyWhenAllowed)
{
    bus.Plug(0x52);
    StartApp();
    Cycle();
    ASSERT_EQ(Set<uint32_t>(244, 104, 1), 4);
    EXPECT_EQ(qx::test::DrainSystemLog(), "Fail Safe Output Set to Local Control\n");
    ASSERT_EQ(Set<uint32_t>(244, 100, 1), 4);  // heartbeat
    EXPECT_EQ(Cycle(2), "");
    EXPECT_EQ(Get<uint32_t>(244, 105), 1u);
    EXPECT_EQ(Cycle(2), "Upstream communication lost; DOs and AOs are set to fail safe states.\n");
    EXPECT_EQ(bus.LedErrors(), "5\n");
    EXPECT_EQ(Get<uint32_t>(244, 108), 1u);
    EXPECT_EQ(Get<uint32_t>(244, 107), 1u);
    // A heartbeat alone does not restore; 244.103 does.
    ASSERT_EQ(Set<uint32_t>(244, 100, 1), 4);
    EXPECT_EQ(Cycle(), "");
    EXPECT_TRUE(app->OutputsInFailSafe());
    ASSERT_EQ(Set<uint32_t>(244, 103, 1), 4);
    EXPECT_EQ(Cycle(), "Upstream communication restored; DOs and AOs back to normal operation.\n");
    EXPECT_EQ(bus.LedErrors(), "");
    EXPECT_EQ(Get<uint32_t>(244, 108), 0u);
    // With automatic restore the heartbeat is enough.
    ASSERT_EQ(Set<uint32_t>(244, 102, 1), 4);
    Cycle(4);
    EXPECT_TRUE(app->OutputsInFailSafe());
    ASSERT_EQ(Set<uint32_t>(244, 100, 1), 4);
    EXPECT_EQ(Cycle(), "Upstream communication restored; DOs and AOs back to normal operation.\n");
    EXPECT_EQ(Get<uint32_t>(244, 107), 2u);
    ASSERT_EQ(Set<uint32_t>(244, 101, 100), 4);
    EXPECT_EQ(Get<uint32_t>(244, 101), 65u);
    EXPECT_EQ(app->Config().failSafeTimeoutMs, 65000u);
    // Mode 0: the device error goes, the LED shows supervision off.
    ASSERT_EQ(Set<uint32_t>(244, 104, 0), 4);
    Cycle();
    EXPECT_EQ(Get<uint32_t>(244, 108), 2u);
}

TEST_F(KmioTest, DisablingTheBusSavesPendingModuleFilesBeforeDroppingTheModules)
{
    RegisterKmioModuleClass(KmioKind::AnalogIn, MakeRecording);
    ResetLog();
    bus.Plug(0x70);
    bus.Plug(0x72);
    StartApp();
    Cycle();
    // A calibration just committed (its group marked) and a removed module.
    const float v = 1.0f;
    ASSERT_EQ(AppRegisterSet(kIoSlot, 0x71, 0, &v, 4), 4);
    bus.Pull(0x72);
    Cycle();
    ASSERT_EQ(Set<uint8_t>(240, 0x72, 0), 1);
    qx::test::DrainSystemLog();
    ASSERT_EQ(Set<uint8_t>(245, 0, 0), 1);
    Cycle();
    EXPECT_EQ(g_log.deleted.load(), 2);
    EXPECT_EQ(g_log.saves.load(), 2);  // the module of the marked group, the removed one
    EXPECT_EQ(Get<uint8_t>(255, 0), 0);
    EXPECT_EQ(Get<uint32_t>(244, 22), 0u);
    // Enabled again: the first-scan rules once more.
    ASSERT_EQ(Set<uint8_t>(245, 0, 1), 1);
    EXPECT_EQ(Cycle(), "KMIO A:Online-Disc-AI.0\n");
}

TEST_F(KmioTest, ModulesOwingFilesAreSavedWhenTheAppGoes)
{
    RegisterKmioModuleClass(KmioKind::AnalogIn, MakeRecording);
    ResetLog();
    bus.Plug(0x70);
    StartApp();
    Cycle();
    const float v = 1.0f;
    ASSERT_EQ(AppRegisterSet(kIoSlot, 0x71, 0, &v, 4), 4);
    StopApp();
    EXPECT_EQ(g_log.saves.load(), 1);
    EXPECT_EQ(g_log.deleted.load(), 1);
}

TEST_F(KmioTest, ManyModulesOfOneEventAreLoggedInLinesAndAllCounted)
{
    std::vector<uint8_t> plugged;
    for (uint8_t g : {0, 2, 3, 5})
        for (uint8_t k = 0; k < 8; ++k)
            plugged.push_back(static_cast<uint8_t>(32 + 16 * g + 2 * k));
    for (uint8_t a : plugged)
        bus.Plug(a);
    StartApp();
    const std::string log = Cycle();
    EXPECT_EQ(log,
              "KMIO A:Online-Disc-(1/3):D2.0,D2.1,D2.2,D2.3,D2.4,D2.5,D2.6,D2.7,D1.0,D1.1,D1.2\n"
              "KMIO A:Online-Disc-(2/3):D1.3,D1.4,D1.5,D1.6,D1.7,AO.0,AO.1,AO.2,AO.3,AO.4,AO.5\n"
              "KMIO A:Online-Disc-(3/3):AO.6,AO.7,AI.0,AI.1,AI.2,AI.3,AI.4,AI.5,AI.6,AI.7\n");
    EXPECT_EQ(Get<uint32_t>(244, 22), 32u);
    EXPECT_EQ(Get<uint8_t>(255, 0), 32);
}

TEST_F(KmioTest, ConfigFileVersionsAreReadAndRewrittenAsFive)
{
    struct Row {
        uint16_t version;
        size_t bytes;
        bool valid;
    };
    const Row rows[] = {{1, 66, true}, {1, 65, false}, {2, 69, true},  {3, 92, true},   {3, 91, false},
                        {4, 69, true}, {4, 68, false}, {5, 184, true}, {5, 183, false}, {0, 184, true},
                        {9, 100, true}};
    StartApp();
    for (const Row& r : rows) {
        KmioConfig c = DefaultConfig();
        c.busSpeed = 7;  // inside even the 66 bytes of version 1
        root.write("/qxData/IOS/KMIO.cfg", ConfigBytes(c, r.version, r.bytes));
        EXPECT_EQ(app->ReadConfig(), r.valid) << r.version << "/" << r.bytes;
        EXPECT_EQ(app->Config().busSpeed, r.valid ? 7 : 3) << r.version << "/" << r.bytes;
        if (!r.valid)
            continue;
        app->WriteConfig();
        const std::string cfg = ConfigFile();
        ASSERT_EQ(cfg.size(), 187u);
        EXPECT_EQ(cfg[1], 5);
        EXPECT_EQ(cfg[3 + 65], 7);
    }
    root.write("/qxData/IOS/KMIO.cfg", "\x02");
    EXPECT_FALSE(app->ReadConfig());
}

// A time-out of the file wider than a module's 16 bits is clamped to the
// 65 s a host may set, never cut.
TEST_F(KmioTest, AWideFailSafeTimeOutIsClampedNotCut)
{
    KmioConfig c = DefaultConfig();
    c.failSafeTimeoutMs = 100000;
    root.write("/qxData/IOS/KMIO.cfg", ConfigBytes(c));
    RegisterKmioModuleClass(KmioKind::AnalogIn, MakeRecording);
    ResetLog();
    bus.Plug(0x70);
    StartApp();
    Cycle();
    EXPECT_EQ(Get<uint32_t>(244, 101), 65u);
    EXPECT_EQ(g_log.failSafeMs.load(), 65000u);
}

TEST_F(KmioTest, CalibrationRequestsReachOnlyAnOnlineAnalogInput)
{
    RegisterKmioModuleClass(KmioKind::AnalogIn, MakeRecording);
    ResetLog();
    bus.Plug(0x70);
    StartApp();
    Cycle();
    g_log.calls.clear();
    uint8_t block[65] = {};
    EXPECT_EQ(AppRegisterSet(kIoSlot, 250, 8, block, 64), 64);
    EXPECT_EQ(AppRegisterSet(kIoSlot, 250, 72, block, 64), 0);
    EXPECT_EQ(AppRegisterSet(kIoSlot, 250, 16, block, 64), 0);
    EXPECT_EQ(g_log.calls, std::vector<std::string>{"cal 8"});
    EXPECT_EQ(AppRegisterGetType(kIoSlot, 250), RegTypeSTRUCT);
    EXPECT_EQ(AppRegisterGetSize(kIoSlot, 250), 64);
}

// A module class that lets go of its locks (a broadcast) while the module
// is taken off the bus and out of service: it is deleted only once the
// call has left it.
class WaitingModule : public RecordingModule {
public:
    using RecordingModule::RecordingModule;
    ~WaitingModule() override { order.push_back("deleted"); }
    int ModuleRegisterSet(bool, uint16_t, const void*, const RegAccess&) override
    {
        m_app.WithoutLocks(KmioGroupOf(Address()), [] {
            inside.store(true);
            while (!go.load())
                std::this_thread::yield();
        });
        order.push_back("left");
        return 4;
    }
    static inline std::atomic<bool> inside{false};
    static inline std::atomic<bool> go{false};
    static inline std::vector<std::string> order;
};

TEST_F(KmioTest, AModuleIsDeletedOnlyOnceNoThreadIsInsideIt)
{
    RegisterKmioModuleClass(KmioKind::AnalogIn,
                            [](CkmioApp& a, uint8_t) -> CKmioPort* { return new WaitingModule(a); });
    WaitingModule::order.clear();
    bus.Plug(0x70);
    StartApp();
    Cycle();
    std::thread caller([] {
        const float v = 2.0f;
        AppRegisterSet(kIoSlot, 0x71, 0, &v, 4);
    });
    while (!WaitingModule::inside.load())
        std::this_thread::yield();
    bus.Pull(0x70);
    Cycle();
    ASSERT_EQ(Set<uint8_t>(240, 0x70, 0), 1);
    std::thread writer([this] { app->WriteConfig(); });
    WaitingModule::go.store(true);
    writer.join();
    caller.join();
    EXPECT_EQ(WaitingModule::order, (std::vector<std::string>{"left", "deleted"}));
}

TEST_F(KmioTest, AnAppMadeForBusBServesBusB)
{
    root.write("/qxData/IOS/KMIO.cfg", ConfigBytes(DefaultConfig(2)));
    qx::test::KmioBus busB(root, 2);
    busB.Plug(0x70);
    bus.Plug(0x52);
    StartApp();
    EXPECT_EQ(Cycle(), "KMIO B:Online-Disc-AI.0\n");
    EXPECT_EQ(Get<uint8_t>(246, 0), 2);
    EXPECT_EQ(Get<uint8_t>(245, 1), 1);
    EXPECT_EQ(app->CalibrationDir(), "\\Calibration\\IOS_CAL\\KMIO-B");
    EXPECT_TRUE(root.exists("/qxData/Calibration/IOS_CAL/KMIO-B"));
    EXPECT_EQ(Get<uint8_t>(240, 0x52), 0);
}

}  // namespace
}  // namespace qx::kmiotest
