// The Modbus/TCP server of the real program against libmodbus as the host:
// a map a host writes, rewrites or deletes through the own protocol's file
// transfer, and an app the host deletes and makes again, are what the very
// next Modbus request is answered from. A reference to a deleted app never
// reads it.
#include <errno.h>
#include <modbus.h>

#include "DeviceProcess.h"
#include "support/Loopback.h"

namespace {

using namespace qx::proctest;
using qx::test::PortReservation;
using qx::test::QxHostClient;

constexpr uint8_t kHold = 4;    // Holding Registers
constexpr uint8_t kModbus = 5;  // Modbus/TCP server
constexpr uint16_t kValues = 40;
constexpr const char* kLateMap = "\\Comm-5\\Modbus\\late.MRM";

std::string Le16(uint16_t v)
{
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// docs/modbus.md, map files: kind 3, version 1, one reference per value,
// unsigned 16-bit, the first address, count values of holding array 2
// from index first, references kept in memory.
std::string U16Map(uint16_t address, uint16_t count, uint16_t first)
{
    std::string m = {3, 1, 0, 0, 0};
    m += Le16(address);
    m += Le16(count);
    m += '\1';
    for (uint16_t i = 0; i < count; ++i)
        m += std::string{static_cast<char>(kHold), 2} + Le16(static_cast<uint16_t>(first + i));
    return m;
}

uint16_t ValueAt(uint16_t i, uint16_t generation)
{
    return static_cast<uint16_t>(1000 * generation + 7 * i + 1);
}

class ModbusMapProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(qxPort.port(), 0);
        ASSERT_NE(mbPort.port(), 0);
        WriteTableAfterFixedApps(root, {{10, "Dir = \\Holding"}, {3, "Dir = \\Comm-5"}});
        WriteTcpCommApp(root, qxPort.port());
        WriteServerCommApp(root, "/qxData/Comm-5", mbPort.port(), 12);
        root.write("/qxData/Comm-5/Modbus/first.MRM", U16Map(0, 10, 0));
        device = std::make_unique<DeviceProcess>(root);
        ASSERT_TRUE(device->ok());
        host = ConnectHost(qxPort.port(), StartLimit());
        ASSERT_NE(host, nullptr) << device->Log();
        ASSERT_TRUE(SetValues(1));
        ctx = modbus_new_tcp("127.0.0.1", mbPort.port());
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return Connected() && Read(0, 10) == Expected(0, 10, 1); }, StartLimit()))
            << device->Log();
    }
    void TearDown() override
    {
        if (ctx != nullptr) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
        host.reset();
        if (device) {
            device->Signal(SIGTERM);
            EXPECT_TRUE(ExitedWith(device->Exit(), 0)) << device->Log();
        }
    }
    bool Connected()
    {
        if (connected)
            return true;
        connected = modbus_connect(ctx) == 0;
        return connected;
    }
    // Holding array 2 of kValues values of a generation.
    bool SetValues(uint16_t generation)
    {
        std::string values;
        for (uint16_t i = 0; i < kValues; ++i)
            values += Le16(ValueAt(i, generation));
        return host->WriteRegisters(kHold, 255, 2, 1, Le16(kValues)) == 0 &&
               host->WriteRegisters(kHold, 2, 0, kValues, values) == 0;
    }
    // FC3 of count registers from address; the values, or the exception
    // code as the only element (-1 for no answer).
    std::vector<int> Read(uint16_t address, uint16_t count)
    {
        std::vector<uint16_t> v(count);
        const int n = modbus_read_registers(ctx, address, count, v.data());
        if (n < 0)
            return {errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 20 ? errno - MODBUS_ENOBASE : -1};
        return std::vector<int>(v.begin(), v.begin() + n);
    }
    static std::vector<int> Expected(uint16_t first, uint16_t count, uint16_t generation)
    {
        std::vector<int> v;
        for (uint16_t i = 0; i < count; ++i)
            v.push_back(ValueAt(static_cast<uint16_t>(first + i), generation));
        return v;
    }
    int WriteFile(const std::string& path, const std::string& bytes)
    {
        return host->XSingleWrite({QxHostClient::FileWriteRecord(12, 5, path, 0, bytes)}).result;
    }
    int DeleteFile(const std::string& path)
    {
        return host->XPacketRead({QxHostClient::FileRecord(14, path)}).result;
    }

    qx::test::TempRoot root;
    PortReservation qxPort, mbPort;
    std::unique_ptr<DeviceProcess> device;
    std::unique_ptr<QxHostClient> host;
    modbus_t* ctx = nullptr;
    bool connected = false;
};

TEST_F(ModbusMapProcessTest, AMapAHostWritesRewritesOrDeletesIsServedByTheNextRequest)
{
    const std::vector<int> illegalAddress = {EMBXILADD - MODBUS_ENOBASE};
    EXPECT_EQ(Read(100, 5), illegalAddress);
    // Each rewrite maps the addresses onto other registers; the request
    // right after the acknowledged write reads those.
    for (uint16_t k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(WriteFile(kLateMap, U16Map(100, 5, k)), 0);
        EXPECT_EQ(Read(100, 5), Expected(k, 5, 1));
        EXPECT_EQ(Read(0, 10), Expected(0, 10, 1));
    }
    // A longer map in its place.
    ASSERT_EQ(WriteFile(kLateMap, U16Map(100, 30, 10)), 0);
    EXPECT_EQ(Read(100, 30), Expected(10, 30, 1));
    ASSERT_EQ(DeleteFile(kLateMap), 0);
    EXPECT_EQ(Read(100, 5), illegalAddress);
    EXPECT_EQ(Read(0, 10), Expected(0, 10, 1));
    // A map put in by another process is served within a second or so.
    root.write("/qxData/Comm-5/Modbus/outside.MRM", U16Map(200, 3, 7));
    EXPECT_TRUE(WaitUntil([&] { return Read(200, 3) == Expected(7, 3, 1); }, 10s));
}

TEST_F(ModbusMapProcessTest, ADeletedAppIsNeverReadAndTheAppMadeAgainIsServedByTheNextRequest)
{
    // Slot 4 is index 5 of the System app's table arrays.
    ASSERT_EQ(host->WriteRegisters(0, 3, kHold + 1, 1, std::string(1, '\xFF')), 0);
    const std::vector<int> zeros(10, 0);
    ASSERT_TRUE(WaitUntil([&] { return Read(0, 10) == zeros; }, 20s)) << device->Log();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Read(0, 10), zeros);
    // The same app type again in the slot, with values of its own.
    ASSERT_EQ(host->WriteRegisters(0, 3, kHold + 1, 1, std::string(1, '\x0A')), 0);
    ASSERT_TRUE(WaitUntil([&] { return SetValues(2); }, 20s)) << device->Log();
    EXPECT_EQ(Read(0, 10), Expected(0, 10, 2));
    // Values written by the host are read by the next request.
    for (uint16_t g = 3; g < 8; ++g) {
        ASSERT_TRUE(SetValues(g));
        EXPECT_EQ(Read(0, 10), Expected(0, 10, g));
    }
}

}  // namespace
