// The values a Modbus host app polls over the simulated CIM channel "CIM1:"
// reach a host that reads them over TCP with the device's own protocol; a
// write of the host app goes out in chunks of at most 31 bytes.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "commApp/mbProtocol/MbFixture.h"
#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "iosApp/IosAppLibrary.h"
#include "iosApp/kmioApp/IkmioPort.h"
#include "support/KmioBus.h"
#include "support/PtyPair.h"

namespace qx::test {
namespace {

constexpr uint8_t kCim1 = 0xA2;
constexpr uint8_t kModbusSlot = kSerialSlot;  // "\Comm-5"

int SetU8(uint8_t app, uint8_t array, uint16_t index, uint8_t v)
{
    return AppRegisterSet(app, array, index, &v, 1, RegOrigin::Host);
}

class CimHostTcpTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        RegisterIosAppLibrary();
        SetKmioLineWaitMs(10);
        bus.Plug(kCim1);
    }
    void TearDown() override
    {
        QxDeviceTest::TearDown();
        SetKmioLineWaitMs(0);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = QxDeviceTest::TableRows();
        rows[kMeterSlot] = {1, ""};  // the I/O app that owns the CIM channels
        return rows;
    }
    KmioBus bus{root};
    PtyPair line;
};

TEST_F(CimHostTcpTest, ValuesPolledOnTheCimChannelAreReadByAHostOverTcp)
{
    ASSERT_TRUE(line.ok());
    root.write(bus.File(kCim1, "tty"), line.slavePath() + "\n");
    RtuPeer peer(line.masterFd());
    ASSERT_NE(peer.ctx, nullptr);
    modbus_mapping_t* map = modbus_mapping_new(10, 10, 300, 10);
    FloatWords(2.5f, map->tab_registers + 100);
    std::atomic<bool> stop{false};
    modbus_set_indication_timeout(peer.ctx, 0, 100000);
    // The frame comes in 31-byte module chunks: a loaded machine may space them.
    modbus_set_byte_timeout(peer.ctx, 2, 0);
    std::thread slave([&] {
        uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop.load()) {
            const int rc = modbus_receive(peer.ctx, q);
            if (rc > 0)
                modbus_reply(peer.ctx, q, rc, map);
        }
    });
    const MrbHeader h = Block(3, 99, 2, MrbFloat, 0);
    const std::vector<Register> refs = Refs(kHoldSlot, 0, 7, 2);
    ASSERT_TRUE(WriteMrbFile("\\Comm-5\\Modbus\\a-read.MRB", h, refs.data(), static_cast<uint32_t>(refs.size())));
    ASSERT_EQ(SetU8(kModbusSlot, 0, 22, PortTypeCim), 1);
    uint16_t timeout = 1000;
    ASSERT_GT(AppRegisterSet(kModbusSlot, 1, 3, &timeout, 2, RegOrigin::Host), 0);
    ASSERT_EQ(SetText(kModbusSlot, 3, 3, "CIM1:"), 65);
    ASSERT_EQ(SetU8(kModbusSlot, 0, 6, ProtocolModbusHostRtu), 1);
    ASSERT_EQ(SetU8(kModbusSlot, 0, 12, kMbFormatMB16), 1);
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    const bool polled = WaitFor([&] { return c->ReadRegisters(kHoldSlot, 0, 7, 1) == F32(2.5f); }, 20000);
    stop.store(true);
    slave.join();
    modbus_mapping_free(map);
    EXPECT_TRUE(polled) << bus.Writes(kCim1).substr(0, 2000);
}

// The data bytes of each transmit chunk in the module's write record: a
// chunk is written from 192 - n (buffer A) or 224 - n (B) up to its count.
std::vector<int> Chunks(const std::string& writes)
{
    std::vector<int> chunks;
    size_t at = 0;
    while (at < writes.size()) {
        size_t end = writes.find('\n', at);
        if (end == std::string::npos)
            end = writes.size();
        // "<date> <time> <register>: <bytes>"
        const std::string line = writes.substr(at, end - at);
        at = end + 1;
        const size_t space = line.find(' ', line.find(' ') + 1);
        const size_t colon = line.find(':', space == std::string::npos ? line.size() : space);
        if (space == std::string::npos || colon == std::string::npos)
            continue;
        const int reg = std::atoi(line.c_str() + space + 1);
        const int bytes = static_cast<int>((line.size() - colon - 1) / 3);
        if (bytes > 1 && (reg + bytes - 1 == 192 || reg + bytes - 1 == 224))
            chunks.push_back(bytes - 1);
    }
    return chunks;
}

TEST_F(CimHostTcpTest, AWriteOf101BytesGoesOutAsThreeChunksOf31AndOneOf8)
{
    ASSERT_TRUE(line.ok());
    root.write(bus.File(kCim1, "tty"), line.slavePath() + "\n");
    RtuPeer peer(line.masterFd());
    ASSERT_NE(peer.ctx, nullptr);
    modbus_mapping_t* map = modbus_mapping_new(10, 10, 300, 10);
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    modbus_set_indication_timeout(peer.ctx, 0, 100000);
    // The frame comes in 31-byte module chunks: a loaded machine may space them.
    modbus_set_byte_timeout(peer.ctx, 2, 0);
    std::thread slave([&] {
        uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop.load()) {
            const int rc = modbus_receive(peer.ctx, q);
            if (rc <= 0)
                continue;
            if (rc == 101 && q[1] == 16)
                writes.fetch_add(1);
            modbus_reply(peer.ctx, q, rc, map);
        }
    });
    // A Modbus RTU write frame is 9 + 2n bytes: 46 registers make 101, the
    // nearest to 100 (31, 31, 31 and the rest).
    const MrbHeader h = Block(16, 0, 46, MrbU16, 0);
    const std::vector<Register> refs = Refs(kHoldSlot, 0, 0, 46);
    ASSERT_TRUE(WriteMrbFile("\\Comm-5\\Modbus\\b-write.MRB", h, refs.data(), static_cast<uint32_t>(refs.size())));
    ASSERT_EQ(SetU8(kModbusSlot, 0, 22, PortTypeCim), 1);
    uint16_t timeout = 1000;
    ASSERT_GT(AppRegisterSet(kModbusSlot, 1, 3, &timeout, 2, RegOrigin::Host), 0);
    ASSERT_EQ(SetText(kModbusSlot, 3, 3, "CIM1:"), 65);
    ASSERT_EQ(SetU8(kModbusSlot, 0, 6, ProtocolModbusHostRtu), 1);
    const bool written = WaitFor([&] { return writes.load() > 0; }, 20000);
    stop.store(true);
    slave.join();
    modbus_mapping_free(map);
    ASSERT_TRUE(written) << bus.Writes(kCim1).substr(0, 2000);
    // The write record of a chunk may follow its bytes on the line.
    const std::vector<int> frame{31, 31, 31, 8};
    std::vector<int> chunks;
    WaitFor([&] {
        chunks = Chunks(bus.Writes(kCim1));
        return std::search(chunks.begin(), chunks.end(), frame.begin(), frame.end()) != chunks.end();
    }, 5000);
    EXPECT_NE(std::search(chunks.begin(), chunks.end(), frame.begin(), frame.end()), chunks.end())
        << ::testing::PrintToString(chunks);
    for (int n : chunks)
        EXPECT_LE(n, 31);
}

}  // namespace
}  // namespace qx::test
