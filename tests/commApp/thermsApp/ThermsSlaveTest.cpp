// The gas-analyser slave: analyses written to array 100 become stream
// records by their stream number, the map file it writes into an empty
// map folder, and its register bounds.
#include <cstring>

#include "commApp/thermsApp/ThermsFixture.h"

namespace {

using namespace qx::test;

// Feeds the slave app analyses through typed register access instead of a line and checks where
// they end up. A whole analysis is put into array 100 value by value, with the time last. From
// there it may reach one of arrays 251 to 254, a counter in array 102 and a stream file.
// Restarting the app on the same root shows what is kept on disk, including the map file.
class ThermsSlaveTest : public ThermsTest {
protected:
    void StartSlave() { Start(kThermsType, {{kThermsSlaveType, ""}}); }
    // The master's write: 44 values in order, the time last.
    static void WriteAnalysis(float stream, float c1)
    {
        for (uint16_t i = 0; i < kThermsElements; ++i) {
            // Every index gets its own filler in tenths, so a shifted value shows; none of them
            // equals 0.36, the NEOC5 marker.
            float v = static_cast<float>(i) / 10.0f;
            if (i == kElC1) v = c1;
            if (i == kElNeoC5) v = 0.36f;
            if (i == kElStream) v = stream;
            if (i == kElTime) v = 1.7e9f;
            ASSERT_EQ(Put<float>(kSlave, 100, i, v), 4) << i;
        }
    }
    std::string StreamFile(int s) const { return HostPath(kSlave, "/Stream" + std::to_string(s)); }
};

TEST_F(ThermsSlaveTest, OnlyAWholeStreamNumberOneToFourTakesTheAnalysis)
{
    StartSlave();
    ASSERT_NE(Slave(), nullptr);
    // Stream 3 is index 2 where counting starts at zero: counter 102.2 and file Stream2, but array
    // 253 (250 + 3).
    WriteAnalysis(3.0f, 91.0f);
    EXPECT_EQ(Get<uint32_t>(kSlave, 102, 2), 1u);
    EXPECT_FLOAT_EQ(Get<float>(kSlave, 253, kElC1), 91.0f);
    EXPECT_FLOAT_EQ(Get<float>(kSlave, 253, 25), 0.36f);  // NEOC5
    EXPECT_EQ(Size(kSlave, 251, 26), 0);
    // Zeroed first, so a missing file leaves 0 and fails the comparisons below.
    alignas(4) ThermsStreamRecord r{};
    std::ifstream(StreamFile(2), std::ios::binary).read(reinterpret_cast<char*>(&r), sizeof r);
    EXPECT_FLOAT_EQ(r.value[kElC1], 91.0f);
    EXPECT_FLOAT_EQ(r.value[25], 0.36f);

    const float others[] = {0.0f, 7.0f, 2.5f, -1.0f, NAN, INFINITY, 1e30f};
    for (float s : others) {
        // C1 is 50 here and 91 in the accepted analysis, so a wrongly taken one would show in
        // array 253.
        WriteAnalysis(s, 50.0f);
        EXPECT_FLOAT_EQ(Get<float>(kSlave, 100, kElC1), 50.0f) << s;  // the values stay in array 100
        for (uint16_t k = 0; k < 4; ++k)
            EXPECT_EQ(Get<uint32_t>(kSlave, 102, k), k == 2 ? 1u : 0u) << s;
        for (uint8_t a = 251; a <= 254; ++a)
            EXPECT_FLOAT_EQ(Get<float>(kSlave, a, kElC1), a == 253 ? 91.0f : 0.0f) << s;
    }
    // 1.7e9 is a multiple of 128, the step of a float at that size, so the seconds come through
    // exact.
    EXPECT_EQ(HostText(kSlave, 101, 0), "11/14/23 22:13:20");  // 1.7e9 s
    for (float t : {1e30f, -5.0f, NAN}) {
        ASSERT_EQ(Put<float>(kSlave, 100, kElTime, t), 4);
        EXPECT_EQ(HostText(kSlave, 101, 0), "01/01/70 00:00:00") << t;  // a time no u32 holds
    }
    EXPECT_EQ(Size(kSlave, 100, 44), 0);
    EXPECT_EQ(Size(kSlave, 102, 4), 0);
    EXPECT_EQ(Put<float>(kSlave, 253, 0, 1.0f), 0);  // read only
}

TEST_F(ThermsSlaveTest, TheMapGoesOnlyIntoAnEmptyMapFolder)
{
    StartSlave();
    const std::string map = HostPath(kSlave, "/Modbus/TSLV2001.MRM");
    const std::string bytes = root.read(map.substr(root.path().size()));
    // A 10-byte head and 44 entries of 4 bytes: 10 + 4 * 44 = 186.
    ASSERT_EQ(bytes.size(), 186u);
    const uint8_t head[10] = {3, 0, 2, 0, 2, 0xD1, 0x07, 44, 0, 1};
    EXPECT_EQ(std::memcmp(bytes.data(), head, 10), 0);
    EXPECT_EQ(static_cast<uint8_t>(bytes[10]), kSlave);
    EXPECT_EQ(static_cast<uint8_t>(bytes[11]), 100);
    EXPECT_EQ(static_cast<uint8_t>(bytes[10 + 4 * 43 + 2]), 43);
    // A folder with a map of its own keeps it alone.
    std::remove(map.c_str());
    // The app's own map is removed first, so if it were written again the check after the restart
    // would find it.
    root.write(HostPath(kSlave, "/Modbus/MINE.MRM").substr(root.path().size()), "x");
    Restart();
    EXPECT_NE(access(map.c_str(), F_OK), 0);
}

TEST_F(ThermsSlaveTest, SettingsAndStreamsSurviveARestart)
{
    StartSlave();
    WriteAnalysis(1.0f, 88.0f);
    ASSERT_GT(HostSetText(kSlave, 3, 3, "COM2:"), 0);
    // Saved explicitly, so the restart has the new port text to load.
    SaveNow(kSlave);
    Restart();
    ASSERT_NE(Slave(), nullptr);
    EXPECT_FLOAT_EQ(Get<float>(kSlave, 251, kElC1), 88.0f);
    EXPECT_FLOAT_EQ(Get<float>(kSlave, 100, kElC1), 88.0f);
    EXPECT_EQ(HostText(kSlave, 3, 3), "COM2:");
    EXPECT_EQ(HostU8(kSlave, 0, 6), ProtocolModbusSlaveAscii);
}

}  // namespace
