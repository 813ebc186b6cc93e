// The device program as a process on a test root, for the stop and kill
// tests: started with stdout and stderr to /dev/null, its servers on
// 127.0.0.1 (or on every interface of a test's own network namespace),
// stopped by a signal and reaped. Also what those tests lay on
// a root before the start (an app table with an orifice run, the TCP
// communication app on a port of the test's) and the byte checks of the
// record files, written from docs/meter-runs.md and docs/app-table.md.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/DeviceCommand.h"
#include "support/QxHostClient.h"
#include "support/Spawn.h"
#include "support/TempRoot.h"

extern char** environ;

namespace qx::proctest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr const char* kDebugLog = "/mmcData/Logs/Quorralix.log";
// The app slot and directory of the orifice run the tests lay out.
inline constexpr uint8_t kRunSlot = 4;
inline constexpr const char* kRunDir = "/qxData/AGA3-1";

// Little-endian fields of file bytes.
inline uint16_t Le16(const std::string& b, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
inline std::string Bytes16(uint16_t v)
{
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
inline std::string Bytes32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}
inline std::string BytesF32(float f)
{
    uint32_t v = 0;
    std::memcpy(&v, &f, 4);
    return Bytes32(v);
}
// A register value as a host reads it, -1.0 when there is none.
inline float AsF32(const std::optional<std::string>& bytes)
{
    float f = -1.0f;
    if (bytes && bytes->size() == 4)
        std::memcpy(&f, bytes->data(), 4);
    return f;
}
// A 65-byte text register value.
inline std::string Text65(const std::string& t)
{
    std::string s = t;
    s.resize(65, '\0');
    return s;
}

// A process of the program on a root; killed and reaped when still running
// at the end.
class DeviceProcess {
public:
    // listenAddress: the one address its servers listen on; empty: every
    // interface (only in a network namespace of the test's own).
    explicit DeviceProcess(const qx::test::TempRoot& root, const std::string& listenAddress = "127.0.0.1")
        : root_(root), logStart_(root.read(kDebugLog).size())
    {
        std::vector<std::string> words = qx::test::DeviceCommand();
        words.push_back("--root");
        words.push_back(root.path());
        // The environment of the test, the servers kept to their address
        // and the debug log to its file only.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "QX_LISTEN_ADDRESS=", 18) != 0 && std::strncmp(*e, "QX_DBG_STDERR=", 14) != 0)
                env.emplace_back(*e);
        if (!listenAddress.empty())
            env.emplace_back("QX_LISTEN_ADDRESS=" + listenAddress);
        env.emplace_back("QX_DBG_STDERR=0");
        pid_ = qx::test::SpawnQuiet(words.front(), words, &env);
        started_ = Clock::now();
        EXPECT_NE(pid_, -1) << words.front();
    }
    ~DeviceProcess()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    void Signal(int sig) const
    {
        if (pid_ > 0 && !reaped_)
            kill(pid_, sig);
    }
    // True once every thread of the program is stopped: a SIGSTOP takes
    // effect on each thread on its own, after kill() has returned.
    bool AllThreadsStopped() const
    {
        std::error_code ec;
        bool any = false;
        for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
            std::ifstream in(t.path() / "stat");
            const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() ||
                (stat[close + 2] != 'T' && stat[close + 2] != 't'))
                return false;
            any = true;
        }
        return any;
    }
    // Waits for the end; the wait status, or -1 on time-out.
    int Exit(std::chrono::milliseconds limit = 60s)
    {
        if (pid_ <= 0)
            return -1;
        const auto until = Clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return status;
            }
            if (r < 0 || Clock::now() >= until)
                return -1;
            std::this_thread::sleep_for(5ms);
        }
    }
    // This run's part of the debug log.
    std::string Log() const
    {
        const std::string all = root_.read(kDebugLog);
        return all.size() > logStart_ ? all.substr(logStart_) : std::string();
    }

private:
    const qx::test::TempRoot& root_;
    size_t logStart_ = 0;
    pid_t pid_ = -1;
    bool reaped_ = false;
    Clock::time_point started_;
};

// Asks f every 50 ms until it answers true (true) or the limit passed
// (false, after a last try).
template <typename F>
bool WaitUntil(F f, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (f())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

inline bool ExitedWith(int status, int code)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// The host of the write level of the tables these tests lay out: the
// station "QUORRALIX " and the level-2 code "9517".
inline qx::test::QxHostOptions WriteLevelHost(int timeoutMs = 3000)
{
    qx::test::QxHostOptions o;
    o.station = "QUORRALIX ";
    o.code = "9517";
    o.timeoutMs = timeoutMs;
    return o;
}

// A host of the own protocol on 127.0.0.1:port, once a poll is answered at
// the write level ('T': the protocol serves); tried again until the limit
// (by default 20 s, 120 s under emulation). Null when it never is.
inline std::unique_ptr<qx::test::QxHostClient> ConnectHost(uint16_t port,
                                                          const qx::test::QxHostOptions& o = WriteLevelHost(),
                                                          std::chrono::milliseconds limit = 0ms)
{
    if (limit == 0ms)
        limit = qx::test::Emulated() ? 120s : 20s;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (auto c = qx::test::QxHostClient::ConnectTcp(port, o); c && c->ok() && c->Poll() == 'T')
            return c;
        std::this_thread::sleep_for(20ms);
    }
    return nullptr;
}

// The same at the write level, with a limit of its own.
inline std::unique_ptr<qx::test::QxHostClient> ConnectHost(uint16_t port, std::chrono::milliseconds limit)
{
    return ConnectHost(port, WriteLevelHost(), limit);
}

// ---- What a root holds before the start ------------------------------------------------

// One slot of \appTable.cfg: the app type and its "Dir = ..." row.
struct AppTableRow {
    uint8_t type;
    const char* row;
};

// \appTable.cfg of at least 16 slots (docs/app-table.md): the given rows
// from slot 0 on, the other slots empty (255).
inline void WriteAppTable(const qx::test::TempRoot& root, const std::vector<AppTableRow>& rows)
{
    std::string table;
    for (size_t slot = 0; slot < std::max<size_t>(16, rows.size()); ++slot) {
        std::string rec(66, '\0');
        rec[0] = static_cast<char>(0xFF);
        if (slot < rows.size()) {
            rec[0] = static_cast<char>(rows[slot].type);
            std::memcpy(&rec[1], rows[slot].row, std::strlen(rows[slot].row));
        }
        table += rec;
    }
    root.write("/qxData/appTable.cfg", table);
}
inline void WriteAppTable(const qx::test::TempRoot& root, std::initializer_list<AppTableRow> rows)
{
    WriteAppTable(root, std::vector<AppTableRow>(rows));
}

// The four fixed apps (the System app, three communication apps) in slots
// 0-3, then the given rows from slot 4 on.
inline void WriteTableAfterFixedApps(const qx::test::TempRoot& root, std::initializer_list<AppTableRow> rows)
{
    std::vector<AppTableRow> all{{0, "Dir =\\"}, {3, "Dir = \\Comm-1"}, {3, "Dir =  \\Comm-2"}, {3, "Dir = \\Comm-3"}};
    all.insert(all.end(), rows.begin(), rows.end());
    WriteAppTable(root, all);
}

// The four fixed apps and an orifice run (type 4) in slot 4.
inline void WriteOrificeTable(const qx::test::TempRoot& root)
{
    WriteTableAfterFixedApps(root, {{4, "Dir = \\AGA3-1"}});
}

// The four fixed apps, the orifice run in slot 4 and a Holding Registers
// app (type 10) in slot 5, whose float 5.0.0 the run's DP input can name.
inline constexpr uint8_t kHoldSlot = 5;
inline void WriteOrificeHoldingTable(const qx::test::TempRoot& root)
{
    WriteTableAfterFixedApps(root, {{4, "Dir = \\AGA3-1"}, {10, "Dir = \\Hold-1"}});
}

// Comm.cfg of a communication app (docs/comm-apps.md) in its directory:
// the port name, port type and protocol code given.
inline void WriteCommApp(const qx::test::TempRoot& root, const std::string& dir, const std::string& name,
                         uint8_t portType, uint8_t protocol)
{
    std::string rec(160, '\0');
    std::memcpy(&rec[65], name.data(), name.size());
    rec[130] = 4;
    rec[131] = 9;
    rec[135] = static_cast<char>(portType);
    rec[136] = static_cast<char>(protocol);
    // 9600 baud, 8 data bits, no parity, 1 stop bit; time-out 1000 ms.
    const char line[7] = {3, 8, 0, 1, 0, 0, 0};
    std::memcpy(&rec[137], line, sizeof line);
    rec.replace(144, 4, Bytes32(1000));
    rec[151] = '!';  // option character
    rec[156] = 7;    // thread priority
    root.write(dir + "/Comm.cfg", std::string(1, '\x03') + Bytes16(5) + rec);
}

// The given protocol on a TCP server port (type 2) of the given number, in
// dir (as "/qxData/Comm-1").
inline void WriteServerCommApp(const qx::test::TempRoot& root, const std::string& dir, uint16_t port,
                               uint8_t protocol)
{
    WriteCommApp(root, dir, std::to_string(port), 2, protocol);
}

// \Comm-1\Comm.cfg: the own protocol over TCP (code 10).
inline void WriteTcpCommApp(const qx::test::TempRoot& root, uint16_t port)
{
    WriteServerCommApp(root, "/qxData/Comm-1", port, 10);
}

// ---- A host on the device's TCP port ----------------------------------------------------

// How long a start may take until the device answers: under the armhf
// emulator a start takes several seconds.
inline std::chrono::seconds StartLimit()
{
    return qx::test::Emulated() ? 120s : 20s;
}

// One register's value as T (nothing when it is not read whole).
template <typename T>
std::optional<T> ReadValue(qx::test::QxHostClient& host, uint8_t app, uint8_t array, uint16_t index)
{
    const auto got = host.ReadRegisters(app, array, index, 1);
    if (!got || got->size() < sizeof(T))
        return std::nullopt;
    T v;
    std::memcpy(&v, got->data(), sizeof v);
    return v;
}
template <typename T>
int WriteValue(qx::test::QxHostClient& host, uint8_t app, uint8_t array, uint16_t index, T v)
{
    std::string bytes(sizeof v, '\0');
    std::memcpy(bytes.data(), &v, sizeof v);
    return host.WriteRegisters(app, array, index, 1, bytes);
}

// The orifice run of WriteOrificeHoldingTable flowing: its DP input (4.1)
// on holding float 5.0.0 at dp (inches of water), whose values the holding
// app keeps (5.254.0 := 1).
inline void StartHoldingFlow(qx::test::QxHostClient& host, float dp = 50.0f)
{
    ASSERT_EQ(WriteValue<uint8_t>(host, kHoldSlot, 254, 0, 1), 0);
    ASSERT_EQ(WriteValue<float>(host, kHoldSlot, 0, 0, dp), 0);
    const std::string ref{static_cast<char>(kHoldSlot), 0, 0, 0};
    ASSERT_EQ(host.WriteRegisters(kRunSlot, 4, 1, 1, ref), 0);
}

// ---- Record files ---------------------------------------------------------------------

// The check byte of a record: CRC-16/ARC (initial value 0) over the
// covered bytes taken from the last to the first, plus their byte sum,
// stored as -(CRC low + CRC high + sum) mod 256.
inline uint8_t CheckByte(const std::string& rec, size_t covered)
{
    uint16_t crc = 0;
    uint32_t sum = 0;
    for (size_t i = covered; i-- > 0;) {
        const uint8_t b = static_cast<uint8_t>(rec[i]);
        sum += b;
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return static_cast<uint8_t>(0u - ((crc & 0xFF) + (crc >> 8) + sum));
}

// The event log of the run (.ELR, 18-byte records, capacity 200).
inline constexpr size_t kEventSize = 18;
inline constexpr size_t kEventCapacity = 200;

struct EventSlot {
    bool empty = true;
    uint16_t sequence = 0;
    uint16_t code = 0;
    std::string bytes;
};

// The slots of an event log file, each checked as a whole record: all zero,
// or its check byte right and its sequence one of its own slot. Failures
// are reported to the running test.
inline std::vector<EventSlot> ReadEventSlots(const std::string& file)
{
    std::vector<EventSlot> slots;
    EXPECT_EQ(file.size(), kEventSize * kEventCapacity) << "the event log keeps its size";
    for (size_t s = 0; s * kEventSize + kEventSize <= file.size(); ++s) {
        EventSlot e;
        e.bytes = file.substr(s * kEventSize, kEventSize);
        e.empty = e.bytes.find_first_not_of('\0') == std::string::npos;
        if (!e.empty) {
            e.sequence = Le16(e.bytes, 5);
            e.code = Le16(e.bytes, 7);
            EXPECT_EQ(static_cast<uint8_t>(e.bytes[17]), CheckByte(e.bytes, 17)) << "event slot " << s;
            EXPECT_EQ(e.sequence % kEventCapacity, s) << "event slot " << s;
        }
        slots.push_back(e);
    }
    return slots;
}

}  // namespace qx::proctest
