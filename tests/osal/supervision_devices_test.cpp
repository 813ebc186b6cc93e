// The simulated devices of the System app's supervision: the CPU load knob,
// the board's supply and battery values and its cold-boot mark, the
// security switch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "osal/osal.h"
#include "support/TempRoot.h"

namespace {

using OsalSupervision = qx::test::TempRootTest;

TEST_F(OsalSupervision, TheLoadKnobSetsTheShareOfIdleTime)
{
    root.write("/dev/cpu/load", "95\n");
    uint32_t total0 = 0, total1 = 0;
    const uint32_t idle0 = OSAL_getIdleTime(&total0);
    OSAL_sleep(50);
    const uint32_t idle1 = OSAL_getIdleTime(&total1);
    const uint32_t total = total1 - total0, idle = idle1 - idle0;
    ASSERT_GE(total, 40u);
    // 5 % idle, within the rounding of the two readings.
    EXPECT_LE(idle, total / 20 + 1);
    EXPECT_GE(idle + 1, total / 20);
}

TEST_F(OsalSupervision, BoardValuesComeFromKnobsAndTheColdBootMarkIsRecorded)
{
    OSAL_DRIVER d = OSAL_driverOpen(OSAL_DEV_BOARD, 0);
    ASSERT_NE(d, nullptr);
    const struct {
        uint32_t code;
        const char* knob;
        const char* text;
        bool isFloat;
        double value;
    } cases[] = {
        {2, "/dev/board/charger_offset", "0.5\n", true, 0.5},
        {4, "/dev/board/battery_value", "1234\n", false, 1234},
        {5, "/dev/board/battery_capacity", "5000\n", false, 5000},
        {6, "/dev/board/battery_per_hour", "0.25\n", true, 0.25},
    };
    for (const auto& c : cases) {
        uint8_t out[4] = {};
        EXPECT_EQ(OSAL_ioctl(d, c.code, nullptr, 0, out, 4, nullptr), OSAL_ERROR) << c.code << " without its knob";
        root.write(c.knob, c.text);
        ASSERT_EQ(OSAL_ioctl(d, c.code, nullptr, 0, out, 4, nullptr), OSAL_OK) << c.code;
        if (c.isFloat) {
            float f = 0;
            std::memcpy(&f, out, 4);
            EXPECT_FLOAT_EQ(f, static_cast<float>(c.value)) << c.code;
        } else {
            const uint32_t v = out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
            EXPECT_EQ(v, static_cast<uint32_t>(c.value)) << c.code;
        }
    }
    root.write("/dev/board/charger_offset", "volts\n");
    uint8_t out[4] = {};
    EXPECT_EQ(OSAL_ioctl(d, 2, nullptr, 0, out, 4, nullptr), OSAL_ERROR) << "not a number";
    const uint32_t one = 1;
    EXPECT_EQ(OSAL_ioctl(d, 14, &one, 4, nullptr, 0, nullptr), OSAL_OK);
    EXPECT_NE(root.read("/dev/board/board.log").find("cold boot status 1"), std::string::npos);
    EXPECT_EQ(OSAL_ioctl(d, 14, nullptr, 0, nullptr, 0, nullptr), OSAL_ERR_INVAL);
    OSAL_driverClose(d);
}

// Every host request reads the switch: each change is seen by the next
// read, whether the knob is rewritten in place within the same second,
// replaced whole or removed.
TEST_F(OsalSupervision, EveryChangeOfTheSecuritySwitchIsSeenByTheNextRead)
{
    OSAL_DRIVER d = OSAL_driverOpen(OSAL_DEV_SECURITY_SWITCH, 0);
    ASSERT_NE(d, nullptr);
    auto read = [&] {
        uint8_t state = 0xFF;
        EXPECT_EQ(OSAL_ioctl(d, OSAL_IOCTL_SECURITY_SWITCH, nullptr, 0, &state, 1, nullptr), 0);
        return static_cast<int>(state);
    };
    EXPECT_EQ(read(), 0);  // no knob: off
    const std::string knob = root.path() + "/dev/security/switch";
    root.write("/dev/security/switch", "0\n");
    EXPECT_EQ(read(), 0);
    for (int i = 0; i < 40; ++i) {
        const int want = i % 2 == 0 ? 1 : 0;
        if (i % 4 < 2) {
            std::ofstream(knob, std::ios::trunc) << want << "\n";  // in place, same size
        } else {
            root.write("/dev/security/switch", want ? "1\n" : "0\n");
        }
        EXPECT_EQ(read(), want) << i;
        EXPECT_EQ(read(), want) << i;
    }
    // A knob last changed long ago, read twice (the value is kept), then
    // rewritten in place.
    root.write("/dev/security/switch", "1\n");
    const timespec past[2] = {{std::time(nullptr) - 10, 0}, {std::time(nullptr) - 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, knob.c_str(), past, 0), 0);
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(read(), 1);
    std::ofstream(knob, std::ios::trunc) << "0\n";
    EXPECT_EQ(read(), 0);
    root.write("/dev/security/switch", "1\n");
    EXPECT_EQ(read(), 1);
    std::remove(knob.c_str());
    EXPECT_EQ(read(), 0);
    OSAL_driverClose(d);
}

}  // namespace
