// Serial lines over a pseudo-terminal pair.
#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <thread>

#include "osal/osal.h"
#include "support/PtyPair.h"
#include "support/TempRoot.h"

namespace {

// Drives the serial calls with a pseudo-terminal as the line: the test plays the far end through
// the pair, and the driver opens the other end as COM1. The pair has to be mapped before the open,
// because a port without a map entry does not open. Tests send bytes across, change time-outs and
// line settings, and read the state file under the root for what a pty cannot show. The
// parameterised fixture repeats the settings tests over a table of line formats.
class OsalSerial : public qx::test::TempRootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    pty.mapAs("COM1:");
    dev = OSAL_driverOpen(OSAL_DEV_SERIAL, 1);
    ASSERT_NE(dev, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT has ended SetUp early, so dev may still be null here.
    if (dev) OSAL_driverClose(dev);
    OSAL_serialMapClear();
  }
  void setTimeouts(uint32_t interval, uint32_t mult, uint32_t constant) {
    // The last two fields are for writing: nothing per byte and a fixed 1000 ms.
    _COMMTIMEOUTS t{interval, mult, constant, 0, 1000};
    ASSERT_EQ(OSAL_serialSetTimeouts(dev, &t), OSAL_OK);
  }
  qx::test::PtyPair pty;
  OSAL_DRIVER dev = nullptr;
};

TEST_F(OsalSerial, BytesTravelBothWays) {
  uint32_t n = 0;
  // The length is given because the data holds a zero byte: five letters, 0x00 and 0xff make 7.
  ASSERT_EQ(OSAL_driverWrite(dev, "hello\x00\xff", 7, &n), OSAL_OK);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(pty.read(7, 2000), std::string("hello\x00\xff", 7));
  ASSERT_TRUE(pty.write(std::string("\x01\x02reply", 7)));
  // With both first values at their maximum, a read returns as soon as some bytes are there and
  // waits for the first at most the third value, as on Windows.
  setTimeouts(0xFFFFFFFF, 0xFFFFFFFF, 1000);
  char buf[32];
  std::string got;
  // One read may bring only part of the reply, so the pieces are joined until all 7 bytes are in.
  while (got.size() < 7) {
    ASSERT_EQ(OSAL_driverRead(dev, buf, sizeof buf, &n), OSAL_OK);
    got.append(buf, n);
  }
  EXPECT_EQ(got, std::string("\x01\x02reply", 7));
}

TEST_F(OsalSerial, ReadTimesOutAndWaitObjectSignalsInput) {
  setTimeouts(0xFFFFFFFF, 0xFFFFFFFF, 80);
  char buf[8];
  // Starts at 9 so that the 0 checked below must have been written by the read.
  uint32_t n = 9;
  uint32_t t0 = OSAL_get_time_ms();
  EXPECT_EQ(OSAL_driverRead(dev, buf, sizeof buf, &n), OSAL_TIMEOUT);
  EXPECT_EQ(n, 0u);
  // 5 ms less than the 80 ms asked for, to allow for clock rounding.
  EXPECT_GE(OSAL_DeltaTime(t0), 75u);
  OSAL_HANDLE w = OSAL_driverGetWaitObject(dev);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(OSAL_waitOne(w, 50), OSAL_WAIT_TIMEOUT);
  pty.write("x");
  EXPECT_EQ(OSAL_waitOne(w, 2000), OSAL_WAIT_OBJECT_0);
  // a multi-wait with an event sees the line too
  OSAL_EVENT e = OSAL_event_create(nullptr, false, false);
  OSAL_HANDLE both[2] = {e, w};
  // The answer is the index in the array: the event at 0 is not set, the line at 1 has input.
  // Waiting takes no byte, so the read below still gets the 'x'.
  EXPECT_EQ(OSAL_wait(both, 2, false, 2000), 1);
  OSAL_event_delete(e);
  EXPECT_EQ(OSAL_driverRead(dev, buf, 1, &n), OSAL_OK);
  EXPECT_EQ(buf[0], 'x');
}

TEST_F(OsalSerial, AbortEndsABlockingRead) {
  setTimeouts(0, 0, 0);  // no time-out at all
  std::atomic<int> r{-1};
  std::thread t([&] {
    char b[4];
    uint32_t n;
    r = OSAL_driverRead(dev, b, sizeof b, &n);
  });
  // Gives the thread time to enter the read, so that the abort meets a blocked call.
  OSAL_sleep(50);
  EXPECT_EQ(OSAL_ioctl(dev, OSAL_IOCTL_SER_ABORT, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);
  // With no time-out set, only the abort can end the read; if it did not, this join would hang.
  t.join();
  EXPECT_EQ(r, OSAL_ERR_INTR);
}

// One line format to apply; twoStop is the CSTOPB state expected in the terminal afterwards.
struct LineCase {
  uint32_t baud;
  uint8_t dataBits, parity, stopBits;
  bool twoStop;
};
// WithParamInterface adds the table parameter to the existing fixture, so SetUp and TearDown still
// open and close the line.
class OsalSerialLine : public OsalSerial, public ::testing::WithParamInterface<LineCase> {};

TEST_P(OsalSerialLine, SettingsReachTheTerminal) {
  const LineCase c = GetParam();
  _DCB d;
  ASSERT_EQ(OSAL_serialGetState(dev, &d), OSAL_OK);
  EXPECT_EQ(d.DCBlength, 28u);
  // BaudRate holds the terminal's speed code and not the plain rate, as the comparison with
  // cfgetospeed shows; the simulated state further down keeps the plain rate.
  d.BaudRate = OSAL_baudToCode(c.baud);
  d.ByteSize = c.dataBits;
  d.Parity = c.parity;
  d.StopBits = c.stopBits;
  ASSERT_EQ(OSAL_serialSetState(dev, &d), OSAL_OK);
  termios t;
  // On Linux the master end answers with the settings of the slave end, which is where the driver
  // made its change.
  ASSERT_EQ(tcgetattr(pty.masterFd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), OSAL_baudToCode(c.baud));
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
  // A Linux pty forces 8 data bits without parity, so those two are read
  // back from the recorded line state.
  std::string st = root.read("/dev/serial/COM1.state");
  // The newline is part of the search, so a longer number that starts with the same digit does not
  // match.
  EXPECT_NE(st.find("parity=" + std::to_string(c.parity) + "\n"), std::string::npos) << st;
  EXPECT_NE(st.find("data=" + std::to_string(c.dataBits) + "\n"), std::string::npos) << st;
  _DCB back;
  OSAL_serialGetState(dev, &back);
  EXPECT_EQ(back.BaudRate, d.BaudRate);
  EXPECT_EQ(back.Parity, c.parity);
  OSAL_SerialSimState s;
  OSAL_serialGetSimState(dev, &s);
  EXPECT_EQ(s.baud, c.baud);
}
INSTANTIATE_TEST_SUITE_P(
    Table, OsalSerialLine,
    ::testing::Values(LineCase{9600, 8, OSAL_NOPARITY, OSAL_ONESTOPBIT, false},
                      LineCase{1200, 7, OSAL_EVENPARITY, OSAL_ONESTOPBIT, false},
                      LineCase{19200, 8, OSAL_ODDPARITY, OSAL_TWOSTOPBITS, true},
                      LineCase{115200, 8, OSAL_NOPARITY, OSAL_TWOSTOPBITS, true},
                      LineCase{9600, 8, OSAL_EVENPARITY, OSAL_ONESTOPBIT, false},
                      LineCase{9600, 7, OSAL_EVENPARITY, OSAL_ONESTOPBIT, false}));

// Applied again with nothing else to change (a protocol reopening its line),
// a frame a pty cannot have is still taken: the line carries the bytes and
// the state keeps the frame.
TEST_P(OsalSerialLine, TheSameSettingsAreTakenAgain) {
  const LineCase c = GetParam();
  _DCB d;
  ASSERT_EQ(OSAL_serialGetState(dev, &d), OSAL_OK);
  d.BaudRate = OSAL_baudToCode(c.baud);
  d.ByteSize = c.dataBits;
  d.Parity = c.parity;
  d.StopBits = c.stopBits;
  d.flags |= 1u << 1;  // parity check, as the serial port asks
  // The first pass may change the line; the second and third ask for what is already set and must
  // succeed too.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(OSAL_serialSetState(dev, &d), OSAL_OK) << i;
  const std::string st = root.read("/dev/serial/COM1.state");
  EXPECT_NE(st.find("parity=" + std::to_string(c.parity) + "\n"), std::string::npos) << st;
  EXPECT_NE(st.find("data=" + std::to_string(c.dataBits) + "\n"), std::string::npos) << st;
  uint32_t n = 0;
  ASSERT_EQ(OSAL_driverWrite(dev, "\x3a\xff", 2, &n), OSAL_OK);
  EXPECT_EQ(pty.read(2, 2000), "\x3a\xff");
}

TEST_F(OsalSerial, UnsupportedBaudIsRefused) {
  _DCB d;
  OSAL_serialGetState(dev, &d);
  // 12345 is no known speed code; the call has to refuse it and not pick a near one.
  d.BaudRate = 12345;
  EXPECT_EQ(OSAL_serialSetState(dev, &d), OSAL_ERR_INVAL);
}

TEST_F(OsalSerial, LineStateAPtyCannotCarryIsRecorded) {
  EXPECT_EQ(OSAL_serialEscape(dev, OSAL_SETRTS), OSAL_OK);
  EXPECT_EQ(OSAL_serialEscape(dev, OSAL_SETDTR), OSAL_OK);
  EXPECT_EQ(OSAL_ioctl(dev, OSAL_IOCTL_SER_DUPLEX_1, nullptr, 0, nullptr, 0, nullptr), OSAL_ERROR);  // RS-232
  // Order matters: the duplex request just refused in RS-232 mode is accepted once the line is in
  // RS-485 mode.
  EXPECT_EQ(OSAL_ioctl(dev, OSAL_IOCTL_SER_RS485, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);
  EXPECT_EQ(OSAL_ioctl(dev, OSAL_IOCTL_SER_DUPLEX_1, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);
  EXPECT_EQ(OSAL_ioctl(dev, OSAL_IOCTL_SER_POWER_OFF, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);
  std::string st = root.read("/dev/serial/COM1.state");
  EXPECT_NE(st.find("rts=1\n"), std::string::npos) << st;
  EXPECT_NE(st.find("dtr=1\n"), std::string::npos);
  EXPECT_NE(st.find("mode=1\n"), std::string::npos);
  EXPECT_NE(st.find("duplex=1\n"), std::string::npos);
  EXPECT_NE(st.find("power=0\n"), std::string::npos);
  EXPECT_EQ(OSAL_serialEscape(dev, OSAL_CLRRTS), OSAL_OK);
  // The file follows each change, so a second read after clearing RTS shows the new value.
  EXPECT_NE(root.read("/dev/serial/COM1.state").find("rts=0\n"), std::string::npos);
  OSAL_SerialSimState s;
  OSAL_serialGetSimState(dev, &s);
  EXPECT_FALSE(s.rts);
  EXPECT_TRUE(s.dtr);
  EXPECT_EQ(s.mode, 1u);
}

TEST_F(OsalSerial, NamesWithoutMapEntryDoNotOpenAndTheMapFileIsRead) {
  EXPECT_EQ(OSAL_driverOpen(OSAL_DEV_SERIAL, 2), nullptr);
  qx::test::PtyPair second;
  // The same open failed before this file was written and must succeed after it, so the map has to
  // be consulted at open time. The line starting with # is skipped.
  root.write("/dev/serial.map", "# test lines\nCOM2: " + second.slavePath() + "\n");
  OSAL_DRIVER d2 = OSAL_driverOpen(OSAL_DEV_SERIAL, 2);
  ASSERT_NE(d2, nullptr);
  uint32_t n;
  OSAL_driverWrite(d2, "2", 1, &n);
  EXPECT_EQ(second.read(1, 2000), "2");
  OSAL_driverClose(d2);
  // The USB serial device has names of its own; the entries for COM1 and COM2 do not serve it.
  EXPECT_EQ(OSAL_driverOpen(OSAL_DEV_USBSERIAL, 1), nullptr);
}

}  // namespace
