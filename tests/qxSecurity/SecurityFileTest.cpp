// The bytes of the security file: scramble, CRC, the reader's checks of
// every width, count and offset, and the version upgrade.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "SecurityTestSupport.h"

namespace {

using namespace qx::test;

// The users have two and three rights, so the second user's place depends on the first one's
// count: the first starts at 149, its rights at 217, and the second user at 149 + 68 + 2 * 7 =
// 231.
SecurityFileContent TwoUsers()
{
    SecurityFileContent c;
    c.header.portOptions[kPortCom1] = kPortOptionEnabled;
    c.header.portOptions[kPortNetwork] = kPortOptionBySwitch;
    c.users.push_back({"operator", "pw-1", {IdRight(4, kSecurityRead), AppRight(7, kSecurityWrite)}});
    c.users.push_back({"admin", "S3cret", {IdRight(kRightAllApps, kSecurityWrite), IdRight(kRightSecurityAdmin, 1),
                                           RegRight(7, 3, 300, kSecurityWrite)}});
    return c;
}

TEST(SecurityFile, ScrambleIsItsOwnInverseAndHidesTheText)
{
    // 1000 bytes cover the 383-byte table more than twice, so the repeat is compared across two
    // wraps.
    std::vector<uint8_t> b(1000);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> original = b;
    ScrambleSecurityBuffer(b.data(), static_cast<uint32_t>(b.size()));
    EXPECT_NE(b, original);
    // The table repeats every 383 bytes.
    for (size_t i = 0; i + 383 < b.size(); ++i)
        EXPECT_EQ(b[i] ^ original[i], b[i + 383] ^ original[i + 383]) << i;
    ScrambleSecurityBuffer(b.data(), static_cast<uint32_t>(b.size()));
    EXPECT_EQ(b, original);
}

// The configuration software uses the same table and seed: they never
// change.
TEST(SecurityFile, ScrambleTableAndCrcSeedAreFixed)
{
    // Scrambling zeros leaves the table's own bytes in the buffer, one full period of it.
    uint8_t b[383] = {};
    ScrambleSecurityBuffer(b, sizeof b);
    const uint8_t head[] = {0xBC, 0x05, 0x63, 0x11, 0x46, 0x5C, 0xC1, 0x57};
    const uint8_t tail[] = {0x7A, 0x40, 0x04, 0x4C};
    EXPECT_EQ(std::memcmp(b, head, sizeof head), 0);
    EXPECT_EQ(std::memcmp(b + 379, tail, sizeof tail), 0);
    // A file without users.
    const std::vector<uint8_t> plain = PlainFile(SecurityFileContent{});
    // Without users the file is the header alone. The ASSERT also guards the reads of bytes 33 and
    // 34 that follow.
    ASSERT_EQ(plain.size(), 149u);
    EXPECT_EQ(plain[33] | (plain[34] << 8), 0xDECD);
}

TEST(SecurityFile, BuiltFileReadsBackWithItsUsersRightsAndOptions)
{
    const SecurityFileContent c = TwoUsers();
    const std::vector<uint8_t> image = BuildSecurityImage(c);
    // A user takes 32 bytes of name, 32 of password and 4 of rights count, which makes 68; each
    // right takes 7. With two users and five rights the file has 149 + 136 + 35 = 320 bytes.
    ASSERT_EQ(image.size(), 149u + 2 * 68 + 5 * 7);
    // Scrambled: the tag and the passwords are not there in the clear.
    EXPECT_EQ(AsString(image).find("QXSR"), std::string::npos);
    EXPECT_EQ(AsString(image).find("S3cret"), std::string::npos);

    SecurityFileContent back;
    ASSERT_EQ(ParseSecurityFile(image.data(), static_cast<uint32_t>(image.size()), &back), SecurityFileStatus::Ok);
    // The tag is compared by its length of four, so it needs no terminating NUL.
    EXPECT_EQ(std::string(back.header.tag, 4), "QXSR");
    EXPECT_EQ(uint32_t{back.header.version}, 3u);
    EXPECT_EQ(uint32_t{back.header.headerSize}, 149u);
    EXPECT_EQ(back.header.portOptions[kPortCom1], kPortOptionEnabled);
    EXPECT_EQ(back.header.portOptions[kPortNetwork], kPortOptionBySwitch);
    ASSERT_EQ(back.users.size(), 2u);
    EXPECT_EQ(back.users[0].name, "operator");
    EXPECT_EQ(back.users[0].password, "pw-1");
    ASSERT_EQ(back.users[1].rights.size(), 3u);
    EXPECT_EQ(back.users[1].rights[0].Id(), kRightAllApps);
    EXPECT_EQ(back.users[1].rights[2].kind, kRightKindRegister);
    // The register index is stored low byte first: 300 is 0x2C in bytes[2] and 0x01 in bytes[3],
    // 44 + 256.
    EXPECT_EQ(back.users[1].rights[2].bytes[2] | (back.users[1].rights[2].bytes[3] << 8), 300);

    // The header's CRC is the CRC over the file with its field as zeros.
    const std::vector<uint8_t> plain = Unscrambled(image);
    uint16_t crc = 0;
    ASSERT_TRUE(SecurityFileCrc(plain.data(), static_cast<uint32_t>(plain.size()), &crc));
    EXPECT_EQ(crc, uint16_t{back.header.crc});
    EXPECT_EQ(crc, plain[33] | (plain[34] << 8));
}

TEST(SecurityFile, TheUncoveredRegionAndTheCrcFieldDoNotCount)
{
    SecurityFileContent c = TwoUsers();
    // The uncovered region starts at byte 105, so a length of 20 covers bytes 105 to 124. The next
    // lines change its first and last byte and one byte of the CRC field.
    c.header.uncoveredLength = 20;
    std::vector<uint8_t> plain = PlainFile(c);
    uint16_t crc = 0, again = 0;
    ASSERT_TRUE(SecurityFileCrc(plain.data(), static_cast<uint32_t>(plain.size()), &crc));
    plain[105] ^= 0xFF;
    plain[124] ^= 0x55;
    plain[33] ^= 0x12;
    ASSERT_TRUE(SecurityFileCrc(plain.data(), static_cast<uint32_t>(plain.size()), &again));
    EXPECT_EQ(crc, again);
    plain[125] ^= 1;  // first byte after the region
    ASSERT_TRUE(SecurityFileCrc(plain.data(), static_cast<uint32_t>(plain.size()), &again));
    EXPECT_NE(crc, again);
}

TEST(SecurityFile, EveryChangedByteOutsideTheRegionFailsTheCrc)
{
    const std::vector<uint8_t> image = BuildSecurityImage(TwoUsers());
    // The file is scrambled by XOR, so a bit flipped here flips the same bit of the plain file.
    // Flips in the header size or the widths also give BadCrc, so the CRC is judged before those
    // fields are.
    for (size_t i = 0; i < image.size(); ++i) {
        // A changed tag gives NoTag instead of BadCrc and is checked after the loop; the CRC field
        // itself is not covered by the CRC.
        if (i == 33 || i == 34 || (i >= 4 && i < 8))
            continue;
        std::vector<uint8_t> b = image;
        b[i] ^= 0x01;
        // Byte 40 makes the uncovered region reach past the end.
        EXPECT_EQ(ParseSecurityFile(b.data(), static_cast<uint32_t>(b.size()), nullptr),
                  i == 40 ? SecurityFileStatus::Malformed : SecurityFileStatus::BadCrc)
            << "byte " << i;
    }
    std::vector<uint8_t> b = image;
    b[5] ^= 0x01;  // the tag
    EXPECT_EQ(ParseSecurityFile(b.data(), static_cast<uint32_t>(b.size()), nullptr), SecurityFileStatus::NoTag);
}

// Cut at every length, both as it is (the CRC fails) and resealed with a
// matching CRC (the size checks must catch it): never Ok, never a read past
// the end (the sanitizer builds watch that).
TEST(SecurityFile, TruncatedFilesAreRefusedAtEveryLength)
{
    const std::vector<uint8_t> plain = PlainFile(TwoUsers());
    const std::vector<uint8_t> whole = Seal(plain);
    for (size_t len = 0; len < plain.size(); ++len) {
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(len));
        EXPECT_NE(ParseSecurityFile(cut.data(), static_cast<uint32_t>(cut.size()), nullptr), SecurityFileStatus::Ok)
            << len;
        // Sealing the plain prefix again gives it a CRC that matches, so the refusal has to come
        // from the size checks.
        std::vector<uint8_t> resealed = Seal(std::vector<uint8_t>(plain.begin(), plain.begin() + static_cast<long>(len)));
        const SecurityFileStatus s =
            ParseSecurityFile(resealed.data(), static_cast<uint32_t>(resealed.size()), nullptr);
        EXPECT_NE(s, SecurityFileStatus::Ok) << len;
        // The tag occupies bytes 4 to 7, so a shorter prefix cannot hold it and gets another
        // status; there it is enough that it is not Ok.
        if (len >= 8) {
            EXPECT_EQ(s, SecurityFileStatus::Malformed) << len;
        }
    }
    SecurityFileContent c;
    EXPECT_EQ(ParseSecurityFile(whole.data(), static_cast<uint32_t>(whole.size()), &c), SecurityFileStatus::Ok);
    // A null buffer is reported as Empty even when a length is given with it.
    EXPECT_EQ(ParseSecurityFile(nullptr, 10, nullptr), SecurityFileStatus::Empty);
}

TEST(SecurityFile, WidthsCountsAndOffsetsThatDoNotFitTheFileAreRefused)
{
    const std::vector<uint8_t> good = PlainFile(TwoUsers());
    const size_t firstUser = 149;
    // The rights count follows the name and password fields of 32 bytes each, at 149 + 64 = 213.
    const size_t firstCount = firstUser + 64;
    // Several rows sit just beyond a limit: the header needs 149 bytes, a name or password field
    // holds 32, the rights cannot start before the user's 68-byte head ends, and an entry needs at
    // least 7 bytes.
    struct Case {
        const char* what;
        size_t at;
        // The last row's count is chosen by its product: 0x24924925 * 7 is 2^32 + 3, which in 32
        // bits is just 3. A size check done in 32 bits would take the rights as fitting.
        uint32_t value;
    } cases[] = {
        {"header size 0", 0, 0},
        {"header size 148", 0, 148},
        {"header size past the end", 0, 100000},
        {"header size huge", 0, 0xFFFFFFFFu},
        {"name width 0", 12, 0},
        {"name width 33", 12, 33},
        {"name width huge", 12, 0xFFFFFFFFu},
        {"password width 0", 16, 0},
        {"password width 33", 16, 33},
        {"rights offset inside the head", 20, 67},
        {"rights offset huge", 20, 0xFFFFFFF0u},
        {"entry size 6", 24, 6},
        {"entry size huge", 24, 0xFFFFFFFFu},
        {"one user more", 28, 3},
        {"user count huge", 28, 0xFFFFFFFFu},
        {"rights count one more", firstCount, 3},
        {"rights count huge", firstCount, 0x7FFFFFFFu},
        {"rights count wraps the offset", firstCount, 0x24924925u},
    };
    // Each row damages one field of a fresh copy and seals it again, so the CRC matches and the
    // field's own check must refuse it.
    for (const Case& k : cases) {
        std::vector<uint8_t> p = good;
        PutU32(p, k.at, k.value);
        const std::vector<uint8_t> b = Seal(p);
        EXPECT_EQ(ParseSecurityFile(b.data(), static_cast<uint32_t>(b.size()), nullptr), SecurityFileStatus::Malformed)
            << k.what;
    }
    // An uncovered region reaching past the end.
    std::vector<uint8_t> p = good;
    // Bytes 39 and 40 hold the length of the uncovered region; 65535 bytes from offset 105 run far
    // past the 320 of the file.
    p[39] = 0xFF;
    p[40] = 0xFF;
    std::vector<uint8_t> b = Seal(p);
    EXPECT_EQ(ParseSecurityFile(b.data(), static_cast<uint32_t>(b.size()), nullptr), SecurityFileStatus::Malformed);
    // Too large to be read at all.
    std::vector<uint8_t> big(kSecurityMaxFileSize + 1, 0);
    // The buffer is all zeros and has no tag, yet the answer is TooLarge: the size is judged
    // before the content.
    EXPECT_EQ(ParseSecurityFile(big.data(), static_cast<uint32_t>(big.size()), nullptr), SecurityFileStatus::TooLarge);
}

TEST(SecurityFile, RandomHeadersWithAMatchingCrcNeverCrash)
{
    const std::vector<uint8_t> good = PlainFile(TwoUsers());
    // The fixed seed gives the same sequence in every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    int ok = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> p = good;
        const int changes = 1 + static_cast<int>(rng() % 4);
        for (int c = 0; c < changes; ++c) {
            const size_t at = rng() % p.size();
            if (at >= 4 && at < 8)
                continue;  // keep the tag
            p[at] = static_cast<uint8_t>(rng());
        }
        // About one file in three is also cut, to a length from 0 up to its full size.
        if (rng() % 3 == 0)
            p.resize(rng() % (p.size() + 1));
        const std::vector<uint8_t> b = Seal(p);
        SecurityFileContent c;
        if (ParseSecurityFile(b.data(), static_cast<uint32_t>(b.size()), &c) == SecurityFileStatus::Ok) {
            ++ok;
            // Whatever widths a changed header claims, a file that loads must not yield texts
            // longer than their fields.
            for (const SecurityUser& u : c.users) {
                EXPECT_LE(u.name.size(), kSecurityFieldWidth);
                EXPECT_LE(u.password.size(), kSecurityFieldWidth);
            }
        }
    }
    EXPECT_GT(ok, 0);  // changes of names, passwords and rights still load
}

TEST(SecurityFile, NamesAndPasswordsEndAtTheirWidthOrTheirFirstNul)
{
    SecurityFileContent c;
    // 32 characters fill the field and leave no room for a NUL, so only the width can end them.
    c.users.push_back({std::string(32, 'n'), std::string(32, 'p'), {}});
    c.users.push_back({"short", "pw", {}});
    std::vector<uint8_t> p = PlainFile(c);
    // A smaller width shortens what is read but does not move the fields: the password is still
    // found 32 bytes into the user, not right after a 10-byte name.
    PutU32(p, 12, 10);  // name width 10
    PutU32(p, 16, 5);   // password width 5
    const std::vector<uint8_t> b = Seal(p);
    SecurityFileContent back;
    ASSERT_EQ(ParseSecurityFile(b.data(), static_cast<uint32_t>(b.size()), &back), SecurityFileStatus::Ok);
    EXPECT_EQ(back.users[0].name, std::string(10, 'n'));
    EXPECT_EQ(back.users[0].password, std::string(5, 'p'));
    EXPECT_EQ(back.users[1].name, "short");
    EXPECT_EQ(back.users[1].password, "pw");
}

TEST(SecurityFile, LongerEntriesAndLaterRightsOffsetsAreHonoured)
{
    // Entries of 10 bytes from offset 72: as another writer may lay them out.
    std::vector<uint8_t> p(149, 0);
    const std::vector<uint8_t> header = PlainFile(SecurityFileContent{});
    std::copy(header.begin(), header.begin() + 149, p.begin());
    // The rights start at 72 instead of 68, leaving four unused bytes after the count, and each
    // 10-byte entry has three spare bytes behind its 7.
    PutU32(p, 20, 72);
    PutU32(p, 24, 10);
    PutU32(p, 28, 1);
    std::vector<uint8_t> user(72 + 2 * 10, 0);
    std::memcpy(user.data(), "bob", 3);
    std::memcpy(user.data() + 32, "pw", 2);
    PutU32(user, 64, 2);
    const SecurityRight a = AppRight(9, 2), t = IdRight(4, 1);
    // The entries are copied as raw bytes, so SecurityRight must have the layout of the file.
    std::memcpy(user.data() + 72, &a, sizeof a);
    // The second entry is at 72 + 10 = 82; a reader stepping by 7 would look at 79 and get the
    // wrong bytes.
    std::memcpy(user.data() + 82, &t, sizeof t);
    p.insert(p.end(), user.begin(), user.end());
    const std::vector<uint8_t> b = Seal(p);
    SecurityFileContent back;
    ASSERT_EQ(ParseSecurityFile(b.data(), static_cast<uint32_t>(b.size()), &back), SecurityFileStatus::Ok);
    ASSERT_EQ(back.users.size(), 1u);
    ASSERT_EQ(back.users[0].rights.size(), 2u);
    EXPECT_EQ(back.users[0].rights[0].kind, kRightKindApp);
    EXPECT_EQ(back.users[0].rights[0].bytes[0], 9);
    EXPECT_EQ(back.users[0].rights[1].Id(), 4);
}

TEST(SecurityFile, UpgradeInsertsTheOptionsOfCom3ToCom8AndANewCrc)
{
    const SecurityFileContent c = TwoUsers();
    std::vector<uint8_t> plain = Unscrambled(Version2File(c));
    // The old header lacks one option byte for each of the six ports COM3 to COM8.
    ASSERT_EQ(plain.size(), BuildSecurityImage(c).size() - 6);
    bool upgraded = false;
    ASSERT_TRUE(UpgradeSecurityPlain(plain, &upgraded));
    EXPECT_TRUE(upgraded);
    const std::vector<uint8_t> b = Seal(plain);  // keeps the CRC the upgrade set
    SecurityFileContent back;
    ASSERT_EQ(ParseSecurityFile(b.data(), static_cast<uint32_t>(b.size()), &back), SecurityFileStatus::Ok);
    EXPECT_EQ(uint32_t{back.header.version}, 3u);
    EXPECT_EQ(uint32_t{back.header.headerSize}, 149u);
    EXPECT_EQ(back.header.portOptions[kPortCom1], kPortOptionEnabled);
    // The inserted options are 0xFF, a value that PortOptionText shows as "Unknown Option", not as
    // disabled or enabled.
    for (int p = kPortCom3; p <= kPortCom8; ++p)
        EXPECT_EQ(back.header.portOptions[p], 0xFF) << p;
    ASSERT_EQ(back.users.size(), 2u);
    EXPECT_EQ(back.users[1].name, "admin");

    // A version-3 file is left as it is.
    std::vector<uint8_t> v3 = PlainFile(c);
    const std::vector<uint8_t> before = v3;
    // The flag is still true from the first upgrade, so this also shows that the call clears it
    // when there is nothing to do.
    ASSERT_TRUE(UpgradeSecurityPlain(v3, &upgraded));
    EXPECT_FALSE(upgraded);
    EXPECT_EQ(v3, before);
}

TEST(SecurityFile, AnOldFileWithABadCrcIsNotUpgradedIntoAValidOne)
{
    std::vector<uint8_t> plain = Unscrambled(Version2File(TwoUsers()));
    // The old header ends at 143, so byte 160 lies in the first user's name field. If the upgrade
    // set a new CRC without checking the old one, this damage would pass as valid.
    plain[160] ^= 0x20;  // a user's name
    const std::vector<uint8_t> before = plain;
    // Starting from true shows that a failed upgrade writes false itself. The buffer must also
    // come back unchanged.
    bool upgraded = true;
    EXPECT_FALSE(UpgradeSecurityPlain(plain, &upgraded));
    EXPECT_FALSE(upgraded);
    EXPECT_EQ(plain, before);
    // The tag is right but 60 bytes are less than a header, so the upgrade must fail on the size.
    std::vector<uint8_t> tiny(60, 0);
    std::memcpy(&tiny[4], "QXSR", 4);
    EXPECT_FALSE(UpgradeSecurityPlain(tiny, &upgraded));
}

TEST(SecurityFile, OptionTextsAndConstantTimeCompare)
{
    EXPECT_STREQ(PortOptionText(0), "Disabled");
    EXPECT_STREQ(PortOptionText(1), "Enabled");
    EXPECT_STREQ(PortOptionText(2), "Enabled by Security Switch");
    EXPECT_STREQ(PortOptionText(3), "Unknown Option");
    EXPECT_STREQ(PortOptionText(0xFF), "Unknown Option");
    // The differing byte is once the last and once the first, so both ends are compared. Only the
    // results are checked here, not the time taken.
    EXPECT_TRUE(SecureEquals("abcd", "abcd", 4));
    EXPECT_FALSE(SecureEquals("abcd", "abcD", 4));
    EXPECT_FALSE(SecureEquals("xbcd", "abcd", 4));
}

}  // namespace
