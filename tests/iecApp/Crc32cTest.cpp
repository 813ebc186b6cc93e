/*
 * Checks a CRC-32C that is built up in steps: init gives the running value, update takes in bytes
 * as often as needed, and finish turns it into the result. The result must not depend on how the
 * data is cut up, so the same bytes are fed whole, one at a time and in two parts. Two independent
 * calculations supply the expected values, a bitwise one in the test support and Python's crcmod.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "PackageTestSupport.h"
#include "iecApp/package/Crc32c.h"
#include "support/TempRoot.h"

namespace {

uint32_t Whole(const std::string& s)
{
    return Crc32c::finish(Crc32c::update(Crc32c::init(), s.data(), static_cast<uint32_t>(s.size())));
}

uint32_t ByteByByte(const std::string& s)
{
    uint32_t crc = Crc32c::init();
    for (char c : s)
        crc = Crc32c::update(crc, &c, 1);
    // An update with no data and a null pointer must leave the running value unchanged.
    return Crc32c::finish(Crc32c::update(crc, nullptr, 0));
}

}  // namespace

TEST(Crc32c, CheckValueOfTheDefinition)
{
    // the definition's check value; the bitwise form must agree with it
    EXPECT_EQ(pkgtest::BitwiseCrc32c("123456789"), 0xE3069283u);
    EXPECT_EQ(Whole("123456789"), 0xE3069283u);
    EXPECT_EQ(ByteByByte("123456789"), 0xE3069283u);
    EXPECT_EQ(Whole(""), 0u);
}

TEST(Crc32c, AgreesWithTheBitwiseFormOnRandomBuffers)
{
    // A fixed seed gives the same buffers on every run, so a failure can be repeated.
    std::mt19937 rng(68);
    for (size_t length : {1u, 7u, 255u, 256u, 8000u, 65537u}) {
        std::string s(length, '\0');
        for (char& c : s)
            c = static_cast<char>(rng());
        const uint32_t expected = pkgtest::BitwiseCrc32c(s);
        EXPECT_EQ(Whole(s), expected) << length;
        // fed in two uneven parts
        const size_t cut = length / 3;
        // For length 1 the cut is 0 and the first part is empty; for length 7 the parts are 2 and
        // 5 bytes.
        uint32_t crc = Crc32c::update(Crc32c::init(), s.data(), static_cast<uint32_t>(cut));
        crc = Crc32c::update(crc, s.data() + cut, static_cast<uint32_t>(length - cut));
        EXPECT_EQ(Crc32c::finish(crc), expected) << length;
    }
}

TEST(Crc32c, AgreesWithCrcmodOnRandomBuffers)
{
    // python3-crcmod's predefined "crc-32c" (under Debian's own python3),
    // an implementation of its own
    qx::test::TempRoot root;
    std::mt19937 rng(10143);
    std::string script = "import crcmod.predefined\nf = crcmod.predefined.mkCrcFun('crc-32c')\n";
    std::vector<uint32_t> ours;
    for (size_t length : {0u, 1u, 9u, 4096u, 100000u}) {
        std::string s(length, '\0');
        for (char& c : s)
            c = static_cast<char>(rng());
        const std::string name = root.host("/buf" + std::to_string(length));
        // The temporary stream closes at the end of the statement, so the file is complete before
        // Python opens it.
        std::ofstream(name, std::ios::binary) << s;
        script += "print('%08x' % f(open('" + name + "', 'rb').read()))\n";
        ours.push_back(Whole(s));
    }
    std::ofstream(root.host("/crc.py")) << script;
    const std::string out = root.host("/crc.txt");
    ASSERT_EQ(std::system(("/usr/bin/python3 " + root.host("/crc.py") + " > " + out).c_str()), 0);
    std::ifstream in(out);
    for (uint32_t crc : ours) {
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        // The script prints in the order of the loop above, one line per buffer.
        EXPECT_EQ(std::stoul(line, nullptr, 16), crc);
    }
}
