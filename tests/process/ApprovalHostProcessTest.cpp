// The device program with an orifice and a turbine run in approval mode,
// as a host on TCP sees them: each run's 'Q' record carries its identity
// record and its 'R' record its identity and approval section, both as its
// registers read over the own protocol; a setup download that changes
// three fields of the section changes them (read back over the protocol)
// and logs their events in the run's event log; a download with a field
// that its register refuses is refused and changes nothing.
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "../tubeApp/aga3app/Aga3SetupDownload.h"
#include "../tubeApp/aga7/Aga7SetupDownload.h"
#include "../tubeApp/tubeApp/ApprovalLayout.h"
#include "DeviceProcess.h"
#include "support/Loopback.h"
#include "support/QxHostClient.h"

namespace qx::proctest {
namespace {

using qx::test::QxHostClient;

constexpr uint8_t kOrifice = 4, kTurbine = 5;

template <typename T>
std::string B(T v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string Text(const char* t)
{
    std::string s(65, '\0');
    std::memcpy(s.data(), t, std::min<size_t>(std::strlen(t), 64));
    return s;
}

struct RunKind {
    const char* name;
    uint8_t slot;
    uint8_t ordinal;     // among the meter runs
    size_t rSection;     // in 'R'
    uint8_t marker;
    size_t rSize, qSize;
    size_t dSection;     // in the download
    size_t dLength;
    uint16_t c7Plus;     // the calc's C7+ (10.x), 0: the entered 3.126
};
const RunKind kRuns[] = {
    {"orifice", kOrifice, 0, 448, 233, 746, 314, kAga3DownloadEnds1992.registers, kAga3DownloadEnds1992.last, 26},
    {"turbine", kTurbine, 1, 402, 234, 946, 326, 361, 905, 0},
};

class ApprovalHostProcessTest : public qx::test::TempRootTest {
protected:
    std::chrono::milliseconds Limit() const { return qx::test::Emulated() ? 180s : 60s; }

    qx::approvaltest::RegisterReader Reader(QxHostClient& host, uint8_t slot)
    {
        return [&host, slot](uint8_t array, uint16_t index) {
            const auto v = host.ReadRegisters(slot, array, index, 1);
            if (!v)
                return std::string();
            return array == 5 ? qx::approvaltest::UpToNul(*v) : *v;
        };
    }
    static std::string Record(QxHostClient& host, const RunKind& r, uint8_t operation)
    {
        QxHostClient::PacketOptions o;
        o.ordinal = r.ordinal;
        const auto a = host.XPacketRead({QxHostClient::PacketRecord(5, operation)}, o);
        EXPECT_EQ(a.result, 0) << a.error;
        return a.bytes;
    }
    static std::string DownloadOf(const RunKind& r, const std::string& setup)
    {
        if (r.slot == kTurbine)
            return qx::aga7test::DownloadOf(setup, r.dLength);
        const std::vector<uint8_t> d = qx::aga3test::ApprovalDownloadOf(reinterpret_cast<const uint8_t*>(setup.data()));
        return std::string(d.begin(), d.end());
    }
    static int Download(QxHostClient& host, const RunKind& r, const std::string& d)
    {
        return host.XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, false, d.substr(0, 300)),
                                     QxHostClient::DownloadRecord(5, 90, 1, true, d.substr(300))},
                                    r.ordinal)
            .result;
    }
    // The codes of the newest n events of the run's log (252.k: k back
    // from the newest), newest first.
    static std::vector<uint16_t> NewestEvents(QxHostClient& host, uint8_t slot, uint16_t n)
    {
        std::vector<uint16_t> codes;
        for (uint16_t k = 0; k < n; ++k) {
            const auto e = host.ReadRegisters(slot, 252, k, 1);
            if (!e || e->size() < 18)
                break;
            codes.push_back(Le16(*e, 7));
        }
        return codes;
    }
};

TEST_F(ApprovalHostProcessTest, AHostReadsAndDownloadsTheIdentityAndApprovalSettingsOfBothRuns)
{
    qx::test::PortReservation port;
    ASSERT_NE(port.port(), 0);
    WriteTableAfterFixedApps(root, {{4, "Dir = \\AGA3-1"}, {5, "Dir = \\AGA7-1"}});
    WriteTcpCommApp(root, port.port());
    DeviceProcess dev(root);
    auto host = ConnectHost(port.port(), WriteLevelHost(5000), Limit());
    ASSERT_TRUE(host) << dev.Log();

    for (const RunKind& r : kRuns) {
        SCOPED_TRACE(r.name);
        const auto write = [&](uint8_t array, uint16_t index, const std::string& v) {
            EXPECT_EQ(host->WriteRegisters(r.slot, array, index, 1, v), 0) << int{array} << "." << index;
        };
        write(0, 110, U8(1));
        ASSERT_EQ(host->ReadRegisters(r.slot, 0, 110, 1), U8(1)) << "approval mode";
        write(0, 108, U8(1));
        write(3, 123, B(1200.0f));
        write(5, 5, Text("North station"));
        write(5, 6, Text("sealed 2024"));
        write(0, 109, U8(3));
        write(3, 124, B(1.25f));
        const float heavy[5] = {0.1f, 0.05f, 0.02f, 0.01f, 0.005f};  // nC6 .. nC10
        for (uint16_t i = 0; i < 5; ++i)
            write(3, static_cast<uint16_t>(33 + i), B(heavy[i]));
        write(0, 112, U8(1));
        for (uint16_t i = 0; i < 6; ++i)
            write(3, static_cast<uint16_t>(135 + i), B(1500.0f + i));
        write(0, 154, U8(1));
    }

    for (const RunKind& r : kRuns) {
        SCOPED_TRACE(r.name);
        const auto reg = Reader(*host, r.slot);
        // The calc takes the entered gas quality at its next period.
        ASSERT_TRUE(WaitUntil([&] { return reg(10, 22) == reg(3, 120) && reg(10, 25) == B(1.25f); }, Limit()));
        const std::string setup = Record(*host, r, 82);
        ASSERT_EQ(setup.size(), r.rSize);
        qx::approvaltest::ExpectSectionHoldsRegisters(setup.substr(r.rSection), qx::approvaltest::kSectionSize,
                                                      r.marker, reg);
        EXPECT_EQ(qx::approvaltest::UpToNul(setup.substr(r.rSection + 81, 65)), "North station");
        EXPECT_EQ(setup.substr(r.rSection + 227, 4), B(0.015f)) << "C9+";
        const std::string q = Record(*host, r, 81);
        ASSERT_EQ(q.size(), r.qSize);
        qx::approvaltest::ExpectIdentityRecordHoldsRegisters(q, reg, r.c7Plus != 0 ? reg(10, r.c7Plus) : reg(3, 126));
        EXPECT_NE(q.substr(259, 10), std::string(10, '\0')) << "the identifier";

        // Three fields of the section changed by a download.
        std::string d = DownloadOf(r, setup);
        ASSERT_EQ(d.size(), r.dLength);
        d.replace(r.dSection + 77, 4, B(2500.0f));  // elevation, event 861
        d[r.dSection + 211] = 2;                     // 0.109, 863
        d[r.dSection + 214] = 0;                     // 0.113, 689
        ASSERT_EQ(Download(*host, r, d), 0);
        EXPECT_EQ(reg(3, 123), B(2500.0f));
        EXPECT_EQ(reg(0, 109), U8(2));
        EXPECT_EQ(reg(0, 113), U8(0));
        const std::string again = Record(*host, r, 82);
        EXPECT_EQ(again.substr(r.rSection + 77, 4), B(2500.0f));
        EXPECT_EQ(again.substr(r.rSection + 211, 1), U8(2));
        EXPECT_EQ(again.substr(r.rSection + 214, 1), U8(0));
        // Their events reach the event log (written by the file thread).
        std::vector<uint16_t> codes;
        const auto logged = [&] {
            codes = NewestEvents(*host, r.slot, 40);
            for (uint16_t code : {861, 863, 689})
                if (std::find(codes.begin(), codes.end(), code) == codes.end())
                    return false;
            return true;
        };
        EXPECT_TRUE(WaitUntil(logged, Limit())) << ::testing::PrintToString(codes);

        // A section the run cannot take: approval mode switched off, with
        // another field changed beside it.
        std::string refused = DownloadOf(r, again);
        refused[r.dSection + 211] = 1;
        refused[r.dSection + 212] = 0;
        EXPECT_NE(Download(*host, r, refused), 0);
        EXPECT_EQ(reg(0, 109), U8(2));
        EXPECT_EQ(reg(0, 110), U8(1));
        EXPECT_EQ(Record(*host, r, 82).substr(r.rSection, qx::approvaltest::kSectionSize),
                  again.substr(r.rSection, qx::approvaltest::kSectionSize));
    }

    dev.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(dev.Exit(), 0)) << dev.Log();
}

}  // namespace
}  // namespace qx::proctest
