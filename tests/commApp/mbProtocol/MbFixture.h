// Modbus tests: the communication table with a holding app in slot 4 whose
// arrays hold the device values, and the communication app in slot 5 that
// runs the Modbus protocol under test (its folder "\Comm-5\Modbus").
//
// Holding arrays of slot 4 (10 elements each): 0 Float, 1 Int16, 2 Uint16,
// 3 Int32, 4 Uint32, 5 Byte, 6 String, 10 Float64.
#pragma once

#include <modbus/modbus.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "commApp/CommFixture.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "commApp/Protocol/mbProtocol/MrmFile.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbsProtocol.h"

namespace qx::test {

constexpr uint8_t kHold = 4;
constexpr uint8_t kMb = 5;
constexpr uint8_t kFloats = 0;
constexpr uint8_t kInt16s = 1;
constexpr uint8_t kUint16s = 2;
constexpr uint8_t kInt32s = 3;
constexpr uint8_t kUint32s = 4;
constexpr uint8_t kBytes = 5;
constexpr uint8_t kStrings = 6;
constexpr uint8_t kDoubles = 10;

inline Register Reg(uint8_t app, uint8_t array, uint16_t index)
{
    return Register{app, array, index};
}

inline MrmHeader MapHeader(uint8_t type, uint16_t start, uint16_t count, uint8_t autoIncrement = 0,
                           uint8_t inMemory = 1)
{
    MrmHeader h{};
    h.kind = kMrmKind;
    h.version = 1;
    h.autoIncrement = autoIncrement;
    h.dataType = type;
    h.start = start;
    h.count = count;
    h.tableInMemory = inMemory;
    return h;
}

// References app.array.first .. first + n - 1.
inline std::vector<Register> Refs(uint8_t app, uint8_t array, uint16_t first, uint16_t n)
{
    std::vector<Register> r;
    for (uint16_t i = 0; i < n; ++i)
        r.push_back(Reg(app, array, static_cast<uint16_t>(first + i)));
    return r;
}

inline std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int v : b)
        s.push_back(static_cast<char>(v));
    return s;
}

inline std::string Hex(const std::string& s)
{
    std::string out;
    char h[4];
    for (unsigned char c : s) {
        std::snprintf(h, sizeof h, "%02X", c);
        out += h;
    }
    return out;
}

// A float as two Modbus registers, high word first (libmodbus 3.1.6 packs
// floats with the bytes of each word exchanged, so the tests pack their own).
inline void FloatWords(float v, uint16_t* out)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    out[0] = static_cast<uint16_t>(bits >> 16);
    out[1] = static_cast<uint16_t>(bits);
}

class MbTest : public CommTest {
protected:
    // The table, the holding arrays shaped and the Modbus app without a
    // protocol yet.
    void StartApps(const std::vector<Row>& more = {})
    {
        std::vector<Row> rows = {{10, ""}, {3, "Dir = \\Comm-5"}};
        rows.insert(rows.end(), more.begin(), more.end());
        StartCommTable(rows);
        ASSERT_NE(Comm(kMb), nullptr);
        for (uint8_t a : {kUint16s, kUint32s, kStrings, kDoubles})
            ASSERT_GT(HostSetU16(kHold, 255, a, 10), 0);
        for (uint8_t a : {kFloats, kInt16s, kInt32s, kBytes})
            ASSERT_EQ(HostU16(kHold, 255, a), 10);
    }
    // Writes a map file of the Modbus app's folder through the program's
    // own writer.
    static void WriteMap(const char* name, const MrmHeader& h, const std::vector<Register>& refs)
    {
        const std::string path = std::string("\\Comm-5\\Modbus\\") + name;
        ASSERT_TRUE(WriteMrmFile(path.c_str(), h, refs.data(), static_cast<uint32_t>(refs.size())));
    }
    // Port name first (so no default port is taken), then the protocol.
    static void SelectProtocol(uint8_t code, const std::string& portName, uint16_t timeoutMs = 5000)
    {
        ASSERT_GT(HostSetU16(kMb, 1, 3, timeoutMs), 0);
        ASSERT_EQ(HostSetText(kMb, 3, 3, portName.c_str()), 65);
        ASSERT_EQ(HostSetU8(kMb, 0, 6, code), 1);
    }
    static long long HostU32(uint8_t app, uint8_t array, uint16_t index)
    {
        uint32_t v = 0;
        return AppRegisterGet(app, array, index, &v, 4, RegOrigin::Host) == 4 ? v : -1;
    }
    // The slave or server of the Modbus app (null for other protocols).
    static CmbsProtocol* Slave() { return dynamic_cast<CmbsProtocol*>(Comm(kMb)->GetProtocol().get()); }
    // Until the slave's port is open and configured and it awaits frames.
    static bool WaitServing(uint32_t ms = 5000)
    {
        return WaitFor([] { return Slave() != nullptr && Slave()->IsServing(); }, ms);
    }
    static void SetFloat(uint8_t array, uint16_t i, float v) { ASSERT_GT(SetRegFloat(kHold, array, i, &v), 0); }
    static float Float(uint8_t array, uint16_t i) { return GetRegFloat(kHold, array, i); }
    static void SetU32(uint8_t array, uint16_t i, uint32_t v) { ASSERT_GT(SetRegU32(kHold, array, i, &v), 0); }
    static void SetU16(uint8_t array, uint16_t i, uint16_t v) { ASSERT_GT(SetRegU16(kHold, array, i, &v), 0); }
    static void SetDouble(uint8_t array, uint16_t i, double v) { ASSERT_GT(SetRegDouble(kHold, array, i, &v), 0); }
};

// Status registers of the host's and the client's request blocks: 4.3.n.
constexpr uint8_t kStatus = kInt32s;

// A request block of the host or the client (slave 1), run every cycle
// unless another trigger is given.
inline MrbHeader Block(uint8_t fn, uint16_t fileStart, uint16_t count, uint8_t type, uint16_t statusIndex,
                       uint8_t trigger = MrbEveryCycle)
{
    MrbHeader h{};
    h.kind = kMrbKind;
    h.version = kMrbVersion;
    h.trigger = trigger;
    h.status = Reg(kHold, kStatus, statusIndex);
    h.slave = 1;
    h.function = fn;
    h.start = fileStart;
    h.count = count;
    h.dataType = type;
    return h;
}

// Modbus host and client tests: the status registers 4.3.0-9 start at
// kUnset, so a block that never ran shows.
class MbHostTest : public MbTest {
protected:
    static constexpr int32_t kUnset = 99;

    void StartApps(const std::vector<Row>& more = {})
    {
        MbTest::StartApps(more);
        for (uint16_t i = 0; i < 10; ++i)
            ASSERT_GT(SetRegI32(kHold, kStatus, i, &kUnset), 0);
    }
    // Writes a block file of the Modbus app's folder through the program's
    // own writer.
    static void WriteBlock(const char* name, const MrbHeader& h, const std::vector<Register>& refs)
    {
        const std::string path = std::string("\\Comm-5\\Modbus\\") + name;
        ASSERT_TRUE(WriteMrbFile(path.c_str(), h, refs.data(), static_cast<uint32_t>(refs.size())));
    }
    static int32_t Status(uint16_t i) { return GetRegI32(kHold, kStatus, i); }
};

// A libmodbus RTU slave answering on the master end of a pty (the device
// has the slave end), noting every request it reads.
class RtuSlave {
public:
    RtuSlave(int fd, int slave, int registers = 300) : mapping(modbus_mapping_new(100, 100, registers, 300))
    {
        ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
        modbus_set_socket(ctx, fd);
        modbus_set_slave(ctx, slave);
        modbus_set_indication_timeout(ctx, 0, 100000);
        thread = std::thread([this] { Loop(); });
    }
    ~RtuSlave()
    {
        stop.store(true);
        thread.join();
        modbus_mapping_free(mapping);
        modbus_free(ctx);
    }
    RtuSlave(const RtuSlave&) = delete;
    RtuSlave& operator=(const RtuSlave&) = delete;

    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> g(lock);
        return requests;
    }
    size_t Count(uint8_t function)
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const auto& r : requests)
            n += r.size() > 1 && static_cast<uint8_t>(r[1]) == function;
        return n;
    }

    std::mutex lock;  // guards mapping and requests
    modbus_mapping_t* mapping;

private:
    void Loop()
    {
        uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop.load()) {
            const int rc = modbus_receive(ctx, q);
            if (rc <= 0)
                continue;
            std::lock_guard<std::mutex> g(lock);
            requests.emplace_back(reinterpret_cast<char*>(q), rc);
            modbus_reply(ctx, q, rc, mapping);
        }
    }

    modbus_t* ctx;
    std::atomic<bool> stop{false};
    std::vector<std::string> requests;
    std::thread thread;
};

// libmodbus over a pseudo-terminal master (the device has the slave end).
struct RtuPeer {
    explicit RtuPeer(int fd, int slave = 1)
    {
        ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
        if (ctx != nullptr) {
            modbus_set_socket(ctx, fd);
            modbus_set_slave(ctx, slave);
            modbus_set_response_timeout(ctx, 2, 0);
        }
    }
    ~RtuPeer()
    {
        if (ctx != nullptr)
            modbus_free(ctx);  // the descriptor belongs to the pty pair
    }
    RtuPeer(const RtuPeer&) = delete;
    RtuPeer& operator=(const RtuPeer&) = delete;
    modbus_t* ctx = nullptr;
};

// libmodbus Modbus/TCP master on 127.0.0.1.
struct TcpPeer {
    explicit TcpPeer(uint16_t port, int unit = 1)
    {
        ctx = modbus_new_tcp("127.0.0.1", port);
        if (ctx != nullptr) {
            modbus_set_response_timeout(ctx, 3, 0);
            modbus_set_slave(ctx, unit);
            connected = modbus_connect(ctx) == 0;
        }
    }
    ~TcpPeer()
    {
        if (ctx != nullptr) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
    }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;
    modbus_t* ctx = nullptr;
    bool connected = false;
};

}  // namespace qx::test
