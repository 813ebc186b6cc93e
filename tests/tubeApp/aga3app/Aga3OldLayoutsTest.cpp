// Files of the older layouts (header versions below 3, no length words) on
// the card at a warm start: the state file and the orifice class files are
// converted into the current blocks and saved back in the current layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Aga3AppFixture.h"

namespace qx::aga3test {
namespace {

// An old file built byte by byte: {type, version, 0} and a body of n bytes.
struct OldFile {
    std::string bytes;
    OldFile(uint8_t version, size_t body) : bytes(3 + body, '\0')
    {
        bytes[0] = static_cast<char>(kAga3AppType);
        bytes[1] = static_cast<char>(version);
    }
    template <typename T>
    OldFile& Put(size_t bodyOffset, T v)
    {
        std::memcpy(&bytes[3 + bodyOffset], &v, sizeof v);
        return *this;
    }
};

class Aga3OldLayoutsTest : public Aga3Test {
protected:
    // A cold run saved once, stopped, then the named file replaced.
    void ReplaceAfterColdStart(const char* name, const std::string& bytes, uint8_t method = 9)
    {
        Start();
        ASSERT_EQ(SetReg<uint8_t>(0, 9, method), 1);
        Run()->SaveFiles();
        dir = std::string("/qxData") + ToSlash(Run()->GetAppDir()) + "/";
        Stop();
        root.write(dir + name, bytes);
        Start();
    }
    void ExpectCurrentFiles()
    {
        Run()->SaveFiles();
        const struct {
            const char* name;
            uint16_t version;
            uint32_t length;
        } files[] = {{"Tube.DAT", kTubeDatVersion, 4024}, {"AGA3.CFG", kAga3CfgVersion, 32},
                     {"AGA3.DAT", kAga3DatVersion, 128}, {"AGA3.VOL", kAga3VolVersion, 888}};
        for (const auto& f : files) {
            SCOPED_TRACE(f.name);
            const std::string b = AppFile(f.name);
            ASSERT_EQ(b.size(), 7u + f.length);
            EXPECT_EQ(Field<uint16_t>(b.data(), 1), f.version);
            EXPECT_EQ(Field<uint32_t>(b.data(), 3), f.length);
        }
    }
    template <typename T>
    T StateField(size_t offset)
    {
        return Field<T>(&Run()->State(), offset);
    }
    std::string dir;
};

TEST_F(Aga3OldLayoutsTest, StateFileOfVersion2)
{
    const struct {
        const char* name;
        uint8_t version;
        size_t body;
        bool converts;
    } rows[] = {
        {"version 2, exact", 2, 2208, true},
        {"version 1, longer", 1, 2211 - 3 + 40, true},
        {"cut short", 2, 2207, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        OldFile f(r.version, r.body);
        f.Put<float>(440, 1.5f)            // an accumulator, widened
            .Put<uint16_t>(124, 0x1234)    // copied in place
            .Put<uint8_t>(2, 0x77)         // not taken
            .Put<float>(540 + 36, 2.5f)    // first short statistics block, volume
            .Put<uint32_t>(540 + 96 + 88, 0xA1B2C3D4u)  // second short block, word 88
            .Put<float>(1116 + 112 * 3 + 100, 3.25f)    // fourth long block, f32 100
            .Put<uint8_t>(1564, 0x5A)      // gas-quality source
            .Put<float>(2168 + 36, 4.5f);  // last widened value
        ReplaceAfterColdStart("Tube.DAT", f.bytes);
        if (r.converts) {
            EXPECT_EQ(StateField<double>(448), 1.5);
            EXPECT_EQ(StateField<uint16_t>(124), 0x1234);
            EXPECT_NE(StateField<uint8_t>(2), 0x77);
            EXPECT_EQ(StateField<double>(624 + 40), 2.5);
            EXPECT_EQ(StateField<uint32_t>(744 + 112), 0xA1B2C3D4u);
            EXPECT_EQ(StateField<double>(1752 + 120), 3.25);
            EXPECT_EQ(StateField<uint8_t>(1888), 0x5A);
            EXPECT_EQ(StateField<double>(2496 + 72), 4.5);
            ExpectCurrentFiles();
        } else {
            EXPECT_NE(StateField<double>(448), 1.5);
            EXPECT_NE(StateField<uint8_t>(1888), 0x5A);
        }
        Stop();
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

TEST_F(Aga3OldLayoutsTest, DataFileOfVersion2KeepsTheMethodFieldsOfOtherMethods)
{
    const struct {
        uint8_t method;
        bool methodFields;
    } rows[] = {{1, false}, {2, true}, {9, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(+r.method);
        OldFile f(2, 128 + 504);
        f.Put<float>(4, 12.5f)               // DP as read
            .Put<float>(128 + 0, 0.95f)      // Y
            .Put<float>(128 + 260 + 92, 1010.0f)  // heating value of the gas quality
            .Put<float>(128 + 436, 0.61f)    // Cd
            .Put<float>(128 + 440, 1234.0f)  // Qb
            .Put<float>(128 + 480, 1.5f)     // period volume, widened
            .Put<float>(128 + 500, 7.25f);   // last total, widened
        ReplaceAfterColdStart("AGA3.DAT", f.bytes, r.method);
        const Aga3CalcBlock& b = Run()->CalcBlock();
        EXPECT_FLOAT_EQ(Run()->DpState().dp, 12.5f);
        EXPECT_FLOAT_EQ(b.Y, 0.95f);
        EXPECT_FLOAT_EQ(b.gas.heatingValue, 1010.0f);
        EXPECT_EQ(b.Cd == 0.61f, r.methodFields);
        EXPECT_EQ(b.Qb == 1234.0f, r.methodFields);
        EXPECT_EQ(b.periodVolume == 1.5, r.methodFields);
        EXPECT_EQ(b.totals[3] == 7.25, r.methodFields);
        ExpectCurrentFiles();
        Stop();
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

TEST_F(Aga3OldLayoutsTest, ShortOldClassFilesAreNotTaken)
{
    const struct {
        const char* file;
        size_t body;
    } rows[] = {{"AGA3.CFG", 23}, {"AGA3.DAT", 127}, {"AGA3.DAT", 128 + 503}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        OldFile f(2, r.body);
        if (r.body >= 24)
            f.Put<float>(12, 999.0f);   // CFG: DP high limit
        f.Put<float>(8, 321.0f);        // CFG: DP low limit; DAT: DP used
        if (r.body > 128)
            f.Put<float>(128, 0.95f);   // DAT: Y
        ReplaceAfterColdStart(r.file, f.bytes);
        // nothing of a cut file is taken, not even its complete first part
        EXPECT_NE(Run()->ClassConfig().dpLow, 321.0f);
        EXPECT_NE(Run()->DpState().dpUsed, 321.0f);
        EXPECT_NE(Run()->CalcBlock().Y, 0.95f);
        Stop();
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

TEST_F(Aga3OldLayoutsTest, ConfigFileOfVersion2)
{
    OldFile f(2, 24);
    f.Put<float>(8, 1.25f).Put<float>(12, 300.0f).Put<float>(16, 0.5f);
    ReplaceAfterColdStart("AGA3.CFG", f.bytes);
    EXPECT_FLOAT_EQ(Run()->ClassConfig().dpLow, 1.25f);
    EXPECT_FLOAT_EQ(Run()->ClassConfig().dpHigh, 300.0f);
    EXPECT_FLOAT_EQ(Run()->ClassConfig().dpCutoff, 0.5f);
    ExpectCurrentFiles();
}

}  // namespace
}  // namespace qx::aga3test
