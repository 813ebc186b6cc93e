// Device types 3 ("COMn:") and 28 ("USBn:"): serial lines on a host tty
// found through the serial map (osal_serial.h). termios carries baud, data
// bits, parity, stop bits and flow control; the line state a pty cannot
// carry is kept here and written to ROOT/dev/serial/<NAME>.state. The link
// state of a local link (codes 41 and 42) is the knob
// ROOT/dev/serial/<NAME>.link (missing or non-zero: connected).
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

#include "osal/devices/dev_common.h"
#include "osal/devices/dev_tty.h"
#include "osal/osal_internal.h"
#include "osal/osal_root.h"
#include "osal/osal_serial.h"
#include "osal/osal_time.h"

namespace osal {
namespace {

// A function-local static is built on first use, so the map functions also work when called from
// another file's static initialisers. The map below follows the same pattern and must be touched
// only while this lock is held.
std::mutex& mapLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::string>& localMap() {
  static std::map<std::string, std::string> m;
  return m;
}

// Changes ASCII letters only, so map keys do not depend on the locale.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// "COM1" and "COM1:" are the same name.
std::string keyOf(const char* name) {
  // "com1", "COM1" and "COM1:" all end up as "COM1:". A null name gives the empty key, not ":".
  std::string k = upper(trim(name ? name : ""));
  if (!k.empty() && k.back() != ':') k += ':';
  return k;
}

// The slave end of a Unix 98 pseudo-terminal (majors 136-143).
bool isPseudoTerminal(int fd) {
  struct stat st;
  // st_rdev identifies a device only for device nodes, so anything but a character device is
  // turned away before its major number is looked at.
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;
}

}  // namespace

// Keeps the settings twice: dcb_ is what callers read back, sim_ is what goes to the state file
// and to simState. A method that changes sim_ holds m_ and finishes with saveState, so the file
// follows the object. read and write take m_ just long enough to check the shutdown flag and copy
// the timeouts; the transfer runs without it, so a waiting reader does not hold up shutdown or a
// settings change.
class SerialDevice : public TtyDevice {
 public:
  SerialDevice(std::string name, int fd, int abortR, int abortW)
      : TtyDevice(std::move(name), fd, abortR, abortW) {
    std::memset(&dcb_, 0, sizeof dcb_);
    dcb_.DCBlength = sizeof(_DCB);
    termios t;
    // The device starts with the settings the tty already has. If they cannot be read, the zeros
    // from memset stand and the saved baud is 0.
    if (tcgetattr(fd_, &t) == 0) {
      dcb_.BaudRate = static_cast<uint32_t>(cfgetospeed(&t));
      dcb_.ByteSize = (t.c_cflag & CSIZE) == CS7 ? 7 : 8;
      dcb_.Parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? OSAL_ODDPARITY : OSAL_EVENPARITY)
                                         : OSAL_NOPARITY;
      dcb_.StopBits = (t.c_cflag & CSTOPB) ? OSAL_TWOSTOPBITS : OSAL_ONESTOPBIT;
    }
    dcb_.flags = 1;
    // BaudRate holds a termios speed code, while sim_.baud holds bits per second: B9600 becomes
    // 9600.
    sim_.baud = OSAL_codeToBaud(dcb_.BaudRate);
    sim_.dataBits = dcb_.ByteSize;
    sim_.parity = dcb_.Parity;
    sim_.stopBits = dcb_.StopBits;
    saveState();
  }

  // Collects bytes until the buffer is full or one of the timeouts ends the wait. The timeouts are
  // a copy, so a change made during a read counts from the next one.
  int read(void* buffer, uint32_t len, uint32_t* n) override {
    _COMMTIMEOUTS to;
    {
      std::lock_guard<std::mutex> g(m_);
      if (shutRead_) return OSAL_ERR_PIPE;
      to = timeouts_;
    }
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    const uint32_t kAll = 0xFFFFFFFFu;
    // With both fields at the maximum, the read returns after the first successful transfer,
    // however few bytes it brought, and the constant alone limits the wait. The default timeouts
    // select this mode with 1000 ms.
    bool anyByte = to.ReadIntervalTimeout == kAll && to.ReadTotalTimeoutMultiplier == kAll;
    // Interval at the maximum and both totals 0 means do not wait: the loop takes what has already
    // arrived and stops at the first empty read.
    bool immediate = to.ReadIntervalTimeout == kAll && to.ReadTotalTimeoutMultiplier == 0 &&
                     to.ReadTotalTimeoutConstant == 0;
    // Otherwise the limit grows with the request: multiplier 2, constant 100 and a length of 50
    // allow 200 ms. The 64-bit cast keeps the product from wrapping.
    uint64_t total = anyByte ? to.ReadTotalTimeoutConstant
                             : static_cast<uint64_t>(to.ReadTotalTimeoutMultiplier) * len +
                                   to.ReadTotalTimeoutConstant;
    // Both totals at 0 mean no overall limit, so the wait below stays at -1, which poll takes as
    // endless, unless the interval timeout shortens it.
    bool noTotal = !anyByte && to.ReadTotalTimeoutMultiplier == 0 && to.ReadTotalTimeoutConstant == 0;
    const uint64_t start = nowMs();
    uint64_t lastByte = start;
    while (got < len) {
      ssize_t r = ::read(fd_, p + got, len - got);
      if (r > 0) {
        got += static_cast<uint32_t>(r);
        lastByte = nowMs();
        if (anyByte) break;
        continue;
      }
      // A result of 0 and these three errors mean no bytes for now and go on to the timeout
      // checks. Other errors end the read, with the bytes already stored still counted in n.
      if (r < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
        if (n) *n = got;
        return OSAL_mapErrno(errno);
      }
      if (immediate) break;
      uint64_t now = nowMs();
      int64_t wait = -1;
      if (!noTotal) {
        if (now - start >= total) break;
        wait = static_cast<int64_t>(total - (now - start));
      }
      // The interval limits the gap between bytes, so it starts only after the first one. With an
      // interval of 20 ms and the last byte 5 ms ago, at most 15 ms are left, or less if the total
      // runs out sooner.
      if (got > 0 && !anyByte && to.ReadIntervalTimeout && to.ReadIntervalTimeout != kAll) {
        if (now - lastByte >= to.ReadIntervalTimeout) break;
        int64_t iw = static_cast<int64_t>(to.ReadIntervalTimeout - (now - lastByte));
        wait = wait < 0 ? iw : std::min(wait, iw);
      }
      // A pty master without a peer answers EIO; poll it in slices.
      if (r < 0 && errno == EIO) wait = wait < 0 ? 10 : std::min<int64_t>(wait, 10);
      // The second descriptor is the abort pipe. Polling it along with the line lets another
      // thread end a wait that has no time limit.
      pollfd pf[2] = {{fd_, POLLIN, 0}, {abortR_, POLLIN, 0}};
      int pr = ::poll(pf, 2, wait < 0 ? -1 : static_cast<int>(wait));
      if (pr > 0 && (pf[1].revents & POLLIN)) {
        if (n) *n = got;
        // Bytes that came in before the abort are handed over as a success; the interruption is
        // reported only when there are none.
        return got ? OSAL_OK : OSAL_ERR_INTR;
      }
    }
    if (n) *n = got;
    // A partly filled buffer is a success, so callers must look at n. A read of length 0 is also a
    // success, not a timeout.
    return (got == 0 && len > 0) ? OSAL_TIMEOUT : OSAL_OK;
  }

  // The time limit is worked out as for read: multiplier 1, constant 500 and 100 bytes allow 600
  // ms.
  int write(const void* data, uint32_t len, uint32_t* n) override {
    _COMMTIMEOUTS to;
    {
      std::lock_guard<std::mutex> g(m_);
      if (shutWrite_) return OSAL_ERR_PIPE;
      to = timeouts_;
    }
    uint64_t total = static_cast<uint64_t>(to.WriteTotalTimeoutMultiplier) * len +
                     to.WriteTotalTimeoutConstant;
    if (total == 0) total = 60000;  // no limit asked: do not hang for ever
    return writeWithin(data, len, n, total);
  }

  // 0 closes reading, 1 writing and 2 both. The flags are set before the abort, so a reader that
  // is woken and tries again gets OSAL_ERR_PIPE instead of waiting anew.
  int shutdown(int how) override {
    std::lock_guard<std::mutex> g(m_);
    if (how == 0 || how == 2) shutRead_ = true;
    if (how == 1 || how == 2) shutWrite_ = true;
    abortNow();
    return OSAL_OK;
  }

  // Codes that change the line state break out of the switch to reach saveState; queries and
  // one-off actions return from their case. A new code that alters sim_ has to break as well, or
  // the state file goes stale.
  int ioctl(uint32_t code, const void*, uint32_t, void* out, uint32_t outLen,
            uint32_t* ret) override {
    std::lock_guard<std::mutex> g(m_);
    switch (code) {
      case OSAL_IOCTL_SER_POWER_ON: sim_.power = true; break;
      case OSAL_IOCTL_SER_POWER_OFF: sim_.power = false; break;
      case OSAL_IOCTL_SER_RS232: sim_.mode = 0; break;
      case OSAL_IOCTL_SER_RS422: sim_.mode = 2; break;
      case OSAL_IOCTL_SER_RS485: sim_.mode = 1; break;
      case OSAL_IOCTL_SER_WAIT_TX_EMPTY:
        tcdrain(fd_);
        return OSAL_OK;
      case OSAL_IOCTL_SER_DUPLEX_1:
      case OSAL_IOCTL_SER_DUPLEX_0:
        // Duplex can be chosen only in the RS422 and RS485 modes; in RS232, mode 0, the request is
        // refused and nothing is saved.
        if (sim_.mode == 0) return OSAL_ERROR;
        sim_.duplex = code == OSAL_IOCTL_SER_DUPLEX_1 ? 1 : 0;
        break;
      case OSAL_IOCTL_SER_PROPERTIES:
        if (!out || outLen < 28) return OSAL_ERR_INVAL;
        std::memset(out, 0, 28);
        if (ret) *ret = 28;
        return OSAL_OK;
      case OSAL_IOCTL_SER_CLAIM: sim_.claimed = true; break;
      case OSAL_IOCTL_SER_RELEASE: sim_.claimed = false; break;
      case OSAL_IOCTL_SER_STATUS:
        if (!out || outLen < 1) return OSAL_ERR_INVAL;
        *static_cast<uint8_t*>(out) = 0;
        if (ret) *ret = 1;
        return OSAL_OK;
      case OSAL_IOCTL_SER_ABORT:
        abortNow();
        return OSAL_OK;
      case OSAL_IOCTL_SER_SERVICE_LINK:
      case OSAL_IOCTL_SER_USB_LINK: {
        // The cable of a local link: knob serial/<NAME>.link, 0 pulled.
        if (!out || outLen < 4) return OSAL_ERR_INVAL;
        const bool up = OSAL_devKnobInt(("serial/" + fileName() + ".link").c_str(), 1) != 0;
        // A connected link answers 0x80 to the USB code and 1 to the service code; a pulled one
        // answers 0 to both.
        const uint32_t v = !up ? 0 : code == OSAL_IOCTL_SER_USB_LINK ? 0x80 : 1;
        return answerU32(v, out, outLen, ret);
      }
      default:
        return OSAL_ERROR;
    }
    saveState();
    return OSAL_OK;
  }

  int getState(_DCB* s) {
    std::lock_guard<std::mutex> g(m_);
    *s = dcb_;
    return OSAL_OK;
  }

  // Applies the settings to the tty first and stores them only once it has taken them, so after a
  // failure getState still gives the old ones.
  int setState(const _DCB* s) {
    std::lock_guard<std::mutex> g(m_);
    termios t;
    if (tcgetattr(fd_, &t) != 0) return OSAL_mapErrno(errno);
    // Raw mode comes first because it resets the character size, parity and input flags that the
    // lines below fill in from the request.
    cfmakeraw(&t);
    speed_t sp = static_cast<speed_t>(s->BaudRate);
    // Only speed codes found in kBauds are accepted. A plain number such as 9600 has to go through
    // OSAL_baudToCode first.
    if (OSAL_codeToBaud(s->BaudRate) == 0) return OSAL_ERR_INVAL;
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    // Any size other than 5, 6 or 7 is taken as 8 bits.
    t.c_cflag |= s->ByteSize == 7 ? CS7 : s->ByteSize == 6 ? CS6 : s->ByteSize == 5 ? CS5 : CS8;
    if (s->Parity == OSAL_ODDPARITY) t.c_cflag |= PARENB | PARODD;
    else if (s->Parity == OSAL_EVENPARITY) t.c_cflag |= PARENB;
    if (s->StopBits == OSAL_TWOSTOPBITS) t.c_cflag |= CSTOPB;
    // Flag bit 2 turns on RTS/CTS flow control, bits 8 and 9 XON/XOFF for output and input, and
    // bit 1 input parity checking, which takes effect only with a parity set.
    if (s->flags & (1u << 2)) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | INPCK);
    if (s->flags & (1u << 8)) t.c_iflag |= IXON;
    if (s->flags & (1u << 9)) t.c_iflag |= IXOFF;
    if ((s->flags & (1u << 1)) && s->Parity != OSAL_NOPARITY) t.c_iflag |= INPCK;
    // With both at 0 a read of the tty returns at once even when empty, which leaves all timing to
    // the poll loop in read.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &t) != 0) {
      // A pseudo-terminal carries bytes, not character frames: one that
      // refuses the data bits or parity it cannot have (some kernels do,
      // once nothing else changes) takes the rest with its own frame. The
      // frame asked for is kept in the line state.
      const int err = errno;
      termios own;
      if (err != EINVAL || !isPseudoTerminal(fd_) || tcgetattr(fd_, &own) != 0) return OSAL_mapErrno(err);
      constexpr tcflag_t kFrame = CSIZE | PARENB | PARODD;
      // Asked for 7 bits with even parity on a pty that has 8 bits and none, this keeps the pty's
      // 8 and none but still applies the speed, stop bits and flow control. dcb_ and sim_ record 7
      // and even.
      t.c_cflag = (t.c_cflag & ~kFrame) | (own.c_cflag & kFrame);
      t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
      if (tcsetattr(fd_, TCSANOW, &t) != 0) return OSAL_mapErrno(errno);
    }
    dcb_ = *s;
    dcb_.DCBlength = sizeof(_DCB);
    sim_.baud = OSAL_codeToBaud(s->BaudRate);
    sim_.dataBits = s->ByteSize;
    sim_.parity = s->Parity;
    sim_.stopBits = s->StopBits;
    saveState();
    return OSAL_OK;
  }

  int getTimeouts(_COMMTIMEOUTS* t) {
    std::lock_guard<std::mutex> g(m_);
    *t = timeouts_;
    return OSAL_OK;
  }
  int setTimeouts(const _COMMTIMEOUTS* t) {
    std::lock_guard<std::mutex> g(m_);
    timeouts_ = *t;
    return OSAL_OK;
  }
  int setupQueues(uint32_t in, uint32_t out) {
    std::lock_guard<std::mutex> g(m_);
    inQueue_ = in;
    outQueue_ = out;
    return OSAL_OK;
  }

  // TIOCMBIS raises the line named in bits and TIOCMBIC lowers it, leaving the other modem lines
  // alone. An unknown function returns before anything is changed.
  int escape(uint32_t fn) {
    std::lock_guard<std::mutex> g(m_);
    int bits = 0;
    bool set = false;
    switch (fn) {
      case OSAL_SETRTS: sim_.rts = true; bits = TIOCM_RTS; set = true; break;
      case OSAL_CLRRTS: sim_.rts = false; bits = TIOCM_RTS; break;
      case OSAL_SETDTR: sim_.dtr = true; bits = TIOCM_DTR; set = true; break;
      case OSAL_CLRDTR: sim_.dtr = false; bits = TIOCM_DTR; break;
      default: return OSAL_ERR_INVAL;
    }
    ::ioctl(fd_, set ? TIOCMBIS : TIOCMBIC, &bits);  // a pty refuses: state kept here
    saveState();
    return OSAL_OK;
  }

  // Reports the real modem lines where the tty has them. Where the query fails, as on a pty, the
  // knob serial/<NAME>.modem supplies the whole status word, by default CTS and DSR on.
  int modemStatus(uint32_t* status) {
    int bits = 0;
    uint32_t s = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) == 0) {
      if (bits & TIOCM_CTS) s |= OSAL_MS_CTS_ON;
      if (bits & TIOCM_DSR) s |= OSAL_MS_DSR_ON;
      if (bits & TIOCM_RNG) s |= OSAL_MS_RING_ON;
      if (bits & TIOCM_CAR) s |= OSAL_MS_RLSD_ON;
    } else {
      std::string k = "serial/" + fileName() + ".modem";
      s = static_cast<uint32_t>(OSAL_devKnobInt(k.c_str(), OSAL_MS_CTS_ON | OSAL_MS_DSR_ON));
    }
    *status = s;
    return OSAL_OK;
  }

  int setBreak(bool on) {
    std::lock_guard<std::mutex> g(m_);
    ::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK, 0);
    sim_.breakOn = on;
    saveState();
    return OSAL_OK;
  }

  // The abort flags act like the clear flags: either one discards the queued bytes of its
  // direction. No lock is needed, as only the descriptor is used.
  int purge(uint32_t flags) {
    if (flags & (OSAL_PURGE_RXCLEAR | OSAL_PURGE_RXABORT)) tcflush(fd_, TCIFLUSH);
    if (flags & (OSAL_PURGE_TXCLEAR | OSAL_PURGE_TXABORT)) tcflush(fd_, TCOFLUSH);
    return OSAL_OK;
  }

  int simState(OSAL_SerialSimState* out) {
    std::lock_guard<std::mutex> g(m_);
    *out = sim_;
    return OSAL_OK;
  }

 private:
  // Rewrites the whole state file as name=value lines. Callers hold m_, except the constructor,
  // where no other thread can know the object yet. The casts make the byte-sized settings print as
  // digits, such as data=8.
  void saveState() {
    std::ostringstream o;
    o << "rts=" << sim_.rts << "\ndtr=" << sim_.dtr << "\npower=" << sim_.power
      << "\nmode=" << sim_.mode << "\nduplex=" << sim_.duplex << "\nclaimed=" << sim_.claimed
      << "\nbreak=" << sim_.breakOn << "\nbaud=" << sim_.baud
      << "\ndata=" << static_cast<int>(sim_.dataBits) << "\nparity=" << static_cast<int>(sim_.parity)
      << "\nstop=" << static_cast<int>(sim_.stopBits) << "\n";
    OSAL_devWriteFile(("serial/" + fileName() + ".state").c_str(), o.str());
  }

  // Guards all the fields below.
  std::mutex m_;
  _DCB dcb_;
  _COMMTIMEOUTS timeouts_{0xFFFFFFFFu, 0xFFFFFFFFu, 1000, 0, 0};
  uint32_t inQueue_ = 0, outQueue_ = 0;
  bool shutRead_ = false, shutWrite_ = false;
  OSAL_SerialSimState sim_;
};

// Both prefixes lead to the same class. The name with its colon, such as "COM1:", is also the form
// of the serial map's keys. p[0] is the pipe end that read polls for an abort.
std::unique_ptr<OSAL_Device> makeSerialDevice(uint32_t type, uint32_t unit) {
  const char* prefix = type == OSAL_DEV_USBSERIAL ? "USB" : "COM";
  std::string name = std::string(prefix) + std::to_string(unit) + ":";
  int fd, p[2];
  if (!openTtyLine(name, &fd, p)) return nullptr;
  return std::make_unique<SerialDevice>(name, fd, p[0], p[1]);
}

}  // namespace osal

// ---- Line control API ----------------------------------------------------

using osal::SerialDevice;

// Gives null when the driver's object is not a SerialDevice, which the functions below report as
// OSAL_ERR_BADF. They test the handle before the pointer argument, so a bad handle wins when both
// are wrong.
static SerialDevice* serialOf(OSAL_DRIVER d) {
  return dynamic_cast<SerialDevice*>(OSAL_driverObject(d));
}

int OSAL_serialGetState(OSAL_DRIVER d, _DCB* s) {
  SerialDevice* p = serialOf(d);
  if (!p) return OSAL_ERR_BADF;
  if (!s) return OSAL_ERR_INVAL;
  return p->getState(s);
}
int OSAL_serialSetState(OSAL_DRIVER d, const _DCB* s) {
  SerialDevice* p = serialOf(d);
  if (!p) return OSAL_ERR_BADF;
  if (!s) return OSAL_ERR_INVAL;
  return p->setState(s);
}
int OSAL_serialGetTimeouts(OSAL_DRIVER d, _COMMTIMEOUTS* t) {
  SerialDevice* p = serialOf(d);
  if (!p) return OSAL_ERR_BADF;
  if (!t) return OSAL_ERR_INVAL;
  return p->getTimeouts(t);
}
int OSAL_serialSetTimeouts(OSAL_DRIVER d, const _COMMTIMEOUTS* t) {
  SerialDevice* p = serialOf(d);
  if (!p) return OSAL_ERR_BADF;
  if (!t) return OSAL_ERR_INVAL;
  return p->setTimeouts(t);
}
int OSAL_serialSetupQueues(OSAL_DRIVER d, uint32_t in, uint32_t out) {
  SerialDevice* p = serialOf(d);
  return p ? p->setupQueues(in, out) : OSAL_ERR_BADF;
}
int OSAL_serialEscape(OSAL_DRIVER d, uint32_t fn) {
  SerialDevice* p = serialOf(d);
  return p ? p->escape(fn) : OSAL_ERR_BADF;
}
int OSAL_serialGetModemStatus(OSAL_DRIVER d, uint32_t* status) {
  SerialDevice* p = serialOf(d);
  if (!p) return OSAL_ERR_BADF;
  if (!status) return OSAL_ERR_INVAL;
  return p->modemStatus(status);
}
int OSAL_serialSetBreak(OSAL_DRIVER d, bool on) {
  SerialDevice* p = serialOf(d);
  return p ? p->setBreak(on) : OSAL_ERR_BADF;
}
int OSAL_serialPurge(OSAL_DRIVER d, uint32_t flags) {
  SerialDevice* p = serialOf(d);
  return p ? p->purge(flags) : OSAL_ERR_BADF;
}
int OSAL_serialGetSimState(OSAL_DRIVER d, OSAL_SerialSimState* out) {
  SerialDevice* p = serialOf(d);
  if (!p) return OSAL_ERR_BADF;
  if (!out) return OSAL_ERR_INVAL;
  return p->simState(out);
}

namespace {
struct BaudEntry {
  uint32_t baud, code;
};
// The one list of supported speeds, used in both directions; a speed added here is at once
// accepted by setState too.
constexpr BaudEntry kBauds[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},
    {200, B200},   {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},
    {2400, B2400}, {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
    {921600, B921600},
};
}  // namespace

// 0 can stand for an unknown speed because B0, the hang-up code, is not in the table.
uint32_t OSAL_baudToCode(uint32_t baud) {
  for (const auto& e : kBauds)
    if (e.baud == baud) return e.code;
  return 0;
}
uint32_t OSAL_codeToBaud(uint32_t code) {
  for (const auto& e : kBauds)
    if (e.code == code) return e.baud;
  return 0;
}

// Adds or replaces an entry; a null or empty path removes it, so the lookup falls back to the
// environment and the map file.
void OSAL_serialMapSet(const char* name, const char* path) {
  std::lock_guard<std::mutex> g(osal::mapLock());
  std::string k = osal::keyOf(name);
  if (!path || !*path) osal::localMap().erase(k);
  else osal::localMap()[k] = path;
}

void OSAL_serialMapClear() {
  std::lock_guard<std::mutex> g(osal::mapLock());
  osal::localMap().clear();
}

// Tries the entries set by the program, then QX_SERIAL_MAP, then the file serial.map, and the
// first match wins. An empty result means the name is not mapped.
std::string OSAL_serialMapLookup(const char* name) {
  std::string k = osal::keyOf(name);
  {
    std::lock_guard<std::mutex> g(osal::mapLock());
    auto it = osal::localMap().find(k);
    if (it != osal::localMap().end()) return it->second;
  }
  // Items are split at commas or semicolons: in "COM1=/dev/ttyS0;usb1=/dev/ttyUSB0" a lookup of
  // "USB1" gives the second path. Items without "=" are skipped.
  if (const char* env = std::getenv("QX_SERIAL_MAP")) {
    std::string s = env;
    size_t i = 0;
    // The last item ends at the string's size, which puts i one past it and stops the loop.
    while (i <= s.size()) {
      size_t j = s.find_first_of(",;", i);
      if (j == std::string::npos) j = s.size();
      std::string item = s.substr(i, j - i);
      size_t eq = item.find('=');
      if (eq != std::string::npos && osal::keyOf(item.substr(0, eq).c_str()) == k)
        return osal::trim(item.substr(eq + 1));
      i = j + 1;
    }
  }
  std::string text;
  if (osal::readTextFile(OSAL_devPath("serial.map"), &text)) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      // Text from "#" on is dropped, and the rest must hold a name and a path separated by white
      // space, so a path in this file can contain neither blanks nor "#".
      size_t hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      std::istringstream ls(line);
      std::string n, p;
      if (ls >> n >> p && osal::keyOf(n.c_str()) == k) return p;
    }
  }
  return {};
}
