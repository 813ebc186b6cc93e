// What rights entries allow, as a table: the order in which entries decide,
// levels, groups, and refusal without a granting entry.
#include <gtest/gtest.h>

#include "SecurityTestSupport.h"
#include "qxSecurity/SecurityRights.h"

namespace {

using namespace qx::test;
using Rights = std::vector<SecurityRight>;

// An entry for the app itself decides before one for its type, and a type entry before one for the
// type's group or for all apps, wherever they stand in the list. The deciding entry settles the
// answer: when its level is too low, a wider entry with a higher level does not help.
TEST(SecurityRights, AppAccessByTheFirstDecidingEntry)
{
    const Rights none;
    const Rights typeRead = {IdRight(4, kSecurityRead)};
    // With the type entry listed first, app 10 can get its write only from the later app entry;
    // app 11 of the same type 4 stays at read.
    const Rights typeReadAppWrite = {IdRight(4, kSecurityRead), AppRight(10, kSecurityWrite)};
    const Rights appRead = {AppRight(10, kSecurityRead), IdRight(4, kSecurityWrite)};
    // Between two entries for the same app the first one counts, so write is refused here although
    // the second entry would grant it.
    const Rights twoAppEntries = {AppRight(10, kSecurityRead), AppRight(10, kSecurityWrite)};
    const Rights groupWrite = {IdRight(kRightGroupMeasurement, kSecurityWrite)};
    const Rights typeBeforeGroup = {IdRight(kRightGroupMeasurement, kSecurityWrite), IdRight(4, kSecurityRead)};
    const Rights commGroupRead = {IdRight(kRightGroupComm, kSecurityRead)};
    const Rights group41 = {IdRight(kRightGroup41, kSecurityWrite)};
    const Rights allRead = {IdRight(kRightAllApps, kSecurityRead)};
    const Rights allAfterType = {IdRight(kRightAllApps, kSecurityWrite), IdRight(4, kSecurityRead)};
    // An entry of level 0 matches app 10 but grants nothing, so even a read is refused.
    const Rights levelZero = {AppRight(10, 0)};
    const Rights onlySpecial = {IdRight(kRightSecurityAdmin, kSecurityWrite)};
    const Rights onlyRegister = {RegRight(10, 5, 7, kSecurityWrite)};

    struct Case {
        const char* what;
        const Rights& rights;
        uint8_t app, type;
        uint16_t level;
        bool allowed;
    } cases[] = {
        {"no entries: nothing (not everything)", none, 10, 4, kSecurityRead, false},
        {"no entries, System app", none, 0, 0, kSecurityRead, false},
        {"type read: read", typeRead, 10, 4, kSecurityRead, true},
        {"type read: no write", typeRead, 10, 4, kSecurityWrite, false},
        {"type read: other type refused", typeRead, 11, 5, kSecurityRead, false},
        {"app entry overrides the type entry", typeReadAppWrite, 10, 4, kSecurityWrite, true},
        {"... not for another app of the type", typeReadAppWrite, 11, 4, kSecurityWrite, false},
        {"app entry decides before a wider type entry", appRead, 10, 4, kSecurityWrite, false},
        {"first app entry decides", twoAppEntries, 10, 4, kSecurityWrite, false},
        {"measurement group: type 4", groupWrite, 10, 4, kSecurityWrite, true},
        {"measurement group: type 107", groupWrite, 10, 107, kSecurityWrite, true},
        {"measurement group: not type 3", groupWrite, 1, 3, kSecurityRead, false},
        {"type entry decides before the group", typeBeforeGroup, 10, 4, kSecurityWrite, false},
        {"group still for other types", typeBeforeGroup, 10, 20, kSecurityWrite, true},
        {"comm group read: type 3", commGroupRead, 1, 3, kSecurityRead, true},
        {"comm group read: type 115 no write", commGroupRead, 1, 115, kSecurityWrite, false},
        {"group 301: type 41", group41, 20, 41, kSecurityWrite, true},
        {"group 301: not 40", group41, 20, 40, kSecurityRead, false},
        {"all apps read: any app", allRead, 0, 0, kSecurityRead, true},
        {"all apps read: no write", allRead, 0, 0, kSecurityWrite, false},
        {"type entry decides before all apps", allAfterType, 10, 4, kSecurityWrite, false},
        {"all apps for the rest", allAfterType, 1, 3, kSecurityWrite, true},
        {"level 0 entry: no read", levelZero, 10, 4, kSecurityRead, false},
        {"the special right is no app right", onlySpecial, 10, 4, kSecurityRead, false},
        {"a register entry is no app right", onlyRegister, 10, 4, kSecurityRead, false},
    };
    // A failed row reports the same source line as the others, so its text is printed to tell
    // which one it was.
    for (const Case& c : cases)
        EXPECT_EQ(RightsAllowApp(c.rights, c.app, c.type, c.level), c.allowed) << c.what;
}

// Register entries are compared by app, array and index together, and a write entry also covers
// reads. Special rights are looked up by id with RightLevel, which returns a level and not a yes
// or no.
TEST(SecurityRights, RegisterEntriesMatchExactlyAndSpecialRightsByTheLastEntry)
{
    // The admin right is listed twice, with level 1 and then 2; a lookup stopping at the first
    // entry, as app access does, would give 1.
    const Rights r = {RegRight(10, 5, 7, kSecurityWrite), RegRight(10, 5, 8, kSecurityRead),
                      IdRight(kRightSecurityAdmin, 1), IdRight(kRightSecurityAdmin, 2)};
    // Index 263 is 256 + 7, so its low byte equals that of the granted register 7; comparing only
    // one byte of the index would let it through.
    struct Case {
        Register reg;
        uint16_t level;
        bool allowed;
    } cases[] = {
        {{10, 5, 7}, kSecurityWrite, true}, {{10, 5, 7}, kSecurityRead, true},   {{10, 5, 8}, kSecurityWrite, false},
        {{10, 5, 8}, kSecurityRead, true},  {{10, 5, 9}, kSecurityRead, false},  {{10, 6, 7}, kSecurityRead, false},
        {{11, 5, 7}, kSecurityRead, false}, {{10, 5, 263}, kSecurityRead, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RightsAllowRegisterEntry(r, c.reg, c.level), c.allowed)
            << int(c.reg.app) << "." << int(c.reg.array) << "." << c.reg.index << " level " << c.level;
    EXPECT_EQ(RightLevel(r, kRightSecurityAdmin), 2);
    // A right without an entry has level 0, and so does one looked up in an empty list.
    EXPECT_EQ(RightLevel(r, kRightAllApps), 0);
    EXPECT_EQ(RightLevel({}, kRightSecurityAdmin), 0);
}

}  // namespace
