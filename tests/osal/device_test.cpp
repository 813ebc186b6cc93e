// Simulated devices answer from and record to files under ROOT/dev.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <atomic>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "osal/osal.h"
#include "support/TempRoot.h"

namespace {

using qx::test::TempRoot;
using qx::test::TempRootTest;

using OsalDevice = TempRootTest;

// Opens simulated drivers by type and unit, sends them control codes or reads and writes, and
// checks both the return values and the files left under the test root. Those files work in both
// directions: some are knobs a test writes to change an answer, others are records of what a
// driver was told. An open driver follows the root in force at each call, which the tests use to
// play a second board. This helper passes one 32-bit value as a control code's input.
int ioctlU32(OSAL_DRIVER d, uint32_t code, uint32_t v) { return OSAL_ioctl(d, code, &v, 4, nullptr, 0, nullptr); }

TEST_F(OsalDevice, UnknownTypeDoesNotOpenAndUnknownCodesFail) {
  EXPECT_EQ(OSAL_driverOpen(999, 0), nullptr);
  struct Case {
    uint32_t type, code;
  };
  // Each of these types opens normally, so the error below comes from the code and not from the
  // open.
  for (Case c : {Case{OSAL_DEV_SYSTEM, 12345}, Case{OSAL_DEV_TOPOFSECOND, 1},
                 Case{OSAL_DEV_STARTUP_WATCHDOG, 1}, Case{OSAL_DEV_EEPROM, 1}, Case{OSAL_DEV_DISPLAY, 1}}) {
    OSAL_DRIVER d = OSAL_driverOpen(c.type, 0);
    ASSERT_NE(d, nullptr) << c.type;
    EXPECT_EQ(OSAL_ioctl(d, c.code, nullptr, 0, nullptr, 0, nullptr), OSAL_ERROR) << c.type;
    OSAL_driverClose(d);
  }
  // A null handle is answered with an error, not used.
  EXPECT_EQ(OSAL_ioctl(nullptr, 500, nullptr, 0, nullptr, 0, nullptr), OSAL_ERROR);
}

TEST_F(OsalDevice, SystemRebootIsRecordedNotDone) {
  OSAL_DRIVER d = OSAL_driverOpen(OSAL_DEV_SYSTEM, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(OSAL_ioctl(d, OSAL_IOCTL_SYS_REBOOT, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);
  EXPECT_NE(root.read("/dev/system/reboot.log").find("reboot requested"), std::string::npos);
  OSAL_driverClose(d);
}

TEST_F(OsalDevice, SystemTextsComeFromKnobsOrDefaults) {
  OSAL_DRIVER d = OSAL_driverOpen(OSAL_DEV_SYSTEM, 0);
  char name[16];
  uint32_t zero = 0, n = 0;
  ASSERT_EQ(OSAL_ioctl(d, OSAL_IOCTL_SYS_DEVICE_NAME, &zero, 4, name, sizeof name, &n), OSAL_OK);
  EXPECT_STREQ(name, "k7x86");
  root.write("/dev/system/devicename", "Station-Twelve-Long-Name\n");
  // The same open handle sees the new text, so the knob is read at each call and not only at
  // opening.
  ASSERT_EQ(OSAL_ioctl(d, OSAL_IOCTL_SYS_DEVICE_NAME, &zero, 4, name, sizeof name, &n), OSAL_OK);
  EXPECT_STREQ(name, "Station-Twelve-");  // cut to the 16-byte buffer
  // The count includes the terminator: 15 characters and the zero.
  EXPECT_EQ(n, 16u);
  char ver[65];
  ASSERT_EQ(OSAL_ioctl(d, OSAL_IOCTL_SYS_OS_VERSION2, nullptr, 0, ver, sizeof ver, nullptr), OSAL_OK);
  EXPECT_STREQ(ver, "2.1.0");
  OSAL_driverClose(d);
}

TEST_F(OsalDevice, StartupWatchdogRecordsArmServeAndStop) {
  OSAL_DRIVER d = OSAL_driverOpen(OSAL_DEV_STARTUP_WATCHDOG, 0);
  ASSERT_NE(d, nullptr);
  // There is a single watchdog, so unit 1 does not open.
  EXPECT_EQ(OSAL_driverOpen(OSAL_DEV_STARTUP_WATCHDOG, 1), nullptr);
  // A known code without its input gives the invalid-argument result, unlike the plain error for
  // an unknown code.
  EXPECT_EQ(OSAL_ioctl(d, OSAL_IOCTL_WDT_SET_TIMEOUT, nullptr, 0, nullptr, 0, nullptr), OSAL_ERR_INVAL);
  EXPECT_EQ(ioctlU32(d, OSAL_IOCTL_WDT_SET_TIMEOUT, 90000), OSAL_OK);
  EXPECT_EQ(OSAL_ioctl(d, OSAL_IOCTL_WDT_START, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);
  EXPECT_EQ(OSAL_ioctl(d, OSAL_IOCTL_WDT_START, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);  // serve
  EXPECT_EQ(OSAL_ioctl(d, OSAL_IOCTL_WDT_START, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);  // serve
  // The first start arms the watchdog and only later ones count as serves, so three starts give 2.
  EXPECT_EQ(root.read("/dev/watchdog/state"), "running=1\ntimeout=90000\nserves=2\n");
  EXPECT_EQ(OSAL_ioctl(d, OSAL_IOCTL_WDT_DISARM, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);
  std::string log = root.read("/dev/watchdog/watchdog.log");
  size_t a = log.find("timeout 90000"), b = log.find("start"), c = log.find("disarm");
  EXPECT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // A failed find gives the largest size_t, so a missing "disarm" would still satisfy the order
  // checks above. This line is what rules it out.
  EXPECT_NE(c, std::string::npos);
  EXPECT_NE(root.read("/dev/watchdog/state").find("running=0"), std::string::npos);
  EXPECT_EQ(OSAL_ioctl(d, OSAL_IOCTL_WDT_START, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);
  {
    TempRoot other;  // another board: its watchdog starts disarmed
    // The handle was opened under the first root, but this start acts on the new one. Timeout and
    // serves begin at 0 there, so the state belongs to the root and not to the handle.
    OSAL_ioctl(d, OSAL_IOCTL_WDT_START, nullptr, 0, nullptr, 0, nullptr);
    EXPECT_NE(other.read("/dev/watchdog/watchdog.log").find("start"), std::string::npos);
    EXPECT_EQ(other.read("/dev/watchdog/state"), "running=1\ntimeout=0\nserves=0\n");
  }
  OSAL_driverClose(d);
}

// The saved time and the watchdog's state are written in place each
// second: the file holds exactly the last write (what a restart reads),
// also when it was shorter than the one before or the file was replaced
// or removed meanwhile.
TEST_F(OsalDevice, PerSecondRecordsHoldTheirLastWriteInPlace) {
  OSAL_DRIVER e = OSAL_driverOpen(OSAL_DEV_EEPROM, 0);
  ASSERT_NE(e, nullptr);
  // Code 428 stores the six bytes of the saved time and 427 reads them back; no terminator is
  // passed or expected.
  auto save = [&](const char* six) { return OSAL_ioctl(e, 428, six, 6, nullptr, 0, nullptr); };
  auto load = [&] {
    char out[6] = {};
    uint32_t n = 0;
    // A short read counts as a failure too, so a comparison succeeds only with six bytes
    // delivered.
    return OSAL_ioctl(e, 427, nullptr, 0, out, sizeof out, &n) == OSAL_OK && n == 6 ? std::string(out, 6)
                                                                                  : std::string("failed");
  };
  ASSERT_EQ(save("ABCDEF"), OSAL_OK);
  EXPECT_EQ(root.read("/dev/eeprom/savedtime.bin"), "ABCDEF");
  ASSERT_EQ(save("GHIJKL"), OSAL_OK);
  EXPECT_EQ(root.read("/dev/eeprom/savedtime.bin"), "GHIJKL");
  EXPECT_EQ(load(), "GHIJKL");
  root.write("/dev/eeprom/savedtime.bin", "0123456789");  // rewritten behind its back, longer
  // A file that is too long is read only up to the first six bytes.
  EXPECT_EQ(load(), "012345");
  ASSERT_EQ(save("MNOPQR"), OSAL_OK);
  // The save must also cut the file. Overwriting alone would leave "MNOPQR6789".
  EXPECT_EQ(root.read("/dev/eeprom/savedtime.bin"), "MNOPQR");
  std::remove(root.host("/dev/eeprom/savedtime.bin").c_str());
  // The file has to be created again here; writing on through a handle to the removed one would
  // leave nothing to read under this path.
  ASSERT_EQ(save("STUVWX"), OSAL_OK);
  EXPECT_EQ(root.read("/dev/eeprom/savedtime.bin"), "STUVWX");
  {
    TempRoot other;  // another board: its own file
    ASSERT_EQ(save("YZ0123"), OSAL_OK);
    EXPECT_EQ(other.read("/dev/eeprom/savedtime.bin"), "YZ0123");
  }
  // With the other root gone the first one is in force again, and its file was not touched by the
  // save in between.
  EXPECT_EQ(root.read("/dev/eeprom/savedtime.bin"), "STUVWX");
  OSAL_driverClose(e);

  OSAL_DRIVER w = OSAL_driverOpen(OSAL_DEV_STARTUP_WATCHDOG, 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ioctlU32(w, OSAL_IOCTL_WDT_SET_TIMEOUT, 90000), OSAL_OK);
  // Setting the timeout alone does not arm the watchdog.
  EXPECT_EQ(root.read("/dev/watchdog/state"), "running=0\ntimeout=90000\nserves=0\n");
  EXPECT_EQ(ioctlU32(w, OSAL_IOCTL_WDT_SET_TIMEOUT, 5), OSAL_OK);  // shorter than before
  EXPECT_EQ(root.read("/dev/watchdog/state"), "running=0\ntimeout=5\nserves=0\n");
  // One start arms and ten serve, which also takes the counter from one digit to two.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(OSAL_ioctl(w, OSAL_IOCTL_WDT_START, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);
  EXPECT_EQ(root.read("/dev/watchdog/state"), "running=1\ntimeout=5\nserves=10\n");
  OSAL_driverClose(w);
}

TEST_F(OsalDevice, EepromIsAFileReadAndWrittenAtPositions) {
  OSAL_DRIVER d = OSAL_driverOpen(OSAL_DEV_EEPROM, 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(OSAL_driverSeek(d, 0, 0, nullptr), OSAL_OK);
  uint8_t buf[16];
  uint32_t n = 0;
  ASSERT_EQ(OSAL_driverRead(d, buf, 16, &n), OSAL_OK);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(buf[0], 0);  // a new EEPROM reads zeros
  // The read above moved the position to 16, so the write needs its own seek.
  EXPECT_EQ(OSAL_driverSeek(d, 144, 0, nullptr), OSAL_OK);
  ASSERT_EQ(OSAL_driverWrite(d, "1234567", 7, &n), OSAL_OK);
  OSAL_driverClose(d);
  std::string file = root.read("/dev/eeprom/unit1.bin");
  // The file has the full EEPROM size although only 7 bytes were written.
  ASSERT_EQ(file.size(), 8192u);
  EXPECT_EQ(file.substr(144, 7), "1234567");
  // bounds: no access past the end
  d = OSAL_driverOpen(OSAL_DEV_EEPROM, 1);
  EXPECT_EQ(OSAL_driverSeek(d, 8193, 0, nullptr), OSAL_ERR_INVAL);
  // Two bytes are left from 8190 to the end at 8192, so the read of 16 succeeds with a count of 2.
  // A seek past the end is refused outright.
  EXPECT_EQ(OSAL_driverSeek(d, 8190, 0, nullptr), OSAL_OK);
  ASSERT_EQ(OSAL_driverRead(d, buf, 16, &n), OSAL_OK);
  EXPECT_EQ(n, 2u);
  OSAL_driverClose(d);
}

TEST_F(OsalDevice, DisplayIsATwoLineTextFile) {
  OSAL_DRIVER d = OSAL_driverOpen(OSAL_DEV_DISPLAY, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(OSAL_ioctl(d, OSAL_IOCTL_LCD_CLEAR, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);
  uint32_t n;
  OSAL_driverSeek(d, 0, 0, nullptr);
  OSAL_driverWrite(d, "Quorralix.exe Startup", 21, &n);
  // Position 0x10000, which is 1 shifted by 16, is the start of the second line; position 0 is the
  // start of the first.
  OSAL_driverSeek(d, 0x10000, 0, nullptr);
  OSAL_driverWrite(d, "Exe Part No. 1234567-001", 24, &n);
  EXPECT_EQ(root.read("/dev/lcd/LCD0.txt"), "Quorralix.exe Startup\nExe Part No. 1234567-001\n");
  OSAL_driverSeek(d, 0, 0, nullptr);
  // One character is written over its equal, so an unchanged file shows that a write leaves the
  // rest of the line alone.
  OSAL_driverWrite(d, "Q", 1, &n);  // overwrite in place
  EXPECT_EQ(root.read("/dev/lcd/LCD0.txt"), "Quorralix.exe Startup\nExe Part No. 1234567-001\n");
  OSAL_ioctl(d, OSAL_IOCTL_LCD_CLEAR, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_EQ(root.read("/dev/lcd/LCD0.txt"), "\n\n");
  OSAL_driverClose(d);
}

TEST_F(OsalDevice, TopOfSecondSignalsFlaggedEventsAtSecondBoundaries) {
  // The last argument marks this event for the top-of-second signal. The plain one lacks it and
  // must stay unsignalled throughout.
  OSAL_EVENT tos = OSAL_event_create(nullptr, false, false, true);
  OSAL_EVENT plain = OSAL_event_create(nullptr, false, false);
  OSAL_DRIVER d = OSAL_driverOpen(OSAL_DEV_TOPOFSECOND, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(OSAL_ioctl(d, OSAL_IOCTL_TOS_RTC_STATUS, nullptr, 0, nullptr, 0, nullptr), 0);
  root.write("/dev/tos/rtc_status", "3\n");
  EXPECT_EQ(OSAL_ioctl(d, OSAL_IOCTL_TOS_RTC_STATUS, nullptr, 0, nullptr, 0, nullptr), 3);
  // The wait is longer than a second, so a running ticker would be noticed.
  EXPECT_EQ(OSAL_waitOne(tos, 1300), OSAL_WAIT_TIMEOUT);  // not started
  EXPECT_EQ(ioctlU32(d, OSAL_IOCTL_TOS_START, 1), OSAL_OK);
  ASSERT_EQ(OSAL_waitOne(tos, 1300), OSAL_WAIT_OBJECT_0);
  int64_t ms = OSAL_getLocalEpochMs() % 1000;
  // A wake-up may come up to 50 ms early or 200 ms late, so both ends of the millisecond range are
  // accepted.
  EXPECT_TRUE(ms < 200 || ms > 950) << ms;  // near the boundary
  EXPECT_EQ(OSAL_waitOne(tos, 1300), OSAL_WAIT_OBJECT_0);
  EXPECT_EQ(OSAL_waitOne(plain, 0), OSAL_WAIT_TIMEOUT);
  uint8_t stats[32];
  ASSERT_EQ(OSAL_ioctl(d, OSAL_IOCTL_TOS_STATISTICS, nullptr, 0, stats, 32, nullptr), OSAL_OK);
  EXPECT_GE(stats[0], 2);
  EXPECT_EQ(stats[20], 3);  // word 5: rtc status
  EXPECT_EQ(OSAL_ioctl(d, OSAL_IOCTL_TOS_STOP, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);
  // A tick may have come in before the stop took hold. Without this reset it would end the next
  // wait at once.
  OSAL_event_reset(tos);
  EXPECT_EQ(OSAL_waitOne(tos, 1300), OSAL_WAIT_TIMEOUT);
  OSAL_driverClose(d);
  OSAL_event_delete(tos);
  OSAL_event_delete(plain);
}

// Following a fake clock, the top of second fires as soon as the clock's
// second is stepped, and one real second after the last tick while the
// clock stands still.
std::atomic<int64_t> g_followNs{1767225600LL * 1000000000LL};
int64_t FollowWallNs() { return g_followNs.load(); }

TEST_F(OsalDevice, TopOfSecondFollowsASteppedClock) {
  OSAL_setWallClock(FollowWallNs);
  OSAL_tosFollowClock(true);
  OSAL_EVENT tos = OSAL_event_create(nullptr, false, false, true);
  OSAL_DRIVER d = OSAL_driverOpen(OSAL_DEV_TOPOFSECOND, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ioctlU32(d, OSAL_IOCTL_TOS_START, 1), OSAL_OK);
  ASSERT_EQ(OSAL_waitOne(tos, 1500), OSAL_WAIT_OBJECT_0);  // the clock stands: a real second
  for (int i = 0; i < 5; ++i) {
    // The reset comes before the step: a leftover tick would satisfy the wait too early, and a
    // reset after the step could wipe out the tick being waited for.
    OSAL_event_reset(tos);
    g_followNs.fetch_add(1000000000LL);
    const uint64_t start = OSAL_get_time_ms64();
    ASSERT_EQ(OSAL_waitOne(tos, 1500), OSAL_WAIT_OBJECT_0) << i;
    // With a real second between ticks the wait could take up to 1000 ms, so the 500 ms limit
    // shows that the step itself caused the signal.
    EXPECT_LT(OSAL_get_time_ms64() - start, 500u) << i;  // well before a real second
  }
  EXPECT_EQ(OSAL_ioctl(d, OSAL_IOCTL_TOS_STOP, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);
  OSAL_driverClose(d);
  OSAL_event_delete(tos);
  // Both settings are process-wide, so they are undone for later tests.
  OSAL_tosFollowClock(false);
  OSAL_setWallClock(nullptr);
}

// A second process on the same root sees the program running; one on
// another root does not.
int runningInChild(const std::string& rootPath) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child has its own memory, so this leaves the parent's root alone. It leaves through
    // _exit, which skips the exit handlers and stream buffers copied from the test process.
    OSAL_setRoot(rootPath.c_str());
    ::_exit(OSAL_processRunning("Quorralix.exe") ? 1 : 0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child that died from a signal gives -1, which matches neither expected answer.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(OsalDevice, SingleInstanceIsScopedToTheRoot) {
  EXPECT_EQ(OSAL_processRunning(L"Quorralix.exe"), 0);  // takes the lock
  EXPECT_EQ(OSAL_processRunning(L"Quorralix"), 0);      // same program, still us
  EXPECT_EQ(runningInChild(root.path()), 1);
  TempRoot other;
  // The lock taken above belongs to the first root, so the same program name is free under this
  // one.
  EXPECT_EQ(runningInChild(other.path()), 0);
  EXPECT_EQ(OSAL_processRunning("SomethingElse"), 0);
}

TEST_F(OsalDevice, LauncherSignalIsRecorded) {
  EXPECT_EQ(OSAL_signalStarted(3), OSAL_OK);
  EXPECT_NE(root.read("/dev/launcher/started.log").find("started 3"), std::string::npos);
}

// A device class added by a later subsystem.
class EchoDevice : public OSAL_Device {
 public:
  // Only the control call is overridden, so reading and writing fall back to the base class.
  int ioctl(uint32_t code, const void*, uint32_t, void*, uint32_t, uint32_t*) override {
    return code == 7 ? OSAL_OK : OSAL_ERROR;
  }
};
std::unique_ptr<OSAL_Device> makeEcho(uint32_t, uint32_t unit) {
  // A null result from the factory makes the open fail, which is how a class limits its units;
  // here 0 and 1 exist.
  if (unit > 1) return nullptr;
  return std::make_unique<EchoDevice>();
}

TEST_F(OsalDevice, NewDeviceClassesRegisterByType) {
  OSAL_registerDeviceClass(200, "echo", makeEcho);
  OSAL_DRIVER d = OSAL_driverOpen(200, 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(OSAL_ioctl(d, 7, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);
  EXPECT_EQ(OSAL_ioctl(d, 8, nullptr, 0, nullptr, 0, nullptr), OSAL_ERROR);
  uint32_t n = 5;
  // The base class answers a read with "not supported", a different result from the error for an
  // unknown control code.
  EXPECT_EQ(OSAL_driverRead(d, &n, 4, &n), OSAL_ERR_NOTSUP);
  OSAL_driverClose(d);
  EXPECT_EQ(OSAL_driverOpen(200, 2), nullptr);
  // The handle value outlives the close, and a call with it must be recognised as closed and give
  // an error.
  EXPECT_EQ(OSAL_ioctl(d, 7, nullptr, 0, nullptr, 0, nullptr), OSAL_ERROR);  // closed handle
}

}  // namespace
