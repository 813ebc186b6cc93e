// A host and a turbine meter run over the own protocol on loopback TCP: the
// class files of the first start and the defaults a host reads, the cold
// defaults again for a configuration file whose length word is above its
// block, and the register edge cases as one table of host writes and
// reads, each with the events it logs or its refusal. The device runs the
// real System app and the communication library; the host is the test
// client written from the host document.
#include <cmath>
#include <limits>
#include <optional>

#include "../tubeApp/TubeHostFixture.h"
#include "Aga7Fixture.h"

namespace qx::test {
namespace {

using qx::aga7test::FieldAt;
using qx::aga7test::EventWatch;
using Codes16 = std::vector<uint16_t>;

// Each start, register access and deletion below uses this one slot, so the host's reads and
// writes reach the run that StartTurbine put there.
constexpr uint8_t kRunSlot = 7;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class Aga7HostTest : public qx::tubetest::TubeHostTest {
protected:
    // The base set-up runs first, then the class is registered by its type. StartTurbine starts
    // the run by that same type, so the registration has to be in place before a test body begins.
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kAga7AppType, CreateAga7App);
    }
    // A turbine run in a free slot of the table, as a configuration tool
    // adds one.
    void StartTurbine() { ASSERT_TRUE(StartAppInSlot(kRunSlot, kAga7AppType, "", "", false, 1)); }
    // Pointers taken from Run() must not be used after this. The class files stay on disk: the
    // restart test reads AGA7.CFG after a stop and starts a new run from it.
    void StopTurbine() { DeleteApp(kRunSlot, false, 0); }
    // Looked up afresh at each call, because a restart puts a new object in the slot. The cast
    // gives null if the slot holds no app or one of another class.
    Caga7App* Run() const { return dynamic_cast<Caga7App*>(GetApp(kRunSlot)); }
    // Needs a live run, so it has to come before StopTurbine. The assertion leaves only this
    // helper when the run is missing; the calling test is marked failed but goes on.
    void Save()
    {
        Caga7App* r = Run();
        ASSERT_NE(r, nullptr);
        DrainRecordQueues(*r);
        r->SaveFiles();
    }
    std::string File(const char* name) { return root.read(std::string("/qxData/AGA7-1/") + name); }

    // T has to match the register's width: a longer answer is accepted and only its first bytes
    // are used, while a missing or short one gives nullopt. An empty optional never equals a plain
    // value, so EXPECT_EQ on the result also catches a read that failed.
    template <typename T>
    static std::optional<T> Read(QxHostClient& c, uint8_t array, uint16_t index)
    {
        const auto b = c.ReadRegisters(kRunSlot, array, index, 1);
        if (!b || b->size() < sizeof(T))
            return std::nullopt;
        T v;
        std::memcpy(&v, b->data(), sizeof v);
        return v;
    }
    // Going through c_str() ends the text at its first zero byte, so any padding after it is
    // dropped. The marker text keeps a failed read apart from a register that holds an empty text.
    static std::string Text(QxHostClient& c, uint8_t array, uint16_t index)
    {
        const auto b = c.ReadRegisters(kRunSlot, array, index, 1);
        return b ? std::string(b->c_str()) : std::string("<no answer>");
    }
    // The argument's type sets how many bytes go out, which is why callers write uint8_t{11} or
    // 500.0f: a plain 11 would send four bytes and a plain 500.0 eight.
    template <typename T>
    static std::string Bytes(T v)
    {
        return std::string(reinterpret_cast<const char*>(&v), sizeof v);
    }
};

// The defaults are checked twice, on a fresh start and after a refused configuration file. Between
// the two, the host's own settings are stored and shown to survive a restart, so the second check
// can't pass merely because nothing had changed.
TEST_F(Aga7HostTest, TheFirstStartWritesTheClassFilesAndAHostReadsTheDefaults)
{
    StartTurbine();
    ASSERT_NE(Run(), nullptr);
    Save();
    const struct {
        const char* name;
        uint16_t version;
        uint32_t length;
    } files[] = {{"AGA7.CFG", 5, 312}, {"AGA7.DAT", 4, 296}, {"AGA7.VOL", 5, 864}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string b = File(f.name);
        // Seven bytes come before the block: type (1), version (2) and length word (4). AGA7.CFG
        // is thus 7 + 312 = 319 bytes. The size is asserted first because FieldAt returns zero for
        // a field past the end.
        ASSERT_EQ(b.size(), 7u + f.length);
        EXPECT_EQ(FieldAt<uint8_t>(b, 0), kAga7AppType);
        EXPECT_EQ(FieldAt<uint16_t>(b, 1), f.version);
        EXPECT_EQ(FieldAt<uint32_t>(b, 3), f.length);
    }

    const auto expectDefaults = [this](QxHostClient& c) {
        EXPECT_EQ(Read<uint8_t>(c, 0, 9), 4);
        EXPECT_EQ(Read<uint8_t>(c, 0, 12), 1);
        EXPECT_EQ(Read<uint8_t>(c, 6, 1), 19);
        EXPECT_EQ(Read<float>(c, 7, 1), 2047.0f);
        EXPECT_EQ(Read<float>(c, 7, 3), 1.0f);
        // The default rate period in 7.4 is compared with the calc period the run reports, not
        // with a fixed number, so 1.6 has to be read first.
        const auto calcPeriod = Read<uint16_t>(c, 1, 6);
        ASSERT_TRUE(calcPeriod.has_value());
        EXPECT_EQ(Read<float>(c, 7, 4), static_cast<float>(*calcPeriod));
        EXPECT_EQ(Read<uint16_t>(c, 1, 0), 0x682);
        EXPECT_EQ(Read<uint16_t>(c, 1, 1), 16);
        EXPECT_EQ(Read<uint16_t>(c, 1, 4), 0x180F);
        EXPECT_EQ(Read<uint8_t>(c, 0, 111), 254);  // pulses, K-factor in pulses per volume off
    };
    // This connection stays open through both restarts of the run; only the app in the slot is
    // replaced.
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    {
        SCOPED_TRACE("first start");
        expectDefaults(*c);
    }

    // Settings of the host's own, kept over a restart.
    auto w = Connect(kWriteCode);
    ASSERT_NE(w, nullptr);
    // All four values differ from the defaults (2047, 1, 19 and 1). The 11 in 0.12 is not read
    // back after the restart; it matters later, when expectDefaults must find 1 there again.
    EXPECT_EQ(w->WriteRegisters(kRunSlot, 7, 1, 1, Bytes(500.0f)), 0);
    EXPECT_EQ(w->WriteRegisters(kRunSlot, 7, 3, 1, Bytes(3.0f)), 0);
    EXPECT_EQ(w->WriteRegisters(kRunSlot, 6, 1, 1, Bytes(uint8_t{0})), 0);
    EXPECT_EQ(w->WriteRegisters(kRunSlot, 0, 12, 1, Bytes(uint8_t{11})), 0);
    Save();
    StopTurbine();
    StartTurbine();
    EXPECT_EQ(Read<float>(*c, 7, 1), 500.0f);
    EXPECT_EQ(Read<float>(*c, 7, 3), 3.0f);
    EXPECT_EQ(Read<uint8_t>(*c, 6, 1), 0);

    // A length word one above the block: the file is not taken.
    StopTurbine();
    std::string cfg = File("AGA7.CFG");
    ASSERT_EQ(cfg.size(), 319u);
    // The block is 312 bytes, so 313 is the smallest length word above it. The byte appended below
    // makes the file 7 + 313 = 320 bytes, in step with its length word, so the refusal can't come
    // from a file that is too short. The 500 and 3 are still in the block, and reading 2047 and 1
    // shows that it was not used.
    const uint32_t length = 313;
    std::memcpy(cfg.data() + 3, &length, 4);
    cfg.push_back('\0');
    root.write("/qxData/AGA7-1/AGA7.CFG", cfg);
    StartTurbine();
    {
        SCOPED_TRACE("length word 313");
        expectDefaults(*c);
    }
}

TEST_F(Aga7HostTest, RegisterEdgeCasesAsAHostSeesThem)
{
    StartTurbine();
    Caga7App* run = Run();
    ASSERT_NE(run, nullptr);
    auto c = Connect(kReadCode);
    auto w = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(w, nullptr);
    // Created after both connections, so events logged up to here are not counted against the
    // first row.
    EventWatch events(*run);

    // Bits of this table only; the loop turns them into the separate fields of Aga7FeatureFlags.
    enum Flags : uint8_t { None = 0, FlagA = 1, FlagB = 2 };
    constexpr uint8_t kNoWrite = 255;
    struct Row {
        const char* what;
        uint8_t flags;  // feature flags of the run for the row (a subclass's or approval mode's)
        uint8_t array;  // kNoWrite: a read alone
        uint16_t index;
        char type;      // 'b' u8, 'h' u16, 'f' f32, 'd' f64
        double value;
        // Not looked at in rows that only read.
        bool accepted;
        // The full list in order, so an extra, missing or swapped code fails the row. An accepted
        // write may still expect none, as 7.4 := 5 does while the calc period is 6.
        Codes16 events;
        // Often not the register written, to show what a write does elsewhere. With unit 3 and
        // time base 1, 0.42 reads 3 << 2 | 1 = 0x0D; writing 7 to 6.2 adds 7 << 5 = 0xE0, giving
        // 0xED.
        uint8_t readArray;
        uint16_t readIndex;
        char readType;  // as type; 's' a text
        double expect;
        const char* text;
    };
    // Rows build on the state left by those above, so moving, adding or dropping one can change
    // later results. For example, 100 per hour reads 2400 per day, then 2.4 in thousands; writing
    // 4.8 there gives 4800 / 24 = 200 in 3.7. The K-factor points are entered at 120, 60 and 90,
    // and after the commit the first frequency reads 60.
    const Row rows[] = {
        // The rate period and the calc period (log period 3600 s).
        {"7.4 := 7, no divisor of 3600", None, 7, 4, 'f', 7, false, {}, 7, 4, 'f', 1, nullptr},
        {"7.4 := 0", None, 7, 4, 'f', 0, false, {}, 7, 4, 'f', 1, nullptr},
        {"7.4 := NaN", None, 7, 4, 'f', kNaN, false, {}, 7, 4, 'f', 1, nullptr},
        {"calc period 6", None, 1, 6, 'h', 6, true, {117}, 7, 4, 'f', 1, nullptr},
        {"7.4 := 5 with calc period 6: taken, no effect", None, 7, 4, 'f', 5, true, {}, 7, 4, 'f', 1, nullptr},
        {"calc period 4", None, 1, 6, 'h', 4, true, {117}, 7, 4, 'f', 1, nullptr},
        {"7.4 := 4", None, 7, 4, 'f', 4, true, {98}, 7, 4, 'f', 4, nullptr},
        {"calc period 90 with rate period 4", None, 1, 6, 'h', 90, true, {117, 98}, 7, 4, 'f', 30, nullptr},
        {"7.4 := 5 with calc period 90", None, 7, 4, 'f', 5, true, {98}, 7, 4, 'f', 5, nullptr},
        {"calc period 2 with rate period 5", None, 1, 6, 'h', 2, true, {117, 98}, 7, 4, 'f', 2, nullptr},
        {"calc period 7 with rate period 2", None, 1, 6, 'h', 7, true, {117}, 7, 4, 'f', 2, nullptr},
        // Units and rates: 100 SCF/h in the time bases and units.
        {"7.31 := 100 per hour, unit 0", None, 7, 31, 'f', 100, true, {}, 3, 7, 'f', 100, nullptr},
        {"per day, unit 0", None, 0, 42, 'b', 0x01, true, {}, 7, 31, 'f', 2400, nullptr},
        {"per day, unit 3", None, 0, 42, 'b', 0x0D, true, {}, 7, 31, 'f', 2.4, nullptr},
        {"its text", None, kNoWrite, 0, 'b', 0, true, {}, 8, 0, 's', 0, "MSCF/Day"},
        {"7.31 := 4.8 MSCF/Day", None, 7, 31, 'f', 4.8, true, {}, 3, 7, 'f', 200, nullptr},
        {"time base 3 reads per hour", None, 0, 42, 'b', 0x03, true, {}, 7, 31, 'f', 200, nullptr},
        {"and says so", None, kNoWrite, 0, 'b', 0, true, {}, 8, 0, 's', 0, "SCF/Hour"},
        {"7.31 := 150 in time base 3", None, 7, 31, 'f', 150, true, {}, 3, 7, 'f', 150, nullptr},
        {"input unit code 7", None, 6, 9, 'b', 7, true, {875}, 8, 4, 's', 0, "ACF/Hour"},
        {"input unit code 9 reads as 7", None, 6, 9, 'b', 9, true, {875}, 8, 4, 's', 0, "ACF/Hour"},
        {"per hour, unit 0 again", None, 0, 42, 'b', 0, true, {}, 7, 1, 'f', 2047, nullptr},
        // The fields of 0.42 one by one.
        {"6.3 := 3, corrected unit", None, 6, 3, 'b', 3, true, {}, 0, 42, 'b', 0x0C, nullptr},
        {"6.4 := 1, per day", None, 6, 4, 'b', 1, true, {}, 0, 42, 'b', 0x0D, nullptr},
        {"6.2 := 7, uncorrected unit", None, 6, 2, 'b', 7, true, {}, 0, 42, 'b', 0xED, nullptr},
        {"6.2 reads its field", None, kNoWrite, 0, 'b', 0, true, {}, 6, 2, 'b', 7, nullptr},
        {"uncorrected unit 7 is ACF", None, kNoWrite, 0, 'b', 0, true, {}, 8, 2, 's', 0, "ACF/Day"},
        {"0.42 := 0", None, 0, 42, 'b', 0, true, {}, 6, 3, 'b', 0, nullptr},
        // The K-factor.
        {"7.3 := NaN", None, 7, 3, 'f', kNaN, false, {}, 7, 3, 'f', 1, nullptr},
        {"7.3 := infinity", None, 7, 3, 'f', HUGE_VAL, false, {}, 7, 3, 'f', 1, nullptr},
        {"7.3 := 2", None, 7, 3, 'f', 2, true, {101}, 7, 3, 'f', 2, nullptr},
        {"6.6 := 1: pulses per unit volume", None, 6, 6, 'b', 1, true, {374}, 0, 111, 'b', 253, nullptr},
        // The meter-factor points (flag B).
        {"curve points 3", FlagB, 30, 9, 'b', 3, true, {457, 456}, 30, 8, 'b', 2, nullptr},
        {"point 2 rate", FlagB, 31, 10, 'f', 50, true, {466}, 31, 10, 'f', 50, nullptr},
        {"point 2 factor", FlagB, 31, 11, 'f', 1.01, true, {467}, 31, 11, 'f', 1.01, nullptr},
        {"point 1 factor NaN", FlagB, 31, 9, 'f', kNaN, false, {}, 31, 9, 'f', 1, nullptr},
        {"curve points 0 become 1", FlagB, 30, 9, 'b', 0, true, {457, 456}, 30, 9, 'b', 1, nullptr},
        {"points past it zeroed", FlagB, kNoWrite, 0, 'b', 0, true, {}, 31, 10, 'f', 0, nullptr},
        {"curve points 20 become 12", FlagB, 30, 9, 'b', 20, true, {457, 456}, 30, 9, 'b', 12, nullptr},
        {"curve points without flags", None, 30, 9, 'b', 2, false, {}, 30, 9, 'b', 12, nullptr},
        // The K-factor table (flag A).
        {"table enable", FlagA, 30, 4, 'b', 1, true, {358}, 30, 4, 'b', 1, nullptr},
        {"three points", FlagA, 30, 2, 'b', 3, true, {}, 30, 2, 'b', 3, nullptr},
        {"13 points", FlagA, 30, 2, 'b', 13, false, {}, 30, 2, 'b', 3, nullptr},
        {"point 1 frequency", FlagA, 32, 0, 'f', 120, true, {}, 32, 0, 'f', 120, nullptr},
        {"point 1 K-factor", FlagA, 33, 0, 'f', 2, true, {}, 33, 0, 'f', 2, nullptr},
        {"point 2 frequency", FlagA, 32, 1, 'f', 60, true, {}, 32, 1, 'f', 60, nullptr},
        {"point 2 K-factor", FlagA, 33, 1, 'f', 1, true, {}, 33, 1, 'f', 1, nullptr},
        {"point 3 frequency", FlagA, 32, 2, 'f', 90, true, {}, 32, 2, 'f', 90, nullptr},
        {"point 3 K-factor NaN", FlagA, 33, 2, 'f', kNaN, false, {}, 33, 2, 'f', 0, nullptr},
        {"point 3 K-factor", FlagA, 33, 2, 'f', 1.5, true, {}, 33, 2, 'f', 1.5, nullptr},
        {"commit: sorted, one event per value", FlagA, 30, 5, 'b', 1, true, {199, 211, 200, 212, 201, 213, 202, 864},
         32, 0, 'f', 60, nullptr},
        {"7.3 with the table on three points", FlagA, 7, 3, 'f', 4, false, {}, 30, 2, 'b', 3, nullptr},
        {"table points without flags", None, 30, 2, 'b', 2, false, {}, 30, 2, 'b', 3, nullptr},
        // Array 46 holds the run's own values.
        {"46.0 := 1", None, 46, 0, 'd', 1, false, {}, 46, 0, 'd', 0, nullptr},
    };

    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        {
            // The flags are set anew for each row, so none carry over. The block releases the lock
            // before the host writes and before events.Codes(), which takes the same lock itself.
            AppLockHold lock(run);
            run->FeatureFlags() = Aga7FeatureFlags{static_cast<uint8_t>(r.flags & FlagA ? 1 : 0),
                                                   static_cast<uint8_t>(r.flags & FlagB ? 1 : 0), 12, 0, 0};
        }
        if (r.array != kNoWrite) {
            std::string bytes;
            // The value is narrowed to the register's type before Bytes, so the host sends 1, 2, 4
            // or 8 bytes. NaN and infinity survive the cast to float.
            switch (r.type) {
            case 'b': bytes = Bytes(static_cast<uint8_t>(r.value)); break;
            case 'h': bytes = Bytes(static_cast<uint16_t>(r.value)); break;
            case 'f': bytes = Bytes(static_cast<float>(r.value)); break;
            default: bytes = Bytes(r.value); break;
            }
            const int result = w->WriteRegisters(kRunSlot, r.array, r.index, 1, bytes);
            // Only zero against non-zero is checked; the actual code is printed to help when a row
            // fails.
            EXPECT_EQ(result == 0, r.accepted) << "result " << result;
        }
        // Called in every row, even after a refusal or a read alone, because each call moves the
        // watch forward. Skipping one would charge its events to the next row.
        EXPECT_EQ(events.Codes(), r.events);
        switch (r.readType) {
        case 's': EXPECT_EQ(Text(*c, r.readArray, r.readIndex), r.text); break;
        case 'b': EXPECT_EQ(Read<uint8_t>(*c, r.readArray, r.readIndex), static_cast<uint8_t>(r.expect)); break;
        case 'h': EXPECT_EQ(Read<uint16_t>(*c, r.readArray, r.readIndex), static_cast<uint16_t>(r.expect)); break;
        case 'f': {
            const auto v = Read<float>(*c, r.readArray, r.readIndex);
            ASSERT_TRUE(v.has_value());
            // The tolerance is 1e-5 up to a magnitude of 1 and relative above it, so 2400 allows
            // 0.024. It is needed because 2.4 and 1.01 have no exact float. A NaN read back fails
            // here, so the refused NaN rows also prove that it was not stored.
            EXPECT_NEAR(*v, r.expect, 1e-5 * std::fmax(1.0, std::fabs(r.expect)));
            break;
        }
        default: {
            const auto v = Read<double>(*c, r.readArray, r.readIndex);
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(*v, r.expect);
            break;
        }
        }
    }
}

}  // namespace
}  // namespace qx::test
