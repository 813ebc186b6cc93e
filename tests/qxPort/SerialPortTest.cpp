// Serial ports over pseudo-terminal pairs: the program's end is the slave,
// the test plays the far end on the master.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "osal/osal.h"
#include "qxPort/qxSerialPort.h"
#include "support/PtyPair.h"
#include "support/TempRoot.h"

namespace {

using qx::test::PtyPair;

// Value of key in a "key=value" state file ("" when missing).
std::string stateValue(const std::string& text, const std::string& key) {
  size_t at = text.find(key + "=");
  // The key must stand at the start of the text or of a line; a first match in the middle of a
  // line gives "".
  if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return {};
  size_t end = text.find('\n', at);
  // For "baud=9600\n" the match is at 0 and the newline at 9, so 9 - 0 - 4 - 1 = 4 characters are
  // taken from position 5. Without a closing newline the length is huge and substr stops at the
  // end of the text.
  return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

class SerialPortTest : public qx::test::TempRootTest {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // terminal pair.
    ASSERT_TRUE(pty.ok());
    pty.mapAs("COM1:");
  }
  // The name map outlives a single test; a mapping left behind would point the next one at a
  // terminal that is gone.
  void TearDown() override { OSAL_serialMapClear(); }
  // The state file is named after the unit without the colon of the device name.
  std::string state(const char* unit = "COM1") {
    return root.read(std::string("/dev/serial/") + unit + ".state");
  }
  PtyPair pty;
};

struct NameCase {
  const char* name;
  bool opens;
};

// A name must be upper case, have a number without leading zeros and end in a colon. "COM7:" is
// well formed but mapped to nothing, and the number in "COM99999999999:" doesn't fit 32 bits; both
// fail to open.
TEST_F(SerialPortTest, DeviceNamesFollowTheirRules) {
  PtyPair com12, usb;
  com12.mapAs("COM12:");
  usb.mapAs("USB1:");
  const NameCase cases[] = {
      {"COM1:", true},  {"COM12:", true},  {"com1:", false}, {"COM012:", false}, {"COM1", false},
      {"COM:", false},  {"COMX:", false},  {"COM1x:", false}, {"None", false},   {"none", false},
      {"", false},      {"LCD0:", true},   {"USB1:", true},  {"COM7:", false},   {"COM99999999999:", false},
  };
  for (const auto& c : cases) {
    CSerialPort p;
    EXPECT_EQ(p.Open(c.name), c.opens) << c.name;
    EXPECT_EQ(p.IsOpen(), c.opens) << c.name;
    EXPECT_EQ(p.GetConnectionId() != 0, c.opens) << c.name;
    // The name is kept even when the open fails.
    EXPECT_EQ(p.GetName().Narrow(), c.name);
  }
  CSerialPort u;
  ASSERT_TRUE(u.Open("USB1:"));
  EXPECT_TRUE(u.IsUsbLink());
  EXPECT_FALSE(u.IsCom0());
}

TEST_F(SerialPortTest, DisplayDeviceTakesText) {
  CSerialPort p;
  // Opens without a terminal behind it: what is written ends up in a text file.
  ASSERT_TRUE(p.Open("LCD0:"));
  EXPECT_EQ(p.Write(reinterpret_cast<const uint8_t*>("SLEEP"), 5), 5);
  EXPECT_EQ(root.read("/dev/lcd/LCD0.txt").substr(0, 5), "SLEEP");
}

// One row of the rounding table: the baud code, the time-out asked for and the one the port will
// use.
struct TimeoutCase {
  uint8_t baudCode;
  uint32_t ms;
  uint32_t applied;
};

// The results fit whole slots plus 1 ms. At code 3 a slot is 80 ms: 1000 needs 13 slots, 1040, and
// becomes 1041, while 0 needs none and becomes 1. Code 9 is not in the list and behaves like code
// 3. The largest value is held just below the 32-bit limit instead of wrapping round to a tiny
// time-out.
TEST(SerialTimeouts, ReadTimeoutIsRoundedToWholeSlotsOfTheBaudRate) {
  const TimeoutCase cases[] = {
      {0, 1000, 1281}, {3, 1000, 1041}, {7, 1000, 1002}, {3, 0, 1},     {4, 40, 41},
      {5, 100, 106},   {6, 100, 113},   {9, 1000, 1041}, {1, 1, 321},   {3, 0xFFFFFFFFu, 0xFFFFFFFEu},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CSerialPort::RoundReadTimeout(c.baudCode, c.ms), c.applied) << int(c.baudCode) << " " << c.ms;
  // The time on the wire is added to the read time-out. The results fit 12 bits a byte: 120 bytes
  // at 9600 baud take 150 ms, and 1041 + 150 = 1191; 10 bytes at 1200 baud take 100 ms.
  EXPECT_EQ(CSerialPort::WriteTimeoutFor(3, 120, 1041), 1191u);
  EXPECT_EQ(CSerialPort::WriteTimeoutFor(0, 10, 0), 100u);
  // A code outside the list falls back to 9600 baud.
  EXPECT_EQ(CSerialPort::BaudOf(8), 9600u);
}

TEST_F(SerialPortTest, AppliedReadTimeoutsAndUsbLink) {
  CSerialPort p;
  ASSERT_TRUE(p.Open("COM1:"));
  ASSERT_TRUE(p.Configure(0, 8, 0, 1, 0, 1000));
  EXPECT_EQ(p.GetReadTimeout(), 1281u);
  ASSERT_TRUE(p.Configure(7, 8, 0, 1, 0, 1000));
  EXPECT_EQ(p.GetReadTimeout(), 1002u);
  PtyPair usb;
  usb.mapAs("USB1:");
  CSerialPort u;
  ASSERT_TRUE(u.Open("USB1:"));
  ASSERT_TRUE(u.Configure(0, 8, 0, 1, 0, 1000));
  // A USB link has no slots to fit, so the time-out stays exactly as asked, where COM1 turns the
  // same 1000 into 1281.
  EXPECT_EQ(u.GetReadTimeout(), 1000u);
}

TEST_F(SerialPortTest, ReadTimesOutAfterTheRoundedTime) {
  struct Case {
    uint8_t baud;
    uint32_t ms;
    uint32_t expected;
  };
  // Short time-outs show the rounding best: at code 0 a slot is 640 ms, so 100 becomes 641; at
  // code 7 it is 7 ms, so 150 takes 22 slots, 154, and becomes 155.
  for (const Case c : {Case{3, 100, 161}, Case{0, 100, 641}, Case{7, 150, 155}}) {
    CSerialPort p;
    ASSERT_TRUE(p.Open("COM1:"));
    ASSERT_TRUE(p.Configure(c.baud, 8, 0, 1, 0, c.ms));
    ASSERT_EQ(p.GetReadTimeout(), c.expected);
    uint32_t t0 = OSAL_get_time_ms();
    EXPECT_EQ(p.ReadByte(), -1);
    uint32_t el = OSAL_DeltaTime(t0);
    // Two milliseconds of slack for the clock's steps below, and 300 above for a busy machine.
    EXPECT_GE(el + 2, c.expected) << int(c.baud);
    EXPECT_LT(el, c.expected + 300) << int(c.baud);
  }
}

// The arguments given to Configure, then the texts expected in the state file; the two sides use
// different codes for parity and stop bits.
struct LineCase {
  uint8_t baud, dataBits, parity, stopBits;
  const char* stBaud;
  const char* stData;
  const char* stParity;  // record values: 1 odd, 2 even
  const char* stStop;    // record values: 0 one, 2 two
};

TEST_F(SerialPortTest, BytesBothWaysAtSeveralLineSettings) {
  // Parity 1 is recorded as 2 (even) and parity 2 as 1 (odd). Stop bits 0 and 2 both mean two. In
  // the last row 9 data bits and parity 5 are out of range and fall back to 8 and none.
  const LineCase cases[] = {
      {3, 8, 0, 1, "9600", "8", "0", "0"},    {0, 7, 1, 0, "1200", "7", "2", "2"},
      {4, 8, 2, 1, "19200", "8", "1", "0"},   {7, 8, 0, 2, "115200", "8", "0", "2"},
      {6, 9, 5, 1, "57600", "8", "0", "0"},
  };
  for (const auto& c : cases) {
    CSerialPort p;
    ASSERT_TRUE(p.Open("COM1:"));
    ASSERT_TRUE(p.Configure(c.baud, c.dataBits, c.parity, c.stopBits, 0, 500));
    std::string st = state();
    EXPECT_EQ(stateValue(st, "baud"), c.stBaud) << st;
    EXPECT_EQ(stateValue(st, "data"), c.stData) << st;
    EXPECT_EQ(stateValue(st, "parity"), c.stParity) << st;
    EXPECT_EQ(stateValue(st, "stop"), c.stStop) << st;
    EXPECT_EQ(stateValue(st, "mode"), "0");

    // The length is passed along because the text holds a zero byte, which would end it early.
    const std::string out("\x01\x02\x00\xff hello", 10);
    EXPECT_EQ(p.Write(reinterpret_cast<const uint8_t*>(out.data()), 10), 10);
    EXPECT_EQ(pty.read(10, 2000), out);
    // Zero, a byte above 0x7F and a carriage return with newline must arrive unchanged: the line
    // has to run raw, without text translation.
    const std::string in("\x7e\x00\x80reply\r\n", 10);
    ASSERT_TRUE(pty.write(in));
    uint8_t buf[16] = {0};
    ASSERT_EQ(p.ReadBlock(buf, 10), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), in);
  }
}

TEST_F(SerialPortTest, RtsIsRecordedAndRs485DropsTheEcho) {
  CSerialPort p;
  ASSERT_TRUE(p.Open("COM1:"));
  ASSERT_TRUE(p.Configure(3, 8, 0, 1, 0, 100));
  p.SetRts(true, 0);
  EXPECT_EQ(stateValue(state(), "rts"), "1");
  p.SetRts(false, 0);
  EXPECT_EQ(stateValue(state(), "rts"), "0");

  // RS-232: what arrives while sending stays.
  p.SetRts(true, 0);
  ASSERT_TRUE(pty.write("abc"));
  OSAL_sleep(30);
  // Dropping RTS ends the transmission. This is the moment when RS-485 throws away received bytes
  // and RS-232 must not.
  p.SetRts(false, 0);
  EXPECT_EQ(p.ReadByte(), 'a');
  // Clears the "b" and "c" still waiting, so they can't be mistaken for an echo below.
  p.Purge(kPurgeRxClear);

  // Two-wire RS-485: the echo of the own transmission is dropped.
  ASSERT_TRUE(p.Configure(3, 8, 0, 1, 1, 100));
  EXPECT_EQ(stateValue(state(), "mode"), "1");
  EXPECT_EQ(p.GetInterfaceMode(), 1);
  p.SetRts(true, 0);
  EXPECT_EQ(p.Write(reinterpret_cast<const uint8_t*>("xyz"), 3), 3);
  EXPECT_EQ(pty.read(3, 1000), "xyz");
  ASSERT_TRUE(pty.write("xyz"));  // the echo
  // Gives the echo time to reach the port before RTS drops; bytes that came later would count as
  // an answer.
  OSAL_sleep(30);
  p.SetRts(false, 0);
  EXPECT_EQ(stateValue(state(), "rts"), "0");
  EXPECT_EQ(p.ReadByte(), -1);
  // The answer after the turnaround is read.
  ASSERT_TRUE(pty.write("A"));
  EXPECT_EQ(p.ReadByte(), 'A');

  EXPECT_TRUE(p.SetDuplex(1));
  EXPECT_EQ(stateValue(state(), "duplex"), "1");
  // A refused mode changes nothing: mode 1 stays in force.
  EXPECT_FALSE(p.SetDuplex(2));
  EXPECT_EQ(p.GetDuplexMode(), 1);
  p.SetInterfaceMode(0);
  EXPECT_EQ(stateValue(state(), "mode"), "0");
  EXPECT_FALSE(p.SetDuplex(0));  // RS-232 has no duplex setting
  p.SetDtr(true);
  EXPECT_EQ(stateValue(state(), "dtr"), "1");
  EXPECT_TRUE(p.SetPower(false));
  EXPECT_EQ(stateValue(state(), "power"), "0");
}

TEST_F(SerialPortTest, EchoCheckStopsAtTheFirstWrongEcho) {
  CSerialPort p;
  ASSERT_TRUE(p.Open("COM1:"));
  ASSERT_TRUE(p.Configure(3, 8, 0, 1, 0, 300));
  std::string seen;
  std::thread echo([&] {
    for (int i = 0; i < 3; ++i) {
      // Waits 400 ms, longer than the 300 ms asked of the port, and gives up when no third byte
      // comes.
      std::string b = pty.read(1, 400);
      if (b.empty()) break;
      seen += b;
      pty.write(b == "B" ? "X" : b);
    }
  });
  // "A" comes back right and "B" comes back as "X", so "C" is never sent. The result is still 3,
  // so the caller can't tell from it that the check stopped the string.
  EXPECT_EQ(p.WriteString("ABC", true), 3);
  // The thread writes to seen, so it must be over before the test reads it.
  echo.join();
  EXPECT_EQ(seen, "AB");
}

TEST_F(SerialPortTest, LinesAreBoundedAndBlocksCannotBeTrickledForever) {
  CSerialPort p;
  ASSERT_TRUE(p.Open("COM1:"));
  ASSERT_TRUE(p.Configure(7, 8, 0, 1, 0, 200));
  ASSERT_TRUE(pty.write("hello world\n"));
  // Room for five characters and the terminator. The rest of the line is not lost: the next call
  // returns " world" and its newline, 7 characters.
  char line[6];
  EXPECT_EQ(p.ReadLine(line, sizeof line), 5);
  EXPECT_STREQ(line, "hello");
  char rest[32];
  EXPECT_EQ(p.ReadLine(rest, sizeof rest), 7);
  EXPECT_STREQ(rest, " world\n");

  // One byte every 100 ms never times a single refill out; the block still
  // ends after the read time-out plus the block's time on the wire.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      pty.write("t");
      OSAL_sleep(100);
    }
  });
  uint8_t buf[100];
  uint32_t t0 = OSAL_get_time_ms();
  // At one byte per 100 ms the full block would take about ten seconds, while its wire time at
  // 115200 baud is some 10 ms. The call therefore has to return short, with fewer than 100 bytes.
  int n = p.ReadBlock(buf, sizeof buf);
  uint32_t el = OSAL_DeltaTime(t0);
  stop = true;
  trickle.join();
  EXPECT_LT(n, 100);
  EXPECT_LT(el, 1000u);
}

TEST_F(SerialPortTest, AbortFromAnotherThreadEndsAWaitingRead) {
  CSerialPort p;
  ASSERT_TRUE(p.Open("COM1:"));
  // The 5000 ms time-out is far above the 1500 ms allowed below, so a quick return can come from
  // the abort alone.
  ASSERT_TRUE(p.Configure(3, 8, 0, 1, 0, 5000));
  std::thread t([&] {
    OSAL_sleep(100);
    p.Abort();
  });
  uint8_t buf[4];
  uint32_t t0 = OSAL_get_time_ms();
  EXPECT_EQ(p.ReadBlock(buf, 4), 0);
  EXPECT_LT(OSAL_DeltaTime(t0), 1500u);
  t.join();
  EXPECT_FALSE(p.IsOpen());
  // -2 stands for a port that is not open, where a time-out gives -1.
  EXPECT_EQ(p.ReadByte(), -2);
  // Reopening clears the abort, forgets buffered bytes of the old session
  // and names a new conversation.
  uint32_t before = p.GetConnectionId();
  ASSERT_TRUE(p.Open("COM1:"));
  EXPECT_TRUE(p.IsOpen());
  EXPECT_NE(p.GetConnectionId(), before);
  ASSERT_TRUE(p.Configure(3, 8, 0, 1, 0, 100));
  ASSERT_TRUE(pty.write("xyz"));
  EXPECT_EQ(p.ReadByte(), 'x');
  // The "y" and "z" are still waiting when the port is opened again without a Close; the new
  // session must not see them.
  ASSERT_TRUE(p.Open("COM1:"));
  ASSERT_TRUE(p.Configure(3, 8, 0, 1, 0, 100));
  EXPECT_EQ(p.ReadByte(), -1);
  // Close keeps the handle until the next open, but nothing reads.
  p.Close();
  EXPECT_FALSE(p.IsReady());
  EXPECT_EQ(p.ReadBlock(buf, 4), 0);
}

TEST_F(SerialPortTest, ReadAnswersAtOnceWithWhatIsThere) {
  CSerialPort p;
  ASSERT_TRUE(p.Open("COM1:"));
  ASSERT_TRUE(p.Configure(3, 8, 0, 1, 0, 100));
  uint8_t buf[16];
  uint32_t t0 = OSAL_get_time_ms();
  EXPECT_EQ(p.Read(buf, sizeof buf), 0);
  EXPECT_LT(OSAL_DeltaTime(t0), 200u);
  ASSERT_TRUE(pty.write("12345"));
  OSAL_sleep(30);
  EXPECT_EQ(p.ReadByte(), '1');  // the rest sits in the read buffer
  // Asks for 16 bytes and gets the 4 already there, without waiting for the buffer to fill.
  EXPECT_EQ(p.Read(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "2345");
  uint8_t raw[4];
  EXPECT_EQ(p.RawRead(raw, sizeof raw), 0);  // time-out
}

TEST_F(SerialPortTest, SettingTheModeAgainKeepsWhatArrivedAndASwitchDropsIt) {
  CSerialPort p;
  ASSERT_TRUE(p.Open("COM1:"));
  ASSERT_TRUE(p.Configure(3, 8, 0, 1, 0, 100));
  uint8_t buf[16];
  // The protocol re-applies the mode it has each time it starts serving:
  // a request already on the line stays.
  ASSERT_TRUE(pty.write("abc"));
  OSAL_sleep(30);
  p.SetInterfaceMode(0);
  EXPECT_EQ(p.Read(buf, sizeof buf), 3);
  // A real switch of the transceiver drops what was there.
  ASSERT_TRUE(pty.write("xyz"));
  OSAL_sleep(30);
  // The port goes from mode 0 to mode 1, and "xyz" goes with the old mode.
  p.SetInterfaceMode(1);
  EXPECT_EQ(p.Read(buf, sizeof buf), 0);
  // A reopened line starts clean whatever the mode.
  p.Close();
  ASSERT_TRUE(p.Open("COM1:"));
  ASSERT_TRUE(pty.write("old"));
  OSAL_sleep(30);
  // "old" arrives after the open, and mode 1 is the one set before the close. The first Configure
  // of a new session drops input even when the mode is the same.
  ASSERT_TRUE(p.Configure(3, 8, 0, 1, 1, 100));
  EXPECT_EQ(p.Read(buf, sizeof buf), 0);
}

// ---- Bluetooth serial driver ---------------------------------------------------------

class BtSerialTest : public qx::test::TempRootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    pty.mapAs("BT0:");
    // The host name is the first half of the name the port reports once it is open.
    root.write("/dev/network/hostname", "qx-unit");
  }
  void TearDown() override { OSAL_serialMapClear(); }
  PtyPair pty;
};

// With Bluetooth off the open must fail before it touches anything, the caller's name buffer
// included.
TEST_F(BtSerialTest, OpenFailsWhileBluetoothIsOff) {
  CBtSerialPort p;
  EXPECT_EQ(p.GetPortType(), PortTypeBtSerial);
  char name[65] = "unchanged";
  EXPECT_FALSE(p.OpenReport(name, sizeof name));
  EXPECT_STREQ(name, "unchanged");
  EXPECT_FALSE(p.IsReady());
  EXPECT_FALSE(root.exists("/dev/bluetooth/BT0.state"));  // the driver was not touched
}

TEST_F(BtSerialTest, ConfiguresWhenAPeerConnectsAndAgainAfterClose) {
  // Switches Bluetooth on; the tests drive the driver through files under /dev/bluetooth.
  root.write("/dev/bluetooth/mode", "1");
  CBtSerialPort p;
  char name[65] = {0};
  ASSERT_TRUE(p.OpenReport(name, sizeof name));
  // The name is followed by a slash and "9517", the same text the UART module has as its default
  // PIN.
  EXPECT_STREQ(name, "qx-unit/9517");
  EXPECT_TRUE(p.IsReady());
  EXPECT_TRUE(p.NeedsConfiguration());
  EXPECT_EQ(p.GetConnectionId(), 0u);
  // No peer: configuration waits and answers the pending flag.
  EXPECT_FALSE(p.SetPower(true));
  EXPECT_TRUE(p.Configure(3, 8, 0, 1, 0, 1000));
  EXPECT_TRUE(p.NeedsConfiguration());

  // Plays the arrival of a peer. The next SetPower notices it, applies the waiting configuration
  // and gives the connection its number.
  root.write("/dev/bluetooth/BT0.connected", "1");
  EXPECT_TRUE(p.SetPower(true));
  EXPECT_FALSE(p.NeedsConfiguration());
  const uint32_t first = p.GetConnectionId();
  EXPECT_NE(first, 0u);

  p.SetReadTimeout(150);
  // The time-out goes to the driver as it is, 150 and not rounded to slots as on a COM port.
  EXPECT_EQ(stateValue(root.read("/dev/bluetooth/BT0.state"), "readTimeout"), "150");
  uint32_t t0 = OSAL_get_time_ms();
  EXPECT_EQ(p.ReadByte(), -1);
  EXPECT_GE(OSAL_DeltaTime(t0) + 2, 150u);
  EXPECT_EQ(p.Write(reinterpret_cast<const uint8_t*>("hi"), 2), 2);
  EXPECT_EQ(pty.read(2, 1000), "hi");
  // The write time-out is put back to the one set, not to 0 ("no limit").
  EXPECT_EQ(stateValue(root.read("/dev/bluetooth/BT0.state"), "writeTimeout"), "1000");
  ASSERT_TRUE(pty.write("ok\n"));
  char line[8];
  EXPECT_EQ(p.ReadLine(line, sizeof line), 3);
  EXPECT_STREQ(line, "ok\n");

  p.Close();
  EXPECT_TRUE(p.NeedsConfiguration());
  EXPECT_FALSE(p.IsReady());
  // The name is optional: a null buffer with size 0 still opens the port.
  ASSERT_TRUE(p.OpenReport(nullptr, 0));
  // The connected file still says 1, so a peer is there at once; it counts as a new connection
  // with a new number.
  EXPECT_TRUE(p.SetPower(true));
  EXPECT_NE(p.GetConnectionId(), first);
}

// ---- Bluetooth UART module ----------------------------------------------------------

// Plays the module on the master end: every command (one write, answered
// before the next comes) is recorded and answered with 3 bytes.
class ModuleSim {
 public:
  // failAt is the index, from 0, of the command to be answered wrongly; the default -1 matches
  // none.
  ModuleSim(PtyPair& pty, int failAt = -1) : pty_(pty), failAt_(failAt) {
    // Started in the constructor's body, when the members that run() uses are already built.
    t_ = std::thread([this] { run(); });
  }
  ~ModuleSim() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  // Ends the thread before copying the list, so no lock is needed. The module answers nothing
  // afterwards, so call it when the open under test is over.
  std::vector<std::string> commands() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    return got_;
  }

 private:
  void run() {
    while (!stop_) {
      // The short 50 ms wait lets the loop look at stop_ again while no command comes.
      std::string cmd = pty_.read(1, 50);
      if (cmd.empty()) continue;
      // A command counts as complete after 30 ms of silence. That works because the port sends
      // nothing more until it has its answer.
      for (;;) {  // the rest of the command
        std::string more = pty_.read(64, 30);
        if (more.empty()) break;
        cmd += more;
      }
      int index = static_cast<int>(got_.size());
      got_.push_back(cmd);
      // The third byte decides: 1 accepts the command, 0 refuses it. The length 2 is needed
      // because a plain literal would end at its first zero.
      pty_.write(std::string("\x00\x00", 2) + (index == failAt_ ? '\x00' : '\x01'));
    }
  }
  PtyPair& pty_;
  int failAt_;
  std::atomic<bool> stop_{false};
  std::vector<std::string> got_;
  std::thread t_;
};

class BtUartTest : public qx::test::TempRootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    pty.mapAs("COM3:");
  }
  void TearDown() override { OSAL_serialMapClear(); }
  PtyPair pty;
};

TEST_F(BtUartTest, OpenProgramsNameAndDefaultPin) {
  ModuleSim sim(pty);
  CBtwuPort p;
  EXPECT_EQ(p.GetPortType(), PortTypeBtUart);
  // No slash in the name, so the default PIN is used.
  ASSERT_TRUE(p.Open("Pump-7"));
  EXPECT_TRUE(p.IsModuleReady());
  EXPECT_TRUE(p.IsLinkUp());
  EXPECT_TRUE(p.IsBluetoothUart());
  EXPECT_STREQ(p.ModuleName(), "Pump-7");
  EXPECT_STREQ(p.ModulePin(), "9517");
  EXPECT_EQ(p.GetReadTimeout(), 1000u);  // not rounded on a module port
  std::vector<std::string> c = sim.commands();
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0], std::string("\x01\x04\xFF\x00\x55\xAA", 6));
  EXPECT_EQ(c[1], std::string("\x15\x05\x05\x01\x00\x08\x01", 7));
  // The second byte of a command is the length of what follows: 7 here, for the six characters of
  // the name and a zero byte.
  EXPECT_EQ(c[2], std::string("\x1D\x07Pump-7\x00", 9));
  EXPECT_EQ(c[3], std::string("\x63\x02\x02\x00", 4));
  // The literal is split so that the digits of the PIN are not read as part of the hex escape
  // before them.
  EXPECT_EQ(c[4], std::string("\x65\x04" "9517", 6));
  EXPECT_EQ(c[5], std::string("\x50\x00", 2));
  std::string st = root.read("/dev/serial/COM3.state");
  EXPECT_EQ(stateValue(st, "baud"), "38400") << st;
}

TEST_F(BtUartTest, EmptyPinSendsNoPinCommand) {
  ModuleSim sim(pty);
  CBtwuPort p;
  // A slash with nothing after it means an empty PIN, unlike a name without a slash, which gets
  // the default. The command starting with 0x65 is left out and the other five stay.
  ASSERT_TRUE(p.Open("Pump-7/"));
  std::vector<std::string> c = sim.commands();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[3], std::string("\x63\x02\x02\x00", 4));
  EXPECT_EQ(c[4], std::string("\x50\x00", 2));
}

TEST_F(BtUartTest, AWrongAnswerEndsTheOpen) {
  // Index 1 makes the module refuse the second command.
  ModuleSim sim(pty, 1);
  CBtwuPort p;
  EXPECT_FALSE(p.Open("Pump-7/1234"));
  EXPECT_FALSE(p.IsModuleReady());
  EXPECT_FALSE(p.IsLinkUp());
  // Nothing is sent after the refusal, so the name and the PIN never reach the module.
  EXPECT_EQ(sim.commands().size(), 2u);
}

TEST_F(BtUartTest, NoAnswerEndsTheOpenWithinItsTimeOut) {
  // No module is simulated here: the commands go out and nobody answers.
  CBtwuPort p;
  uint32_t t0 = OSAL_get_time_ms();
  EXPECT_FALSE(p.Open("Pump-7"));
  EXPECT_LT(OSAL_DeltaTime(t0), 3000u);
  EXPECT_FALSE(p.IsLinkUp());
}

}  // namespace
