// Vb-Frame tests: the communication table with a holding app in slot 4 and
// a communication app in slot 5 that runs the Vb-Frame client. Slot 5 is a
// VbTestApp: it hands the protocol the requests a test gives it (PollCycle)
// once, counts OnRequestResult, and has two registers hosts never see as
// values: 5.200.x typed Pointer and 5.201.x typed REGISTER.
//
// The peer is a hand-made unit on 127.0.0.1 (FakeUnit): per connection it
// reads what the client sends and answers what the test scripted.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commApp/CommFixture.h"
#include "commApp/Protocol/qxProtocol/QxFrames.h"
#include "commApp/Protocol/vbhProtocol/VbFrames.h"
#include "commApp/Protocol/vbhProtocol/vbhProtocol.h"
#include "commApp/Protocol/vbhProtocol/vbnProtocol/vbnProtocol.h"
#include "qxCommon/ByteHelpers.h"
#include "support/Loopback.h"

namespace qx::test {

constexpr uint8_t kVbHold = 4;
constexpr uint8_t kVbApp = 5;
constexpr uint8_t kPointerArray = 200;
constexpr uint8_t kRegisterArray = 201;

inline std::string Raw(const void* p, size_t n)
{
    return std::string(static_cast<const char*>(p), n);
}
inline std::string F32s(std::initializer_list<float> v)
{
    std::string s;
    for (float f : v)
        s += Raw(&f, 4);
    return s;
}

class VbTestApp : public CcommApp {
public:
    using CcommApp::CcommApp;

    // The requests of the next pass.
    void Give(std::vector<VbRequestRecord> list)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_next = std::move(list);
        m_pending = true;
        m_served = false;
    }
    // Waits until a given list has been run through (a later pass began).
    bool WaitServed(uint32_t ms)
    {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_served; });
    }
    int PollCycle(uint32_t, void** list, uint32_t* type) override
    {
        std::unique_lock<std::mutex> g(m_lock);
        if (!m_pending) {
            if (!m_current.empty() || m_handedOut) {
                m_current.clear();
                m_handedOut = false;
                m_served = true;
                m_cv.notify_all();
            }
            // Nothing to do: a short nap instead of a busy pass.
            m_cv.wait_for(g, std::chrono::milliseconds(10));
            *list = &m_current;
            *type = protoRequestVbFrame;
            return 1;
        }
        m_pending = false;
        m_current = m_next;
        m_handedOut = true;
        *list = &m_current;
        *type = protoRequestVbFrame;
        return static_cast<int>(m_current.size());
    }
    void OnRequestResult(const void* request, uint32_t result) override
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            results.push_back(result);
        }
        CcommApp::OnRequestResult(request, result);
    }
    std::vector<uint32_t> Results()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return results;
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        if (array == kPointerArray)
            return RegTypePointer;
        if (array == kRegisterArray)
            return RegTypeREGISTER;
        return CcommApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        return array == kPointerArray || array == kRegisterArray ? 4 : CcommApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if ((array == kPointerArray || array == kRegisterArray) && index < 4)
            return RegPut(out, access, &m_regs[array - kPointerArray][index], 4);
        return CcommApp::RegisterGet(array, index, out, access);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        if ((array == kPointerArray || array == kRegisterArray) && index < 4) {
            std::memcpy(&m_regs[array - kPointerArray][index], in, 4);
            return 4;
        }
        return CcommApp::RegisterSet(array, index, in, access);
    }
    Register Reg4(uint8_t array, uint16_t index) const { return m_regs[array - kPointerArray][index]; }

    std::vector<uint32_t> results;

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<VbRequestRecord> m_next;
    std::vector<VbRequestRecord> m_current;
    bool m_pending = false;
    bool m_handedOut = false;
    bool m_served = false;
    Register m_regs[2][4] = {};
};

// A unit of the family as far as the tests need one: per connection the
// script gets what arrived and answers.
class FakeUnit {
public:
    // One exchange: the bytes the client sent (one burst) -> the answer;
    // an empty answer stays silent.
    using Script = std::function<std::string(const std::string& received)>;

    explicit FakeUnit(Script script) : m_script(std::move(script))
    {
        m_thread = std::thread([this] { Loop(); });
    }
    ~FakeUnit()
    {
        m_stop.store(true);
        m_thread.join();
    }
    uint16_t port() const { return m_listener.port(); }
    std::string Target() const { return "127.0.0.1/" + std::to_string(port()); }
    int Connections() const { return m_connections.load(); }
    std::vector<std::string> Received()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_received;
    }

    // The echoed header (CRC from 0) and a single answer / control echo.
    static std::string Echo()
    {
        std::string h(15, '\0');
        h[0] = 1;
        std::memcpy(&h[1], "QX-TEST001", 10);
        h[11] = 'X';
        const uint16_t crc = Crc16Arc(reinterpret_cast<const uint8_t*>(h.data()), 13);
        h[13] = static_cast<char>(crc >> 8);
        h[14] = static_cast<char>(crc & 0xFF);
        return h;
    }
    static std::string Block(const std::string& payload)
    {
        std::string b(payload.size() + 6, '\0');
        EncodeXBlock(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size()),
                     reinterpret_cast<uint8_t*>(&b[0]), static_cast<uint32_t>(b.size()));
        return b;
    }
    // An answer record for count registers from r with the value bytes.
    static std::string Record(Register r, uint16_t count, const std::string& values)
    {
        std::string p(10, '\0');
        p[1] = 2;
        std::memcpy(&p[2], &r, 4);
        std::memcpy(&p[6], &count, 2);
        return Block(p + values);
    }
    // The whole answer to a read of the float register r: the echoed
    // header, the acknowledgement and its record.
    static std::string FloatReadAnswer(Register r, float value)
    {
        return Echo() + Block(std::string("\0\2\1", 3)) + Record(r, 1, F32s({value}));
    }

private:
    void Loop()
    {
        while (!m_stop.load()) {
            const int fd = m_listener.accept(50);
            if (fd < 0)
                continue;
            m_connections.fetch_add(1);
            while (!m_stop.load()) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                char buf[65536];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;  // the client closed
                const std::string in(buf, static_cast<size_t>(n));
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    m_received.push_back(in);
                }
                const std::string out = m_script(in);
                if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
                    break;
            }
            CloseFd(fd);
        }
    }

    TcpListener m_listener;
    Script m_script;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_lock;
    std::vector<std::string> m_received;
    std::thread m_thread;
};

// A request file reading the unit's float register source into the local
// destination every interval seconds (code "2222"; status given).
inline std::string VbFloatReadFile(const std::string& target, uint32_t interval, Register source, Register destination,
                                   Register status)
{
    vbRequest r;
    r.head.kind = kVbFileKind;
    r.head.version = kVbFileVersion;
    std::snprintf(r.head.target, sizeof r.head.target, "%s", target.c_str());
    std::memcpy(r.head.code, "2222", 4);
    r.head.blockKind = kVbRead;
    r.head.count = 1;
    r.head.trigger = kVbInterval;
    std::memcpy(r.head.value, &interval, 4);
    r.head.status = status;
    r.entries = {vbRecord{source, destination, 1, RegTypeFLOAT}};
    return VbRequestFileBytes(r);
}

class VbTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        RegisterAppClass(3, [](uint8_t type, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new VbTestApp(slot, row, options, type);
        });
    }
    void TearDown() override
    {
        CommTest::TearDown();
        RegisterAppClass(3, nullptr);
        RegisterCommAppLibrary();
    }
    // Comm.cfg of the client, vbh.cfg with polling on (continuous unless
    // told), then the table.
    void Start(uint8_t retries = 0, bool continuous = true)
    {
        FileHeader3 h{3, 5};
        CommSettings s{};
        std::snprintf(s.portName, sizeof s.portName, "000.000.000.000/9999");
        s.protocol = ProtocolVbClient;
        s.portType = PortTypeTcpClient;
        s.timeoutMs = 500;
        std::string bytes = Raw(&h, sizeof h) + Raw(&s, sizeof s);
        root.write("/qxData/Comm-5/Comm.cfg", bytes);
        VbhConfig c{};
        c.retries = retries;
        c.pollEnabled = 1;
        c.continuous = continuous ? 1 : 0;
        root.write("/qxData/Comm-5/vbh.cfg", Raw(&c, sizeof c));
        StartCommTable({{10, "Dir = \\Holding"}, {3, "Dir = \\Comm-5"}});
        ASSERT_NE(App(), nullptr);
        ASSERT_NE(Client(), nullptr);
    }
    static VbTestApp* App() { return dynamic_cast<VbTestApp*>(GetApp(kVbApp)); }
    static CvbnProtocol* Client()
    {
        VbTestApp* a = App();
        return a ? dynamic_cast<CvbnProtocol*>(a->GetProtocol().get()) : nullptr;
    }
    // A request record: kind, target, code "2222", status 4.5.k.
    static VbRequestRecord Request(uint8_t kind, const std::string& target, std::vector<vbRecord> entries,
                                   uint16_t statusIndex = 0, uint8_t trigger = kVbEveryCycle)
    {
        VbRequestRecord r;
        r.valid = true;
        r.name = kVbInheritName;
        VbRequestHeader& h = r.request.head;
        h.kind = kVbFileKind;
        h.version = kVbFileVersion;
        std::snprintf(h.target, sizeof h.target, "%s", target.c_str());
        std::memcpy(h.code, "2222", 4);
        h.blockKind = kind;
        h.count = static_cast<uint8_t>(entries.size());
        h.trigger = trigger;
        h.status = Register{kVbHold, 5, statusIndex};
        r.request.entries = std::move(entries);
        return r;
    }
    // Runs the requests through one pass of the protocol thread.
    static void RunPass(std::vector<VbRequestRecord> list)
    {
        App()->Give(std::move(list));
        ASSERT_TRUE(App()->WaitServed(10000));
    }
    static int Status(uint16_t index) { return GetRegU8(kVbHold, 5, index); }
};

}  // namespace qx::test
