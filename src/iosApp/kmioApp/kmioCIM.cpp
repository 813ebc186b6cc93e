/*
 * Runs a serial channel on an I/O bus module, with two receive and two transmit buffers.
 * OpenChannel turns a name into an app, a bus and an address; line settings then go through
 * WriteLine, which keeps m_code and m_format in step with what it sends. Serve moves received
 * blocks into the caller's ring, and Send splits outgoing data into chunks for whichever transmit
 * buffer is free. The two directions meet in the last interrupt status, which each received block
 * refreshes and Send consults. Sending and the RTS, power and mode changes do nothing until the
 * port is ready.
 */
#include "iosApp/kmioApp/kmioCIM.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "osal/osal_thread.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"

namespace {

constexpr uint8_t kRegRts = 51, kRegCode = 52, kRxA = 64, kRxB = 88, kTxA = 192, kTxB = 224;
constexpr uint8_t kFmtOpenClose = 0x04, kFmtPower = 0x10, kFmtApply = 0x80;
constexpr uint8_t kStRxA = 0x01, kStRxB = 0x02, kStTxA = 0x04, kStTxB = 0x08;
constexpr uint32_t kIoctlPriority = 60;
constexpr uint8_t kIoAppType = 1;

uint8_t ModeBits(uint8_t mode) { return mode == 1 ? 1 : mode == 2 ? 3 : 0; }

}  // namespace

int CimChannelOfName(const char* name)
{
    if (name == nullptr || std::strlen(name) < 4)
        return -1;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "CIM"[i])
            return -1;
    // strtoul would also accept blanks or a sign, so the first character must be a digit. "cim12"
    // gives 12 and "CIM16" gives -1; text after the digits is ignored.
    if (!std::isdigit(static_cast<unsigned char>(name[3])))
        return -1;
    const unsigned long n = std::strtoul(name + 3, nullptr, 10);
    return n < 16 ? static_cast<int>(n) : -1;
}

// Keeps a reference to the ring, so the ring must outlive the channel.
CkmioCimChannel::CkmioCimChannel(PortRingBuffer& ring) : m_ring(ring)
{
    SetExpectedPartNumber(kCimPartNumber);
    SetControlRegister(kKmioControlRegister);
    SetPortType(PortTypeCim);
}

CkmioCimChannel::~CkmioCimChannel()
{
    // Leaves the dispatcher before closing, so the port is not closed while still enrolled there.
    LeaveDispatcher();
    CloseChannel();
}

std::unique_ptr<CCimChannel> MakeCimChannel(PortRingBuffer& ring) { return std::make_unique<CkmioCimChannel>(ring); }

// The low four bits of the line code select the rate; the data-bit and parity flags above them are
// masked off. Values past the table count as 1200.
uint32_t CkmioCimChannel::Baud() const
{
    static const uint32_t kBaud[10] = {1200, 1200, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    const uint8_t c = m_code & 0x0F;
    return c < 10 ? kBaud[c] : 1200;
}

bool CkmioCimChannel::OpenChannel(const char* name)
{
    if (IsReady())
        return true;
    const int n = CimChannelOfName(name);
    if (n < 0)
        return false;
    // Eight channels belong to each I/O app. CIM10 uses the second app, as 10 / 8 = 1, and address
    // 0xA0 + 2 * 2 = 0xA4. Register 246 of that app supplies the bus.
    const uint8_t slot = FindAppSlot(kIoAppType, static_cast<uint8_t>(n / 8));
    uint8_t bus[80] = {};
    if (slot >= GetAppCount() || AppRegisterGet(slot, 246, 0, bus, sizeof bus) <= 0)
        return false;
    const uint8_t address = static_cast<uint8_t>(0xA0 + 2 * (n % 8));
    if (!LockPortList())
        return false;
    const bool open = CKmioPort::Open(1, address, bus[0]);
    UnlockPortList();
    if (!open)
        return false;
    SetBusParameterA(0);
    SetSpeedCode(1);
    SetRtsLine(false, 0);
    uint8_t line[3] = {};
    // Adopts the settings the module already has. If the read fails, the members keep their
    // previous values and those are written instead.
    if (ReadAt8(kRegCode, line, sizeof line) == static_cast<int>(sizeof line)) {
        m_code = line[1];
        m_format = line[2];
    }
    WriteLine(m_code, static_cast<uint8_t>(m_format | kFmtOpenClose));
    WaitPortEvent(1);
    return true;
}

// Writes the line registers and reads them back, up to three times with 30 ms to settle. The apply
// bit is sent but not remembered, and the readback must match the format without it. Callers get
// no result: after three failures the members still hold the requested values.
void CkmioCimChannel::WriteLine(uint8_t code, uint8_t format)
{
    m_code = code;
    m_format = static_cast<uint8_t>(format & ~kFmtApply);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint8_t out[4] = {kRegCode, 0, code, format};
        if (!LockPortList())
            continue;
        Write(out, sizeof out);
        UnlockPortList();
        OSAL_sleep(30);
        uint8_t back[3] = {};
        if (ReadAt8(kRegCode, back, sizeof back) == static_cast<int>(sizeof back) && back[2] == m_format)
            break;
    }
}

void CkmioCimChannel::CloseChannel()
{
    if (!IsReady())
        return;
    if (!LockPortList())
        return;
    SignalPortEvent();
    // The register writes must come before Close, since they need an open port and SetRtsLine
    // returns at once when the port is not ready.
    WriteLine(m_code, static_cast<uint8_t>(m_format | kFmtApply | kFmtOpenClose));
    SetRtsLine(false, 0);
    CKmioPort::Close();
    SignalPortEvent();
    UnlockPortList();
}

// Maps baudCode 0-7 to line codes 2-9; 3 and values above 7 land on 5, which is 9600. For baudCode
// 7, seven data bits and parity 2 the code is 9 | 0x40 | 0x10 = 0x59. Of the old format only the
// power bit survives.
void CkmioCimChannel::ConfigureChannel(uint8_t baudCode, uint8_t dataBits, uint8_t parity, uint8_t mode)
{
    uint8_t code;
    switch (baudCode) {
    case 0: code = 2; break;
    case 1: code = 3; break;
    case 2: code = 4; break;
    case 4: code = 6; break;
    case 5: code = 7; break;
    case 6: code = 8; break;
    case 7: code = 9; break;
    default: code = 5; break;
    }
    if (dataBits == 7)
        code |= 0x40;
    if (parity == 1)
        code |= 0x20;
    else if (parity == 2)
        code |= 0x10;
    const uint8_t format = static_cast<uint8_t>((m_format & kFmtPower) | ModeBits(mode));
    WriteLine(code, static_cast<uint8_t>(format | kFmtApply));
    SetRtsLine(false, 0);
}

void CkmioCimChannel::SetRtsLine(bool on, uint32_t delayMs)
{
    if (!IsReady())
        return;
    // The delay lies on the side where data may be on the line: before RTS drops, and after it
    // rises.
    if (!on && delayMs)
        OSAL_sleep(delayMs);
    const uint8_t out[3] = {kRegRts, 0, static_cast<uint8_t>(on ? 1 : 0)};
    Write(out, sizeof out);
    if (on && delayMs)
        OSAL_sleep(delayMs);
    InterruptCheck();
}

bool CkmioCimChannel::SetPowerLine(bool on)
{
    if (!IsReady())
        return false;
    if (((m_format & kFmtPower) != 0) == on)
        return true;
    const uint8_t format = static_cast<uint8_t>(on ? (m_format | kFmtPower) : (m_format & ~kFmtPower));
    WriteLine(m_code, static_cast<uint8_t>(format & ~kFmtApply));
    return true;
}

void CkmioCimChannel::SetModeLine(uint8_t mode)
{
    if (!IsReady())
        return;
    WriteLine(m_code, static_cast<uint8_t>((m_format & ~3) | ModeBits(mode) | kFmtApply));
}

bool CkmioCimChannel::ChannelIoctl(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen,
                                   uint32_t* returned)
{
    if (code != kIoctlPriority)
        return false;
    // An output buffer makes this a read, even if an input buffer is given too.
    if (out != nullptr && outLen >= 4) {
        const int32_t p = KmioDispatcherPriority();
        std::memcpy(out, &p, 4);
        if (returned)
            *returned = 4;
        return true;
    }
    if (in != nullptr && inLen >= 4) {
        int32_t p = 0;
        std::memcpy(&p, in, 4);
        SetKmioDispatcherPriority(p);
        return true;
    }
    return false;
}

uint32_t CimTakeReceived(const uint8_t* block, uint32_t got, PortRingBuffer& ring)
{
    if (block == nullptr || got < 2)
        return 0;
    // The count comes from the module, so it is limited to the buffer size and to what actually
    // arrived. A count of 20 with 12 bytes read yields at most 10.
    uint32_t count = block[1];
    if (count > kCimRxData)
        count = kCimRxData;
    if (count > got - 2)
        count = got - 2;
    ring.Put(block + 2, count);
    return count;
}

void CkmioCimChannel::ReceiveBuffer(uint8_t reg)
{
    uint8_t block[2 + kCimRxData] = {};  // status, count, data
    const int got = ReadAt8(reg, block, sizeof block);
    if (got < 2)
        return;
    CimTakeReceived(block, static_cast<uint32_t>(got), m_ring);
    // The first byte of the block is a fresh status, which Send then uses to find a free transmit
    // buffer.
    SetLastInterruptStatus(block[0]);
    m_lastRx = reg;
}

void CkmioCimChannel::Serve(uint8_t status)
{
    const bool a = (status & kStRxA) != 0, b = (status & kStRxB) != 0;
    if (a && b) {
        // With both buffers full, the one not read last goes first, which keeps the bytes in
        // order: after A comes B, then A.
        const uint8_t first = m_lastRx == kRxA ? kRxB : kRxA;
        ReceiveBuffer(first);
        ReceiveBuffer(first == kRxA ? kRxB : kRxA);
    } else if (a) {
        ReceiveBuffer(kRxA);
    } else if (b) {
        ReceiveBuffer(kRxB);
    }
}

// Returns how many bytes were written, which is less than n after a timeout, a lost port or a
// failed write.
uint32_t CkmioCimChannel::Send(const uint8_t* data, uint32_t n)
{
    if (data == nullptr || n == 0 || !IsReady())
        return 0;
    // Wait in milliseconds after each chunk, longer at lower rates: 35 at 9600 and 284 at 1200.
    const uint32_t charMs = 341000 / Baud();
    uint32_t sent = 0;
    while (sent < n) {
        const uint32_t len = n - sent < kCimChunk ? n - sent : kCimChunk;
        while ((LastInterruptStatus() & (kStTxA | kStTxB)) == 0)
            if (!WaitPortEvent(GetParameter547()))
                return sent;
        while (LastInterruptStatus() >= kKmioStatusPending) {
            if (!IsReady())
                return sent;
            OSAL_sleep(1);
            InterruptCheck();
        }
        const uint8_t st = LastInterruptStatus();
        uint8_t reg;
        // With both buffers free, take the one not used last; otherwise the free one.
        if ((st & kStTxA) && (st & kStTxB))
            reg = m_lastTx == kTxA ? kTxB : kTxA;
        else
            reg = (st & kStTxA) ? kTxA : kTxB;
        WaitPortEvent(1);
        uint8_t out[2 + kCimChunk + 1];
        // The chunk is placed to end just below reg, so its length byte falls on reg itself. For
        // reg 192 and 10 bytes, the start is 182, data fills 182 to 191 and the length goes to
        // 192.
        const uint32_t start = reg - len;
        out[0] = static_cast<uint8_t>(start);
        out[1] = static_cast<uint8_t>(start >> 8);
        std::memcpy(out + 2, data + sent, len);
        out[2 + len] = static_cast<uint8_t>(len);
        if (Write(out, len + 3) != static_cast<int>(len + 3))
            return sent;
        // Updated only after a complete write, so a failed chunk neither counts as sent nor
        // changes the alternation.
        m_lastTx = reg;
        sent += len;
        WaitPortEvent(charMs);
    }
    WaitPortEvent(charMs);
    return sent;
}

NVX_String CkmioCimChannel::GetDescription()
{
    return Describe(L"CI");
}
