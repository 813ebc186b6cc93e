// Bounded copies into fixed character buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qxFile/BoundedString.h"

namespace {

TEST(StrCopyN, CopiesAtMostTheSmallerBoundAndZeroFills)
{
    char d[8];
    // Filling with X first exposes bytes that the copy fails to overwrite; the comparison covers
    // all 8 bytes, zeros included.
    std::memset(d, 'X', sizeof d);
    EXPECT_EQ(StrCopyN(d, 8, "abc", 10), 0);
    EXPECT_EQ(std::string(d, 8), std::string("abc\0\0\0\0\0", 8));

    std::memset(d, 'X', sizeof d);
    EXPECT_EQ(StrCopyN(d, 8, "abcdef", 3), 0);
    EXPECT_EQ(std::string(d, 8), std::string("abc\0\0\0\0\0", 8));

    // a fixed-width field: no terminator when the text fills it
    EXPECT_EQ(StrCopyN(d, 8, "abcdefghij", 10), 0);
    EXPECT_EQ(std::string(d, 8), "abcdefgh");

    std::memset(d, 'X', sizeof d);
    // A null source is reported with 1, yet the whole field is still cleared.
    EXPECT_EQ(StrCopyN(d, 8, nullptr, 4), 1);
    EXPECT_EQ(std::string(d, 8), std::string(8, '\0'));
    EXPECT_EQ(StrCopyN(nullptr, 8, "a", 1), 1);
    EXPECT_EQ(StrCopyN(d, 0, "a", 1), 0);
}

// Free room is size minus current length, and it must exceed count to leave space for the
// terminator: "abcde" in 10 has 5 free, so 4 more fit. A count of 0 is refused too.
TEST(StrCatN, AppendsOnlyWhenTheFreeRoomExceedsTheCount)
{
    struct Case {
        const char* start;
        uint32_t size;
        const char* src;
        uint32_t count;
        int rc;
        const char* result;
    } cases[] = {
        {"abcde", 10, "wxyz", 4, 0, "abcdewxyz"},   // free room 5 > 4
        {"abcdef", 10, "wxyz", 4, 1, ""},           // free room 4: refused, emptied
        {"ab", 10, "wxyz", 2, 0, "abwx"},           // at most count characters
        {"ab", 10, "w", 4, 0, "abw"},
        {"ab", 10, "w", 0, 1, ""},
        {"ab", 10, nullptr, 1, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " + " + (c.src ? c.src : "(null)"));
        // The array is larger than the size passed in, so the stated bound decides, not the real
        // one.
        char d[16] = {};
        std::strcpy(d, c.start);
        EXPECT_EQ(StrCatN(d, c.size, c.src, c.count), c.rc);
        EXPECT_STREQ(d, c.result);
    }
    // With no terminator inside the 4 bytes there is no end to append to, so the call fails and
    // empties the buffer.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(StrCatN(unterminated, 4, "x", 1), 1);
    EXPECT_EQ(unterminated[0], '\0');
    EXPECT_EQ(StrCatN(nullptr, 4, "x", 1), 1);
}

TEST(PathJoinN, JoinsWithOneSeparatorWithinTheBound)
{
    struct Case {
        const char* dir;
        const char* file;
        // The bound includes the terminator: "\Comm-1" (7), a separator and "Comm.cfg" (8) make 16
        // characters, so 17 fits and 16 does not.
        uint32_t size;
        int rc;
        const char* result;
    } cases[] = {
        {"\\Comm-1", "Comm.cfg", 65, 0, "\\Comm-1\\Comm.cfg"},
        {"\\Comm-1\\", "\\Comm.cfg", 65, 0, "\\Comm-1\\Comm.cfg"},
        {"\\Comm-1", "\\AlarmLog.cfg", 65, 0, "\\Comm-1\\AlarmLog.cfg"},
        {"\\Comm-1", "Comm.cfg", 17, 0, "\\Comm-1\\Comm.cfg"},  // exactly fits
        {"\\Comm-1", "Comm.cfg", 16, 1, ""},
        {"\\Comm-1", "x", 9, 1, ""},                 // no room for the separator and file
        {"\\abcdefgh", "x", 8, 1, ""},               // dir alone too long
        {"", "x", 8, 1, ""},
        {nullptr, "x", 8, 1, ""},
        {"\\d", nullptr, 8, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dir ? c.dir : "(null)") + " / " + (c.file ? c.file : "(null)"));
        char d[80];
        std::memset(d, 'X', sizeof d);
        EXPECT_EQ(PathJoinN(d, c.size, c.dir, c.file), c.rc);
        // Since the buffer starts full of X, an empty result proves that a refused join wrote a
        // terminator at the front.
        EXPECT_STREQ(d, c.result);
    }
}

}  // namespace
