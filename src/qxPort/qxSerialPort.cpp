/*
 * Drives serial hardware through OSAL driver handles, in three variants. CSerialPort keeps the
 * handle, the driver's wait object and a read buffer: reads empty the buffer first, and Refill
 * waits on the object and fetches the next batch. CBtSerialPort talks to the Bluetooth serial
 * driver without that buffer and finishes its setup when a peer is linked. CBtwuPort reuses the
 * CSerialPort transport, but first brings up a Bluetooth module with a series of acknowledged
 * commands. Open must come before Configure, and the baud code kept by Configure feeds the later
 * time-out calculations.
 */
#include "qxPort/qxSerialPort.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "osal/osal_bluetooth.h"
#include "osal/osal_device.h"
#include "osal/osal_socket.h"
#include "osal/osal_sync.h"
#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxCommon/TextCompare.h"

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
// Computed time-outs are capped here, so a real value cannot be mistaken for the all-ones marker
// that Configure stores.
constexpr uint32_t kMaxTimeout = 0xFFFFFFFEu;  // all ones means "not set yet"

// slotMs is the step that read time-outs are rounded up to; turnaroundMs is how long SetRts waits
// for the echo of its own transmission.
struct BaudRow {
    uint32_t baud;
    uint32_t slotMs;
    uint32_t turnaroundMs;
};
// Indexed by baud code, so the order of the rows is part of the interface: InitModule relies on
// code 5 being 38400 and CBtSerialPort on code 7 being 115200.
constexpr BaudRow kBaudTable[8] = {
    {1200, 640, 34}, {2400, 320, 17}, {4800, 160, 9}, {9600, 80, 5},
    {19200, 40, 3},  {38400, 21, 2},  {57600, 14, 2}, {115200, 7, 2},
};
// A code above 7 falls back to row 3, 9600 baud.
const BaudRow& rowOf(uint8_t code) { return kBaudTable[code < 8 ? code : 3]; }

// Serial driver controls.
constexpr uint32_t kCtlPowerOn = 20;
constexpr uint32_t kCtlPowerOff = 21;
constexpr uint32_t kCtlRs232 = 22;
constexpr uint32_t kCtlRs422 = 23;
constexpr uint32_t kCtlRs485 = 24;
constexpr uint32_t kCtlWaitTxEmpty = 25;
constexpr uint32_t kCtlDuplex1 = 28;
constexpr uint32_t kCtlDuplex0 = 29;
constexpr uint32_t kCtlProperties = 39;
constexpr uint32_t kCtlClaim = 50;
constexpr uint32_t kCtlRelease = 51;
constexpr uint32_t kCtlAbort = 940;

constexpr int kRtsOffPriority = 90;

// "COM12:" -> (3, 12). The digits run from the prefix to the first ':';
// at least one, all decimal, no leading zero on a longer number.
bool parseDeviceName(const std::string& name, uint32_t* type, uint32_t* unit)
{
    static const struct {
        const char* prefix;
        uint32_t type;
    } kPrefixes[] = {{"USB", OSAL_DEV_USBSERIAL}, {"LCD", OSAL_DEV_DISPLAY}, {"COM", OSAL_DEV_SERIAL}};
    for (const auto& p : kPrefixes) {
        // The prefix may stand anywhere in the name, and the table order decides which one wins
        // when several occur.
        size_t at = name.find(p.prefix);
        if (at == std::string::npos)
            continue;
        size_t start = at + 3;
        // The colon is searched from the start of the name, so one that stands before the digits,
        // or directly after the prefix as in "COM:", is refused.
        size_t colon = name.find(':');
        if (colon == std::string::npos || colon <= start)
            return false;
        std::string digits = name.substr(start, colon - start);
        // Nine digits at most keep the value within 32 bits. "COM0:" passes, "COM007:" does not.
        if (digits.size() > 9 || (digits.size() > 1 && digits[0] == '0'))
            return false;
        uint32_t v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + static_cast<uint32_t>(c - '0');
        }
        *type = p.type;
        *unit = v;
        return true;
    }
    return false;
}

// Stops at 0 because the unsigned subtraction would wrap once the limit has passed: with a limit
// of 50, 30 ms elapsed leave 20 and 60 ms leave 0.
uint32_t remainingMs(uint32_t startMs, uint32_t limitMs)
{
    uint32_t el = OSAL_DeltaTime(startMs);
    return el >= limitMs ? 0 : limitMs - el;
}

}  // namespace

// ---- CSerialPort -----------------------------------------------------------------

CSerialPort::CSerialPort()
{
    SetPortType(PortTypeSerial);
    std::memset(readBuf_, 0, sizeof readBuf_);
}

// Uses CloseHandle because Close shuts the driver down but leaves the handle open.
CSerialPort::~CSerialPort() { CSerialPort::CloseHandle(); }

uint32_t CSerialPort::BaudOf(uint8_t code) { return rowOf(code).baud; }
uint32_t CSerialPort::BaudConstantOf(uint8_t code) { return OSAL_baudToCode(BaudOf(code)); }
uint32_t CSerialPort::ReadSlotOf(uint8_t code) { return rowOf(code).slotMs; }
uint32_t CSerialPort::TurnaroundOf(uint8_t code) { return rowOf(code).turnaroundMs; }

// Rounds up to whole slots and adds 1. At 9600 baud (slot 80) 1000 ms becomes 13 slots, 1040, plus
// 1, so 1041; 0 becomes 1, so the result is at least 1. The sum is made in 64 bits because values
// near the 32-bit limit would overflow.
uint32_t CSerialPort::RoundReadTimeout(uint8_t code, uint32_t ms)
{
    const uint64_t slot = ReadSlotOf(code);
    uint64_t v = (static_cast<uint64_t>(ms) + slot - 1) / slot * slot + 1;
    return v > kMaxTimeout ? kMaxTimeout : static_cast<uint32_t>(v);
}

// Allows 12 bit times per byte on top of the read time-out. At 9600 baud that is 1.25 ms a byte,
// so 100 bytes with a read time-out of 1041 give 125 + 1041 = 1166 ms.
uint32_t CSerialPort::WriteTimeoutFor(uint8_t code, uint32_t len, uint32_t readTimeout)
{
    const float perByte = 12000.0f / static_cast<float>(BaudOf(code));
    uint64_t v = static_cast<uint64_t>(perByte * static_cast<float>(len)) + readTimeout;
    return v > kMaxTimeout ? kMaxTimeout : static_cast<uint32_t>(v);
}

// Fills the settings into a state read from the driver, so that flag bits outside the line
// settings survive. Unlisted values fall to a default: data bits other than 7 mean 8, a parity
// other than 1 or 2 means none, and stop bits other than 1 mean two.
void CSerialPort::ApplyLineSettings(_DCB* d, uint8_t dataBits, uint8_t parity, uint8_t stopBits,
                                    bool rtsControl)
{
    d->DCBlength = sizeof(_DCB);
    d->ByteSize = dataBits == 7 ? 7 : 8;
    d->Parity = parity == 1 ? OSAL_EVENPARITY : parity == 2 ? OSAL_ODDPARITY : OSAL_NOPARITY;
    d->StopBits = stopBits == 1 ? OSAL_ONESTOPBIT : OSAL_TWOSTOPBITS;
    // Bits 0-14 are line settings; 7, 15 and the reserved high bits stay.
    uint32_t keep = d->flags & ((1u << 7) | (1u << 15) | 0xFFFF0000u);
    uint32_t set = (1u << 0)     // transparent transfer
                   | (1u << 1)   // parity check
                   | (1u << 4);  // DTR control enabled
    if (rtsControl)
        set |= 1u << 12;  // RTS control enabled; otherwise SetRts drives it
    d->flags = keep | set;
}

// Answers the index of a port with input, -1 for a time-out and -2 when no port can be waited on
// or the wait fails. Null and closed ports are skipped, and entries after the eighth are not
// looked at.
int CSerialPort::WaitForInput(CSerialPort* const* ports, uint32_t count, uint32_t ms)
{
    constexpr uint32_t kMost = 8;
    OSAL_HANDLE waits[kMost];
    int owner[kMost];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count && i < kMost; ++i) {
        CSerialPort* p = ports[i];
        if (p == nullptr || !p->IsOpen())
            continue;
        // Bytes already moved into the port's own buffer are no longer the driver's to signal, so
        // they are checked before waiting.
        if (p->readPos_.load() < p->fillCount_.load())
            return static_cast<int>(i);
        if (OSAL_HANDLE w = p->WaitObject()) {
            waits[n] = w;
            // Remembers the caller's index, because skipped ports shift the wait list: with the
            // first of three ports closed, wait 1 belongs to port 2.
            owner[n++] = static_cast<int>(i);
        }
    }
    if (n == 0)
        return -2;
    const int r = OSAL_wait(waits, n, false, ms);
    if (r >= OSAL_WAIT_OBJECT_0 && r < OSAL_WAIT_OBJECT_0 + static_cast<int>(n))
        return owner[r - OSAL_WAIT_OBJECT_0];
    return r == OSAL_WAIT_TIMEOUT ? -1 : -2;
}

bool CSerialPort::IsNamed(const char* name) { return EqualsNoCase(NameNarrow(), name); }

// After Abort this answers false although the handle is still held, until CloseHandle clears the
// flag.
bool CSerialPort::IsOpen() const { return device_.load() != nullptr && !IsAborted(); }

// A stored time-out of 0 becomes a 1 ms wait, so Refill still gives the driver a moment.
uint32_t CSerialPort::RefillWaitMs() const
{
    uint32_t t = readTimeout_.load();
    return t == 0 ? 1 : t;
}

void CSerialPort::ClearBuffer()
{
    readPos_.store(0);
    fillCount_.store(0);
}

// Hands out at most what is buffered and moves readPos_ on: with position 10, fill 50 and max 100
// it copies 40 bytes. It does not touch the driver.
uint32_t CSerialPort::TakeBuffered(uint8_t* out, uint32_t max)
{
    uint32_t pos = readPos_.load();
    uint32_t fill = fillCount_.load();
    if (fill > kReadBufferSize)
        fill = kReadBufferSize;
    if (pos >= fill || max == 0)
        return 0;
    uint32_t n = fill - pos < max ? fill - pos : max;
    std::memcpy(out, readBuf_ + pos, n);
    readPos_.store(pos + n);
    return n;
}

bool CSerialPort::Open(const char* name)
{
    CloseHandle();
    try {
        // The name is stored before it is checked, so GetName shows it even when the open is
        // refused.
        SetNameText(name);
    } catch (...) {
        return false;
    }
    std::string n = name ? name : "";
    if (n.empty() || EqualsNoCase(n, "None"))
        return false;
    uint32_t type = 0, unit = 0;
    if (!parseDeviceName(n, &type, &unit))
        return false;
    OSAL_DRIVER h = OSAL_driverOpen(type, unit);
    if (!h)
        return false;
    readTimeout_.store(0);  // the new driver has its own time-outs
    // No interface mode has been applied to this handle yet, so the first SetInterfaceMode that
    // reaches the driver also purges.
    appliedMode_.store(-1);
    // Stored before device_, so a thread that finds the port open also finds its wait object.
    wait_.store(OSAL_driverGetWaitObject(h));
    device_.store(h);
    connectionId_.store(NewConnectionId());
    return true;
}

// Gives up the handle and resets the abort flag, the buffer and the connection number, which
// leaves the port ready for a new Open. It does nothing to the driver when no handle is held.
void CSerialPort::CloseHandle()
{
    abort_.store(0);
    wait_.store(nullptr);
    // The exchange hands the handle to one caller, so two threads closing together cannot close it
    // twice.
    OSAL_DRIVER h = device_.exchange(nullptr);
    if (h)
        OSAL_driverClose(h);
    ClearBuffer();
    connectionId_.store(0);
}

// Not a plain query: on a closed or aborted port it pauses up to 100 ms before answering false.
// Use IsOpen where a pause is unwelcome.
bool CSerialPort::IsReady()
{
    if (IsOpen())
        return true;
    // The caller retries; a stop of its thread ends the pause at once.
    if (OSAL_EVENT stop = OSAL_thread_getStopEvent(OSAL_thread_current()))
        OSAL_waitOne(stop, 100);
    else
        OSAL_sleep(100);
    return false;
}

// Aborts and shuts the driver down but keeps the handle, so another thread still returning from a
// driver call does not lose it. CloseHandle releases it at the next Open or in the destructor.
void CSerialPort::Close()
{
    OSAL_DRIVER h = Handle();
    if (!h)
        return;
    Abort();
    OSAL_driverShutdown(h, 2);
}

// The driver control ends waits inside the driver, and the flag makes later reads refuse. The flag
// is set even when there is no handle.
void CSerialPort::Abort()
{
    OSAL_DRIVER h = Handle();
    if (h)
        OSAL_ioctl(h, kCtlAbort, nullptr, 0, nullptr, 0, nullptr);
    abort_.store(1);
}

bool CSerialPort::Configure(uint8_t baudCode, uint8_t dataBits, uint8_t parity, uint8_t stopBits,
                            uint8_t mode, uint32_t timeoutMs)
{
    // Kept before the time-outs are set, because SetReadTimeout rounds to the slot of this code.
    baudCode_ = baudCode;
    interfaceMode_.store(mode);
    OSAL_DRIVER h = Handle();
    _DCB d;
    if (!h || OSAL_serialGetState(h, &d) != OSAL_OK)
        return false;
    d.BaudRate = BaudConstantOf(baudCode);
    ApplyLineSettings(&d, dataBits, parity, stopBits, false);
    if (OSAL_serialSetState(h, &d) != OSAL_OK)
        return false;
    OSAL_serialSetupQueues(h, 100, 1);
    readTimeout_.store(kAllOnes);  // so the next value always applies
    SetReadTimeout(timeoutMs);
    SetWriteTimeout(timeoutMs);
    SetInterfaceMode(mode);
    return true;
}

void CSerialPort::SetReadTimeout(uint32_t ms)
{
    // Rounding to slots applies to real serial lines; USB, network and Bluetooth UART links take
    // the value as it is.
    uint32_t v = (IsUsbLink() || IsNetwork() || IsBluetoothUart()) ? ms : RoundReadTimeout(baudCode_, ms);
    if (v == readTimeout_.load())
        return;
    OSAL_DRIVER h = Handle();
    _COMMTIMEOUTS t;
    if (h && OSAL_serialGetTimeouts(h, &t) == OSAL_OK) {
        t.ReadIntervalTimeout = kAllOnes;  // answer as soon as a byte is there
        // With interval and multiplier at all ones, the constant alone limits the wait for the
        // first byte. It has to lie between 1 and 0xFFFFFFFE, the range RoundReadTimeout yields.
        t.ReadTotalTimeoutMultiplier = kAllOnes;
        t.ReadTotalTimeoutConstant = v;
        OSAL_serialSetTimeouts(h, &t);
    }
    // Stored even without a device, since ReadBlock and Write calculate with it.
    readTimeout_.store(v);
}

// Compares with the value the driver holds and skips the call when nothing changes; Write goes
// through here twice for each block.
void CSerialPort::SetWriteTimeout(uint32_t ms)
{
    OSAL_DRIVER h = Handle();
    _COMMTIMEOUTS t;
    if (!h || OSAL_serialGetTimeouts(h, &t) != OSAL_OK || t.WriteTotalTimeoutConstant == ms)
        return;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = ms;
    OSAL_serialSetTimeouts(h, &t);
}

int CSerialPort::Write(const uint8_t* buf, uint32_t len)
{
    OSAL_DRIVER h = Handle();
    if (!h || !buf || len == 0)
        return 0;
    const uint32_t remembered = readTimeout_.load();
    // Stretches the driver's write limit to suit the block. At 9600 baud, 100 bytes with a stored
    // 1041 get 1166 ms, and 1041 is put back afterwards.
    SetWriteTimeout(WriteTimeoutFor(baudCode_, len, remembered));
    uint32_t n = 0;
    OSAL_driverWrite(h, buf, len, &n);
    SetWriteTimeout(remembered);
    return static_cast<int>(n);
}

int CSerialPort::WriteByte(uint8_t byte, bool verifyEcho)
{
    int n = Write(&byte, 1);
    if (n != 1)
        return 0;
    // ReadByte's negative answers cannot equal a byte, so a missing echo fails like a wrong one.
    if (verifyEcho && ReadByte() != byte)
        return 0;
    return n;
}

int CSerialPort::WriteString(const char* text, bool verifyEcho)
{
    if (!text)
        return 0;
    const size_t len = std::strlen(text);
    for (size_t i = 0; i < len; ++i)
        if (WriteByte(static_cast<uint8_t>(text[i]), verifyEcho) == 0)
            break;
    return static_cast<int>(len);
}

// Fetches the next batch into the read buffer: the count, -1 for a time-out or -2 for a failure.
// Call it when the buffer is used up, because it starts by discarding what is left.
int CSerialPort::Refill()
{
    ClearBuffer();
    if (IsAborted()) {
        // The short sleep keeps a caller that goes on reading an aborted port from spinning.
        OSAL_sleep(1);
        return -2;
    }
    OSAL_DRIVER h = Handle();
    OSAL_HANDLE w = WaitObject();
    if (!h || !w)
        return -2;
    int r = OSAL_waitOne(w, RefillWaitMs());
    if (r == OSAL_WAIT_TIMEOUT)
        return -1;
    // The abort flag is tested again because it may have been set during the wait.
    if (r != OSAL_WAIT_OBJECT_0 || IsAborted())
        return -2;
    uint32_t n = 0;
    int s = OSAL_driverRead(h, readBuf_, kReadBufferSize, &n);
    if (n == 0) {
        // "No data" is a time-out whichever way the driver says it.
        if (s == OSAL_ERR_NODATA || s == OSAL_TIMEOUT)
            return -1;
        return -2;
    }
    if (n > kReadBufferSize)
        n = kReadBufferSize;
    readPos_.store(0);
    fillCount_.store(n);
    return static_cast<int>(n);
}

int CSerialPort::ReadByte()
{
    uint8_t b;
    if (TakeBuffered(&b, 1) == 1)
        return b;
    int r = Refill();
    if (r < 0)
        return r;
    if (TakeBuffered(&b, 1) == 1)
        return b;
    // Reached when another thread clears the buffer, as Purge does, between the refill and this
    // read.
    return -2;
}

int CSerialPort::ReadLine(char* buf, uint32_t capacity) { return ReadLineByBytes(buf, capacity); }

int CSerialPort::ReadBlock(uint8_t* buf, uint32_t len)
{
    if (!buf)
        return 0;
    // A line that keeps trickling bytes cannot hold the caller longer than
    // the read time-out plus the time the block needs on the wire.
    const uint32_t start = OSAL_get_time_ms();
    // At 9600 baud 1000 bytes take 1250 ms, so with a read time-out of 1041 the whole block may
    // last 2291 ms.
    const uint32_t limit = WriteTimeoutFor(baudCode_, len, readTimeout_.load());
    uint32_t got = 0;
    while (got < len && IsReady()) {
        // Buffered bytes are taken before the deadline is checked, so input that has already
        // arrived is delivered even when time is up.
        uint32_t n = TakeBuffered(buf + got, len - got);
        if (n) {
            got += n;
            continue;
        }
        if (remainingMs(start, limit) == 0)
            break;
        if (Refill() < 0)
            break;
    }
    return static_cast<int>(got);
}

// Bytes ahead of the wanted one are consumed and lost. The search ends at the first time-out or
// failure, but a steady stream of other bytes keeps it going.
bool CSerialPort::WaitForByte(int value)
{
    for (;;) {
        int c = ReadByte();
        if (c == value)
            return true;
        if (c < 0 || !IsReady())
            return false;
    }
}

void CSerialPort::SetRts(bool on, uint32_t delayMs)
{
    OSAL_DRIVER h = Handle();
    if (!h)
        return;
    if (on) {
        OSAL_serialEscape(h, OSAL_SETRTS);
        if (delayMs)
            OSAL_sleep(delayMs);
        return;
    }
    // RTS goes off as soon as the transmitter is empty.
    const int saved = OSAL_thread_getPri(nullptr);
    // The raised priority shortens the gap between the last bit leaving and RTS falling, during
    // which the line is still driven.
    OSAL_thread_setPri(nullptr, kRtsOffPriority);
    uint32_t one = 1;
    // Returns once the transmitter is empty; lowering RTS earlier would cut off the last
    // characters.
    OSAL_ioctl(h, kCtlWaitTxEmpty, &one, sizeof one, nullptr, 0, nullptr);
    if (delayMs)
        OSAL_sleep(delayMs);
    OSAL_serialEscape(h, OSAL_CLRRTS);
    if (interfaceMode_.load() == 1) {
        // Two-wire RS-485: drop the echo of our own transmission.
        const uint32_t turnaround = TurnaroundOf(baudCode_);
        OSAL_HANDLE w = WaitObject();
        // Gives the echo time to arrive before the purge. At 9600 baud the turnaround is 5 ms: a
        // delay of 0 waits up to 5 ms for input, a delay of 10 has covered it already.
        if (delayMs < turnaround && w)
            OSAL_waitOne(w, turnaround);
        Purge(kPurgeRxClear);
    }
    // Restored only if it still has the raised value, so a priority set by someone else in the
    // meantime is kept.
    if (OSAL_thread_getPri(nullptr) == kRtsOffPriority)
        OSAL_thread_setPri(nullptr, saved);
}

bool CSerialPort::SetPower(bool on)
{
    OSAL_DRIVER h = Handle();
    if (h)
        OSAL_ioctl(h, on ? kCtlPowerOn : kCtlPowerOff, nullptr, 0, nullptr, 0, nullptr);
    return true;
}

void CSerialPort::SetInterfaceMode(uint8_t mode)
{
    // These ports leave here with their mode untouched: no driver control is sent and nothing is
    // purged.
    if (IsNamed("USB1:") || IsNamed("COM0:") || IsBluetoothUart())
        return;
    OSAL_DRIVER h = Handle();
    // The top bit is ignored, so 0x81 selects mode 1.
    const uint8_t m = mode & 0x7F;
    if (m == 1 || m == 2) {
        // Stored before SetDuplex, which reads it and refuses any mode other than 1 or 2.
        interfaceMode_.store(m);
        OSAL_ioctl(h, m == 1 ? kCtlRs485 : kCtlRs422, nullptr, 0, nullptr, 0, nullptr);
        SetDuplex(duplex_);
    } else {
        interfaceMode_.store(0);
        OSAL_ioctl(h, kCtlRs232, nullptr, 0, nullptr, 0, nullptr);
    }
    // Switching the transceiver leaves garbage behind; setting the mode it
    // already has must not drop a request that is arriving.
    if (appliedMode_.exchange(interfaceMode_.load()) != interfaceMode_.load())
        Purge(kPurgeTxClear | kPurgeRxClear);
}

void CSerialPort::SetDtr(bool on)
{
    OSAL_DRIVER h = Handle();
    if (h)
        OSAL_serialEscape(h, on ? OSAL_SETDTR : OSAL_CLRDTR);
}

uint32_t CSerialPort::GetModemStatus()
{
    uint32_t s = 0;
    OSAL_DRIVER h = Handle();
    // A failed query answers 0, which looks the same as no signal being active.
    if (!h || OSAL_serialGetModemStatus(h, &s) != OSAL_OK)
        return 0;
    return s;
}

void CSerialPort::GetProperties(PortProperties* out)
{
    if (!out)
        return;
    // Cleared first, so the caller sees zeros when there is no device.
    std::memset(out, 0, sizeof *out);
    OSAL_DRIVER h = Handle();
    if (h)
        OSAL_ioctl(h, kCtlProperties, nullptr, 0, out, sizeof *out, nullptr);
}

void CSerialPort::SetBreak()
{
    if (IsReady())
        OSAL_serialSetBreak(Handle(), true);
}

void CSerialPort::ClearBreak()
{
    if (IsReady())
        OSAL_serialSetBreak(Handle(), false);
}

bool CSerialPort::Ioctl(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen,
                        uint32_t* returned)
{
    return OSAL_ioctl(Handle(), code, in, inLen, out, outLen, returned) == 0;
}

void CSerialPort::WaitTransmitDone()
{
    if (IsNamed("USB1:") || IsBluetoothUart() || !IsReady())
        return;
    uint32_t one = 1;
    OSAL_ioctl(Handle(), kCtlWaitTxEmpty, &one, sizeof one, nullptr, 0, nullptr);
}

void CSerialPort::Purge(uint32_t flags)
{
    // Both places are emptied: bytes already copied into the port's buffer would otherwise be read
    // after the purge.
    if (flags & kPurgeRxClear)
        ClearBuffer();
    OSAL_DRIVER h = Handle();
    if (h)
        OSAL_serialPurge(h, flags);
}

bool CSerialPort::IsCom0() { return IsNamed("COM0:"); }
bool CSerialPort::IsUsbLink() { return IsNamed("USB1:"); }

int CSerialPort::Read(uint8_t* buf, uint32_t max)
{
    if (!buf)
        return 0;
    uint32_t got = TakeBuffered(buf, max);
    OSAL_DRIVER h = Handle();
    OSAL_HANDLE w = WaitObject();
    // Only what is there now: the driver is asked only when input waits.
    if (got < max && h && w && !IsAborted() && OSAL_waitOne(w, 0) == OSAL_WAIT_OBJECT_0) {
        uint32_t n = 0;
        OSAL_driverRead(h, buf + got, max - got, &n);
        // A count larger than the room asked for is not believed and adds nothing.
        if (n <= max - got)
            got += n;
    }
    return static_cast<int>(got);
}

void CSerialPort::ReleaseLocalPort()
{
    if (IsReady())
        OSAL_ioctl(Handle(), kCtlRelease, nullptr, 0, nullptr, 0, nullptr);
}

void CSerialPort::ClaimLocalPort()
{
    if (IsReady())
        OSAL_ioctl(Handle(), kCtlClaim, nullptr, 0, nullptr, 0, nullptr);
}

// Valid in modes 1 and 2. The choice is remembered only when the driver accepts it, and
// SetInterfaceMode sends it again after switching.
bool CSerialPort::SetDuplex(uint8_t mode)
{
    const uint8_t m = interfaceMode_.load();
    if ((m != 1 && m != 2) || mode > 1)
        return false;
    bool ok = OSAL_ioctl(Handle(), mode == 0 ? kCtlDuplex0 : kCtlDuplex1, nullptr, 0, nullptr, 0, nullptr) == 0;
    if (ok)
        duplex_ = mode;
    return ok;
}

// Reads past the port's buffer, so bytes waiting there are not seen. Answers the count, 0 when
// nothing came, or the negated driver status for an error.
int CSerialPort::RawRead(uint8_t* buf, uint32_t len)
{
    uint32_t n = 0;
    int s = OSAL_driverRead(Handle(), buf, len, &n);
    if (n > 0)
        return static_cast<int>(n);
    if (s == OSAL_OK || s == OSAL_TIMEOUT)
        return 0;
    return -s;
}

// ---- CBtSerialPort ----------------------------------------------------------------

CBtSerialPort::CBtSerialPort()
{
    SetPortType(PortTypeBtSerial);
    std::snprintf(pin_, sizeof pin_, "%s", "9517");
    if (OSAL_gethostname(hostName_, sizeof hostName_) != OSAL_OK)
        hostName_[0] = 0;
    hostName_[sizeof hostName_ - 1] = 0;
}

// The name is ignored, because this port opens one fixed device.
bool CBtSerialPort::Open(const char*) { return OpenReport(nullptr, 0); }

bool CBtSerialPort::OpenReport(char* name, uint32_t capacity)
{
    // A handle of an earlier open is released, not forgotten.
    CloseHandle();
    // While BtMode answers 0 the port stays closed. CloseHandle has already run, so an earlier
    // connection is gone either way.
    if (CStopRunningService::BtMode() == 0)
        return false;
    OSAL_DRIVER h = OSAL_driverOpen(OSAL_DEV_BTSERIAL, 0);
    if (!h)
        return false;
    wait_.store(OSAL_driverGetWaitObject(h));
    // The connection number stays 0 for now; SetPower assigns one when it finds a linked peer.
    device_.store(h);
    if (name && capacity)
        std::snprintf(name, capacity, "%s/%s", hostName_, pin_);
    return true;
}

// Looks at the handle alone: no pause as in CSerialPort::IsReady, and the abort flag is not
// considered.
bool CBtSerialPort::IsReady() { return Handle() != nullptr; }

// Releases the handle at once, unlike CSerialPort::Close, and requests a new setup for the next
// peer.
void CBtSerialPort::Close()
{
    CloseHandle();
    needsConfig_.store(1);
}

// Doubles as the link check for Configure and the time-out setters: true when no setup is due, or
// when a peer is linked and the setup has been started. False means no peer yet, or that the link
// state could not be read.
bool CBtSerialPort::SetPower(bool on)
{
    if (!on || needsConfig_.load() == 0)
        return true;
    uint32_t link = 0;
    if (OSAL_ioctl(Handle(), OSAL_IOCTL_BT_LINK_STATE, nullptr, 0, &link, sizeof link, nullptr) != 0 ||
        link == 0)
        return false;
    // A peer (re)connected: another conversation begins.
    needsConfig_.store(0);
    connectionId_.store(NewConnectionId());
    // Starting values for a new peer: code 7 (115200 baud), 8 data bits, no parity, 1 stop bit,
    // mode 0 and 1000 ms.
    Configure(7, 8, 0, 1, 0, 1000);
    return true;
}

bool CBtSerialPort::Configure(uint8_t, uint8_t dataBits, uint8_t parity, uint8_t stopBits, uint8_t mode,
                              uint32_t timeoutMs)
{
    baudCode_ = 7;
    interfaceMode_.store(mode);
    // Without a peer the flag is still 1 and the answer is true: the setup counts as postponed
    // until SetPower finds a link. A driver failure after the flag was cleared answers false.
    if (!SetPower(true))
        return needsConfig_.load() != 0;
    OSAL_DRIVER h = Handle();
    _DCB d;
    if (OSAL_serialGetState(h, &d) != OSAL_OK)
        return needsConfig_.load() != 0;
    d.BaudRate = BaudConstantOf(7);
    ApplyLineSettings(&d, dataBits, parity, stopBits, false);
    if (OSAL_serialSetState(h, &d) != OSAL_OK)
        return needsConfig_.load() != 0;
    SetReadTimeout(timeoutMs);
    SetWriteTimeout(timeoutMs);
    char name[31];
    std::memcpy(name, hostName_, sizeof name);
    OSAL_ioctl(h, OSAL_IOCTL_BT_SET_NAME, name, sizeof name, nullptr, 0, nullptr);
    needsConfig_.store(0);
    return true;
}

void CBtSerialPort::SetReadTimeout(uint32_t ms)
{
    OSAL_DRIVER h = Handle();
    if (SetPower(true)) {
        _COMMTIMEOUTS t;
        if (OSAL_serialGetTimeouts(h, &t) == OSAL_OK) {
            t.ReadIntervalTimeout = kAllOnes;
            t.ReadTotalTimeoutMultiplier = kAllOnes;
            t.ReadTotalTimeoutConstant = ms;
            OSAL_serialSetTimeouts(h, &t);
        }
    }
    // Kept whether or not a peer is linked, since ReadBlock takes its limit from it.
    btReadTimeout_.store(ms);
    OSAL_ioctl(h, OSAL_IOCTL_BT_READ_TIMEOUT, &ms, sizeof ms, nullptr, 0, nullptr);
}

// Sets the driver's limit without touching writeTimeout_, so Write can raise it for one block and
// then return to the remembered value.
void CBtSerialPort::ApplyWriteTimeout(uint32_t ms)
{
    OSAL_DRIVER h = Handle();
    if (SetPower(true)) {
        _COMMTIMEOUTS t;
        if (OSAL_serialGetTimeouts(h, &t) == OSAL_OK) {
            t.WriteTotalTimeoutMultiplier = 0;
            t.WriteTotalTimeoutConstant = ms;
            OSAL_serialSetTimeouts(h, &t);
        }
    }
    OSAL_ioctl(h, OSAL_IOCTL_BT_WRITE_TIMEOUT, &ms, sizeof ms, nullptr, 0, nullptr);
}

void CBtSerialPort::SetWriteTimeout(uint32_t ms)
{
    writeTimeout_.store(ms);
    ApplyWriteTimeout(ms);
}

int CBtSerialPort::Write(const uint8_t* buf, uint32_t len)
{
    OSAL_DRIVER h = Handle();
    if (!h || !buf || len == 0)
        return 0;
    // The time-out grows from the one last set, never from 0 ("no limit").
    const uint32_t base = writeTimeout_.load();
    // At 115200 baud 1000 bytes add 104 ms, so a base of 1000 gives 1104 ms for this block.
    ApplyWriteTimeout(WriteTimeoutFor(7, len, base));
    uint32_t n = 0;
    OSAL_driverWrite(h, buf, len, &n);
    ApplyWriteTimeout(base);
    return static_cast<int>(n);
}

int CBtSerialPort::ReadByte()
{
    if (!IsReady())
        return -1;
    uint8_t b = 0;
    uint32_t n = 0;
    OSAL_driverRead(Handle(), &b, 1, &n);
    // Every failure, a missing device included, is reported as -1; this port does not use -2.
    return n == 1 ? b : -1;
}

int CBtSerialPort::ReadBlock(uint8_t* buf, uint32_t len)
{
    if (!buf)
        return 0;
    const uint32_t start = OSAL_get_time_ms();
    const uint32_t limit = WriteTimeoutFor(7, len, btReadTimeout_.load());
    uint32_t got = 0;
    // One deadline covers the whole block, so bytes that trickle in cannot extend it. A driver
    // call already under way is still bounded by its own time-out.
    while (got < len && IsReady() && remainingMs(start, limit) > 0) {
        uint32_t n = 0;
        OSAL_driverRead(Handle(), buf + got, len - got, &n);
        if (n == 0 || n > len - got)
            break;
        got += n;
    }
    return static_cast<int>(got);
}

// Empty, so that the line, mode, break and purge controls of a wired port do not reach the
// Bluetooth driver.
void CBtSerialPort::SetRts(bool, uint32_t) {}
void CBtSerialPort::SetInterfaceMode(uint8_t) {}
void CBtSerialPort::SetBreak() {}
void CBtSerialPort::ClearBreak() {}
void CBtSerialPort::Purge(uint32_t) {}

void CBtSerialPort::GetProperties(PortProperties* out)
{
    if (out)
        std::memset(out, 0, sizeof *out);
}

bool CBtSerialPort::Ioctl(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t*)
{
    return OSAL_ioctl(Handle(), code, in, inLen, out, outLen, nullptr) == 0;
}

bool CBtSerialPort::IsCom0() { return false; }
bool CBtSerialPort::IsUsbLink() { return false; }
bool CBtSerialPort::IsBluetoothUart() { return false; }

int CBtSerialPort::Read(uint8_t* buf, uint32_t max)
{
    if (!buf)
        return 0;
    uint32_t n = 0;
    // An error that still delivered bytes counts as a read; just an error with none answers 0.
    if (OSAL_driverRead(Handle(), buf, max, &n) != OSAL_OK && n == 0)
        return 0;
    return n <= max ? static_cast<int>(n) : 0;
}

// ---- CBtwuPort ----------------------------------------------------------------------

CBtwuPort::CBtwuPort() { SetPortType(PortTypeBtUart); }

// Lowers the module line while the handle is still open, before the CSerialPort destructor closes
// it.
CBtwuPort::~CBtwuPort() { SetModuleLine(0); }

// Accepted without effect: InitModule fixes the line settings, and other ones would cut the port
// off from the module.
bool CBtwuPort::Configure(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t) { return true; }

// Does nothing on a closed or aborted port, so callers must lower the line before aborting. A call
// that gets through takes at least 200 ms.
void CBtwuPort::SetModuleLine(uint32_t value)
{
    if (!IsOpen())
        return;
    OSAL_ioctl(Handle(), OSAL_IOCTL_BT_MODULE_LINE, &value, sizeof value, nullptr, 0, nullptr);
    OSAL_sleep(200);
}

// The name has the form name/PIN, while the device itself is fixed. It answers true once the
// module has accepted the whole setup, so the call lasts as long as that exchange.
bool CBtwuPort::Open(const char* name)
{
    CloseHandle();
    std::string text;
    try {
        SetNameText(name);
        text.assign(name ? name : "");
    } catch (...) {
        return false;
    }
    moduleReady_ = 0;
    OSAL_DRIVER h = OSAL_driverOpen(OSAL_DEV_SERIAL, 3);
    if (!h)
        return false;
    readTimeout_.store(0);
    wait_.store(OSAL_driverGetWaitObject(h));
    // Set before InitModule, whose commands travel through Write and ReadBlock and need the
    // handle.
    device_.store(h);
    if (text.size() > 64)
        text.resize(64);
    if (text.find('/') == std::string::npos)
        text += "/9517";
    // Splits at the first slash: "Unit/" gives the name "Unit" and an empty PIN, and InitModule
    // then sends no PIN command.
    size_t slash = text.find('/');
    return InitModule(text.substr(0, slash).c_str(), text.substr(slash + 1).c_str());
}

// Sends one command and waits for its three-byte answer; it succeeds when the third byte is 1. A
// short write or an incomplete answer is a failure.
bool CBtwuPort::Command(const uint8_t* bytes, uint32_t len)
{
    if (Write(bytes, len) != static_cast<int>(len))
        return false;
    uint8_t answer[3] = {0, 0, 0};
    return ReadBlock(answer, 3) == 3 && answer[2] == 1;
}

bool CBtwuPort::InitModule(const char* name, const char* pin)
{
    OSAL_DRIVER h = Handle();
    _DCB d;
    bool ok = h && OSAL_serialGetState(h, &d) == OSAL_OK;
    if (ok) {
        d.BaudRate = BaudConstantOf(5);  // the module talks at 38400 baud
        // RTS is left to the driver here, as this class's SetRts is empty.
        ApplyLineSettings(&d, 8, 0, 1, true);
        ok = OSAL_serialSetState(h, &d) == OSAL_OK;
    }
    if (ok) {
        OSAL_serialSetupQueues(h, 100, 1);
        // The time-outs are set before the first command, so a silent module ends the setup
        // instead of blocking it.
        SetWriteTimeout(1000);
        SetReadTimeout(1000);

        // The commands are sent with the line at 0; it goes to 1 after the last one has been
        // accepted.
        SetModuleLine(0);
        static const uint8_t kReset[] = {0x01, 0x04, 0xFF, 0x00, 0x55, 0xAA};
        static const uint8_t kMode[] = {0x15, 0x05, 0x05, 0x01, 0x00, 0x08, 0x01};
        static const uint8_t kSecurity[] = {0x63, 0x02, 0x02, 0x00};
        static const uint8_t kRun[] = {0x50, 0x00};
        // The && chain stops at the first command that is refused, so later ones are not sent to a
        // module in an unknown state.
        ok = Command(kReset, sizeof kReset) && Command(kMode, sizeof kMode);
        if (ok) {
            std::snprintf(moduleName_, sizeof moduleName_, "%s", name);
            uint8_t cmd[2 + sizeof moduleName_];
            // The name's length includes its NUL: "Unit" gives 5, and 7 bytes are sent with the
            // two in front.
            const uint32_t l = static_cast<uint32_t>(std::strlen(moduleName_)) + 1;
            cmd[0] = 0x1D;
            cmd[1] = static_cast<uint8_t>(l);
            std::memcpy(cmd + 2, moduleName_, l);
            ok = Command(cmd, l + 2) && Command(kSecurity, sizeof kSecurity);
        }
        if (ok && pin[0]) {
            std::snprintf(modulePin_, sizeof modulePin_, "%s", pin);
            uint8_t cmd[2 + sizeof modulePin_];
            // The PIN is counted without its NUL, unlike the name: four characters give 4, and 6
            // bytes are sent.
            const uint32_t l = static_cast<uint32_t>(std::strlen(modulePin_));
            cmd[0] = 0x65;
            cmd[1] = static_cast<uint8_t>(l);
            std::memcpy(cmd + 2, modulePin_, l);
            ok = Command(cmd, l + 2);
        }
        if (ok)
            ok = Command(kRun, sizeof kRun);
        if (ok)
            SetModuleLine(1);
    }
    if (!ok) {
        // Close leaves the abort flag set, so the port reads as not open until the next Open
        // releases the handle and clears the flag.
        Close();
        return false;
    }
    moduleReady_ = 1;
    // Numbered after the setup, so the command exchange does not appear as a connection.
    connectionId_.store(NewConnectionId());
    return true;
}

// True means the module was set up and the port is open; it does not tell whether a peer is
// connected. On a closed port it pauses as IsReady does.
bool CBtwuPort::IsLinkUp() { return IsReady() && moduleReady_; }

void CBtwuPort::Close()
{
    // Must come first: CSerialPort::Close sets the abort flag, and SetModuleLine would then return
    // without lowering the line.
    SetModuleLine(0);
    CSerialPort::Close();
}

void CBtwuPort::SetRts(bool, uint32_t) {}
void CBtwuPort::SetInterfaceMode(uint8_t) {}
void CBtwuPort::SetDtr(bool) {}
void CBtwuPort::SetBreak() {}
void CBtwuPort::ClearBreak() {}
bool CBtwuPort::SetPower(bool) { return true; }
bool CBtwuPort::IsCom0() { return false; }
bool CBtwuPort::IsUsbLink() { return false; }
// This answer makes the inherited code use read time-outs unrounded and skip the wait in
// WaitTransmitDone.
bool CBtwuPort::IsBluetoothUart() { return true; }
