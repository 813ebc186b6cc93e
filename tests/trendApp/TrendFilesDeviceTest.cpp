// A host reaches the trend files of a running device over TCP with the own
// protocol, as file requests of 'X' sessions: it lists the definitions,
// uploads records, downloads a definition and deletes one; paths outside
// the trend directories are refused and change nothing.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "TrendTestSupport.h"
#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "trendApp/aiuApp.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace qx::trendtest {
namespace {

using qx::test::QxHostClient;

constexpr uint8_t kTrendSlot = 6;
constexpr uint32_t kT0 = 1700000000;
constexpr uint32_t kRecordSize = 16;  // time, average, minimum, maximum

std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The file request of an XPacket read; method is the record selection.
std::string FileRecord(uint16_t operation, const std::string& path, uint8_t method = 10, uint32_t start = 0,
                       uint32_t count = 0)
{
    std::string r{0, static_cast<char>(method), 1, 0};
    r += qx::test::U16(operation);
    std::string p = path;
    p.resize(64, '\0');
    return r + p + U32(start) + U32(count);
}

// A file-write record of sub-operation 1 (through the owning app): the
// 25-byte name field, then the definition from its byte 3 on.
std::string DefinitionRecord(const std::string& path, const std::string& definition, bool last)
{
    std::string r{0, 10, 0, 1, 0, 0, static_cast<char>(last ? 5 : 0)};
    std::string name = path;
    name.resize(25, '\0');
    return r + name + definition.substr(3);
}

// Ticks the Trend System thread only when the test says so, one second
// each.
class TokenClock : public FlowMeasurementClock {
public:
    uint32_t LocalSeconds() override { return m_now.load(); }
    uint64_t MonotonicMs() override { return static_cast<uint64_t>(m_now.load()) * 1000; }
    bool WaitTick() override
    {
        std::unique_lock<std::mutex> l(m_lock);
        m_idle = m_tokens == 0;
        m_changed.notify_all();
        m_changed.wait(l, [&] { return m_stop || m_tokens > 0; });
        if (m_stop)
            return false;
        --m_tokens;
        m_idle = false;
        m_now.fetch_add(1);
        return true;
    }
    // n passes, waited for.
    bool Step(uint32_t n)
    {
        std::unique_lock<std::mutex> l(m_lock);
        m_tokens += n;
        m_idle = false;
        m_changed.notify_all();
        return m_changed.wait_for(l, std::chrono::seconds(10), [&] { return m_idle && m_tokens == 0; });
    }
    void Stop()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_stop = true;
        m_changed.notify_all();
    }

private:
    std::atomic<uint32_t> m_now{kT0 - 1};
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint32_t m_tokens = 0;
    bool m_idle = false;
    bool m_stop = false;
};

DefinitionSpec FlowDefinition(uint32_t recordCount)
{
    DefinitionSpec d;
    d.recordCount = recordCount;
    d.recordInterval = 1;
    // The holding register 4.0.0 (0.5).
    const TrendSource holding = Source(kTrendSrcRegister, {qx::test::kHoldSlot, 0, 0, 0});
    for (uint8_t statistic : {kTrendStatAverage, kTrendStatMinimum, kTrendStatMaximum}) {
        ItemSpec item;
        item.statistic = statistic;
        item.source = holding;
        d.items.push_back(item);
    }
    return d;
}

class TrendFilesDeviceTest : public qx::test::QxDeviceTest {
protected:
    void BeforeStart() override
    {
        RegisterAppClass(kTrendAppType, CreateTrendApp);
        InstallTrendEngine();
        SetTrendSystemClock(&clock);
        root.write("/qxData/Trend/Flow", FlowDefinition(100).Bytes());
    }
    void TearDown() override
    {
        clock.Stop();
        qx::test::QxDeviceTest::TearDown();
        SetTrendSystemClock(nullptr);
        RemoveTrendEngine();
        AllowTrendFileJobs();
    }
    std::vector<qx::test::TableRow> TableRows() override
    {
        return {{0, "Dir =\\"},          {3, "Dir = \\Comm-1"}, {3, "Dir = \\Comm-2"}, {3, "Dir = \\Comm-3"},
                {10, "Dir = \\Holding"}, {3, "Dir = \\Comm-5"}, {kTrendAppType, "Dir = \\Trend"}};
    }
    // Passes of the Trend System thread, their file jobs written.
    void Passes(uint32_t n)
    {
        ASSERT_TRUE(clock.Step(n));
        FlushTrendFileJobs();
    }
    static QxHostClient::Answer Request(QxHostClient& c, const std::string& record) { return c.XPacketRead({record}); }
    // The names of a trend listing answer; empty when malformed.
    static std::vector<std::string> Names(const QxHostClient::Answer& a)
    {
        std::vector<std::string> names;
        if (a.result != 0 || a.bytes.size() < 8 || (a.bytes.size() - 8) % 67 != 0 ||
            At<uint32_t>(a.bytes, 0) != (a.bytes.size() - 8) / 67)
            return names;
        for (size_t at = 8; at < a.bytes.size(); at += 67)
            names.emplace_back(a.bytes.data() + at, strnlen(a.bytes.data() + at, 25));
        return names;
    }

    TokenClock clock;
};

TEST_F(TrendFilesDeviceTest, AHostListsUploadsDownloadsAndDeletesTrendFiles)
{
    ASSERT_NE(dynamic_cast<CtrendApp*>(GetApp(kTrendSlot)), nullptr);
    Passes(6);  // loaded at kT0, then five records
    auto host = Connect(qx::test::kWriteCode);
    ASSERT_TRUE(host);

    // The listing: each definition with its header.
    auto list = Request(*host, FileRecord(2, "\\Trend\\"));
    ASSERT_EQ(list.result, 0) << list.error;
    EXPECT_EQ(Names(list), std::vector<std::string>{"Flow"});
    EXPECT_EQ(At<uint32_t>(list.bytes, 8 + 25 + 33), 100u) << "record count";

    // The engine's data and state directories are hidden from plain
    // listings of the app directory.
    auto plain = Request(*host, FileRecord(10, "\\Trend"));
    ASSERT_EQ(plain.result, 0) << plain.error;
    std::vector<std::string> shown;
    for (size_t at = 8; at + 22 <= plain.bytes.size(); at += 22)
        shown.emplace_back(plain.bytes.data() + at, strnlen(plain.bytes.data() + at, 13));
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Flow"), shown.end());
    EXPECT_EQ(std::find(shown.begin(), shown.end(), "log"), shown.end());
    EXPECT_EQ(std::find(shown.begin(), shown.end(), "ws"), shown.end());
    EXPECT_TRUE(root.exists("/qxData/Trend/log/Flow"));

    // The newest three records (method 11), with the definition before them.
    const std::string definition = FlowDefinition(100).Bytes();
    auto newest = Request(*host, FileRecord(0, "\\TREND\\Flow", 11, 0, 3));
    ASSERT_EQ(newest.result, 0) << newest.error;
    const size_t records = 25 + definition.size() - 3;
    ASSERT_EQ(newest.bytes.size(), records + 3 * kRecordSize);
    EXPECT_EQ(newest.bytes.substr(0, 12), std::string("\\Trend\\Flow\0", 12));
    EXPECT_EQ(At<uint32_t>(newest.bytes, 25 + 68 - 3), 3u) << "records that follow";
    for (uint32_t k = 0; k < 3; ++k) {
        const size_t at = records + k * kRecordSize;
        EXPECT_EQ(At<uint32_t>(newest.bytes, at), At<uint32_t>(newest.bytes, records) + k) << "oldest first";
        for (size_t v = 4; v < kRecordSize; v += 4)
            EXPECT_FLOAT_EQ(At<float>(newest.bytes, at + v), 0.5f);
    }
    // Records only (operation 3): the newest two after a block header.
    auto two = Request(*host, FileRecord(3, "\\Trend\\Flow", 11, 0, 2));
    ASSERT_EQ(two.result, 0) << two.error;
    ASSERT_EQ(two.bytes.size(), 10 + 2 * kRecordSize);
    EXPECT_EQ(two.bytes.substr(0, 2), "\x0A\x81");
    EXPECT_EQ(At<uint32_t>(two.bytes, 2), kRecordSize);
    EXPECT_EQ(At<uint32_t>(two.bytes, 6), 2u);
    EXPECT_EQ(two.bytes.substr(10), newest.bytes.substr(records + kRecordSize));
    // By record numbers (method 14): record 0 is the oldest written.
    auto first = Request(*host, FileRecord(3, "\\Trend\\Flow", 14, 0, 0));
    ASSERT_EQ(first.result, 0) << first.error;
    ASSERT_EQ(first.bytes.size(), 10 + kRecordSize);
    EXPECT_EQ(first.bytes.substr(10), newest.bytes.substr(records, kRecordSize));

    // A definition downloaded: the device writes its own 3-byte header and
    // starts it at the next pass.
    const std::string press = FlowDefinition(20).Bytes();
    auto down = host->XSingleWrite({DefinitionRecord("\\Trend\\Press", press, true)});
    ASSERT_EQ(down.result, 0) << down.error;
    const std::string stored = root.read("/qxData/Trend/Press");
    ASSERT_EQ(stored.size(), press.size());
    EXPECT_EQ(stored.substr(3, 37), press.substr(3, 37));  // up to the rewrite time the device sets
    EXPECT_EQ(stored.substr(84), press.substr(84));
    Passes(3);
    EXPECT_EQ(Names(Request(*host, FileRecord(2, "\\Trend\\"))), (std::vector<std::string>{"Flow", "Press"}));
    EXPECT_TRUE(root.exists("/qxData/Trend/log/Press"));
    // A transfer that never reaches its last block leaves the file as it is.
    const std::string before = root.read("/qxData/Trend/Press");
    EXPECT_EQ(host->XSingleWrite({DefinitionRecord("\\Trend\\Press", FlowDefinition(30).Bytes(), false)}).result,
              110);
    EXPECT_EQ(root.read("/qxData/Trend/Press"), before);

    // A delete answers the listing of what is left; the data and state
    // files follow within one pass.
    auto left = Request(*host, FileRecord(1, "\\Trend\\Press"));
    ASSERT_EQ(left.result, 0) << left.error;
    EXPECT_EQ(Names(left), std::vector<std::string>{"Flow"});
    EXPECT_FALSE(root.exists("/qxData/Trend/Press"));
    Passes(1);
    EXPECT_FALSE(root.exists("/qxData/Trend/log/Press"));
    EXPECT_FALSE(root.exists("/qxData/Trend/ws/Press"));
    EXPECT_TRUE(root.exists("/qxData/Trend/log/Flow"));
}

TEST_F(TrendFilesDeviceTest, PathsOutsideTheTrendDefinitionsAreRefused)
{
    Passes(2);
    auto host = Connect(qx::test::kWriteCode);
    ASSERT_TRUE(host);
    const std::string comm = root.read("/qxData/Comm-1/Comm.cfg");
    const std::string config = root.read("/qxData/Trend/Trend.cfg");
    const std::string data = root.read("/qxData/Trend/log/Flow");
    struct Case {
        uint16_t operation;
        const char* path;
        int result;
    };
    const Case cases[] = {
        {0, "\\Trend\\log\\Flow", 160},            // the data file itself
        {1, "\\Trend\\Trend.cfg", 160},            // the app's own configuration
        {0, "\\Trend\\Cfg\\TrendMap.cfg", 160},    // a directory below
        {2, "\\Trend\\log\\", 160},
        {0, "\\Trend\\.qxattr", 't'},              // the file layer's own
        {1, "\\Trend\\..\\Comm-1\\Comm.cfg", 'j'}, // canonical: no trend app's
        {0, "\\Trend\\..\\..\\etc\\passwd", 't'},  // climbs out of the tree
        {3, "\\TrendX\\Flow", 'j'},                // a look-alike prefix
        {0, "C:\\Trend\\Flow", 'j'},               // the cold store: no trend app's
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Request(*host, FileRecord(c.operation, c.path)).result, c.result) << c.operation << " " << c.path;
    }
    EXPECT_EQ(host->XSingleWrite({DefinitionRecord("\\Trend\\log\\Flow", FlowDefinition(5).Bytes(), true)}).result,
              160);
    EXPECT_EQ(host->XSingleWrite({DefinitionRecord("\\Trend\\Trend.cfg", FlowDefinition(5).Bytes(), true)}).result,
              160);
    FlushTrendFileJobs();
    EXPECT_EQ(root.read("/qxData/Comm-1/Comm.cfg"), comm);
    EXPECT_EQ(root.read("/qxData/Trend/Trend.cfg"), config);
    EXPECT_EQ(root.read("/qxData/Trend/log/Flow"), data);
    EXPECT_TRUE(root.exists("/qxData/Trend/Flow"));
    // A reader may list but not delete.
    auto reader = Connect(qx::test::kReadCode);
    ASSERT_TRUE(reader);
    EXPECT_EQ(Request(*reader, FileRecord(1, "\\Trend\\Flow")).result, 't');
    EXPECT_TRUE(root.exists("/qxData/Trend/Flow"));
}

// ---- The analysis trend app ------------------------------------------------------------

constexpr uint8_t kAnalysisSlot = 7;

DefinitionSpec AnalysisDefinition(uint8_t appType, uint16_t version)
{
    DefinitionSpec d = FlowDefinition(50);
    d.appType = appType;
    d.version = version;
    return d;
}

class AnalysisTrendDeviceTest : public TrendFilesDeviceTest {
protected:
    void BeforeStart() override
    {
        TrendFilesDeviceTest::BeforeStart();
        RegisterAppClass(kAiuAppType, CreateAiuApp);
        root.write("/qxData/Analysis/Gas", AnalysisDefinition(kAiuAppType, 1).Bytes());
        // A trend app's own definition: its version is above the analysis app's.
        root.write("/qxData/Analysis/Old", AnalysisDefinition(kTrendAppType, 2).Bytes());
    }
    std::vector<qx::test::TableRow> TableRows() override
    {
        std::vector<qx::test::TableRow> rows = TrendFilesDeviceTest::TableRows();
        rows.push_back({kAiuAppType, "Dir = \\Analysis"});
        rows.push_back({kAiuAppType, "Dir = \\Analysis2"});
        return rows;
    }
    static std::string Text65(const std::string& text)
    {
        std::string t = text;
        t.resize(65, '\0');
        return t;
    }
};

TEST_F(AnalysisTrendDeviceTest, DefinitionsSampleUnderAnalysisAndTheNameIsKept)
{
    auto* aiu = dynamic_cast<CaiuApp*>(GetApp(kAnalysisSlot));
    ASSERT_NE(aiu, nullptr);
    EXPECT_EQ(aiu->GetType(), kAiuAppType);
    EXPECT_EQ(aiu->GetVersion(), 1);
    EXPECT_EQ(aiu->DataDir(), "\\Analysis\\log");
    EXPECT_EQ(aiu->StateDir(), "\\Analysis\\ws");
    // The second row is refused by the factory: one per device.
    EXPECT_EQ(GetApp(kAnalysisSlot + 1), nullptr);
    EXPECT_EQ(CountAppsOfType(kAiuAppType), 1u);

    Passes(4);
    EXPECT_TRUE(root.exists("/qxData/Analysis/log/Gas"));
    EXPECT_TRUE(root.exists("/qxData/Analysis/ws/Gas"));
    EXPECT_FALSE(root.exists("/qxData/Analysis/log/Old"));
    EXPECT_FALSE(root.exists("/qxData/Analysis/ws/Old"));

    auto host = Connect(qx::test::kWriteCode);
    ASSERT_TRUE(host);
    // The app's name by the System app's table register.
    const std::string name = "Chromatograph trends";
    ASSERT_EQ(host->XSingleWrite({QxHostClient::RegisterRecord(0, 4, kAnalysisSlot + 1, 1, Text65(name))}).result, 0);
    char back[65] = {};
    ASSERT_GT(aiu->GetName(back), 0);
    EXPECT_EQ(std::string(back), name);
    ASSERT_GT(AppTableSetAppText(kAnalysisSlot + 1, "GC 1, stream 2"), 0);
    aiu->WriteConfig();
    std::string expected("\x31\x01\x00", 3);
    std::string body = name;
    body.resize(32, '\0');
    std::string text = "GC 1, stream 2";
    text.resize(33, '\0');
    expected += body + text;
    EXPECT_EQ(root.read("/qxData/Analysis/aiu.cfg"), expected);

    // A definition downloaded under "\Analysis\" is taken; the engine's own
    // directories and the configuration are not the host's to write.
    const std::string gas2 = AnalysisDefinition(kAiuAppType, 1).Bytes();
    EXPECT_EQ(host->XSingleWrite({DefinitionRecord("\\Analysis\\Gas2", gas2, true)}).result, 0);
    EXPECT_TRUE(root.exists("/qxData/Analysis/Gas2"));
    for (const char* path : {"\\Analysis\\log\\Gas", "\\Analysis\\ws\\Gas", "\\Analysis\\aiu.cfg"})
        EXPECT_EQ(host->XSingleWrite({DefinitionRecord(path, gas2, true)}).result, 160) << path;
    EXPECT_EQ(root.read("/qxData/Analysis/aiu.cfg"), expected);
    Passes(3);
    EXPECT_TRUE(root.exists("/qxData/Analysis/log/Gas2"));

    // A second analysis app built directly: disabled, it reads and writes
    // nothing.
    char row[65] = "Dir = \\Analysis";
    char options[65] = {};
    auto second = std::make_unique<CaiuApp>(kAnalysisSlot + 1, row, options);
    EXPECT_TRUE(second->IsDisabled());
    char secondName[65] = {};
    second->GetName(secondName);
    EXPECT_NE(std::string(secondName), name);
    second->WriteConfig();
    EXPECT_EQ(root.read("/qxData/Analysis/aiu.cfg"), expected);
    EXPECT_FALSE(root.exists("/qxData/Analysis2"));
}

}  // namespace
}  // namespace qx::trendtest
