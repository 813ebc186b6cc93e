/*
 * Puts the port interface on top of a channel object obtained from a registered maker. Received
 * bytes arrive through a ring shared with that channel: ReadByte pops one and, when the ring is
 * empty, sleeps on the channel's signal, while ReadLine, ReadBlock and WaitForByte are loops over
 * ReadByte. Output, line control and configuration go straight to the channel. The maker has to be
 * registered before a port is constructed, and Open must succeed before data can be sent.
 */
#include "qxPort/CimPort.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace {
std::atomic<CimChannelMaker> g_maker{nullptr};
}

void SetCimChannelMaker(CimChannelMaker maker) { g_maker.store(maker); }

CCimPort::CCimPort()
{
    SetPortType(PortTypeCim);
    SetNameText("");
    // The maker is read once, here: a port constructed before registration keeps a null channel_,
    // and its Open fails from then on.
    if (CimChannelMaker make = g_maker.load())
        channel_ = make(received_);
}

CCimPort::~CCimPort() { Close(); }

bool CCimPort::Open(const char* name)
{
    // A port that is already open answers true without looking at name; call Close first to change
    // channels.
    if (IsReady())
        return true;
    SetNameText(name);
    if (!channel_ || name == nullptr || !channel_->OpenChannel(name))
        return false;
    abort_.store(0);
    connectionId_.store(NewConnectionId());
    return true;
}

bool CCimPort::IsReady() { return channel_ && channel_->ChannelReady(); }

void CCimPort::Close()
{
    if (!IsReady())
        return;
    channel_->CloseChannel();
    SetNameText("");
    connectionId_.store(0);
}

void CCimPort::Abort()
{
    // The flag is set before the signal, so a reader woken by it sees IsAborted and answers -2
    // instead of waiting out its time-out.
    CPort::Abort();
    if (channel_)
        channel_->Signal();
}

bool CCimPort::Configure(uint8_t baudCode, uint8_t dataBits, uint8_t parity, uint8_t, uint8_t mode, uint32_t timeoutMs)
{
    SetReadTimeout(timeoutMs);
    SetWriteTimeout(timeoutMs);
    if (!IsReady()) {
        Delay(1000);
        return false;
    }
    interfaceMode_.store(mode);
    channel_->ConfigureChannel(baudCode, dataBits, parity, mode);
    // Clearing after the channel is configured drops bytes received under the old line settings.
    received_.Clear();
    return true;
}

void CCimPort::SetReadTimeout(uint32_t ms)
{
    // With a minimum of 50, a request of 20 is stored as 50; while the port is closed the minimum
    // counts as 0 and 20 is kept.
    const uint32_t least = channel_ && IsReady() ? channel_->MinReadTimeout() : 0;
    readTimeout_ = ms > least ? ms : least;
}

void CCimPort::SetWriteTimeout(uint32_t ms)
{
    const uint32_t least = channel_ && IsReady() ? channel_->MinWriteTimeout() : 0;
    writeTimeout_ = ms > least ? ms : least;
}

int CCimPort::Write(const uint8_t* buf, uint32_t len)
{
    if (buf == nullptr || len == 0 || !IsReady())
        return 0;
    return static_cast<int>(channel_->Send(buf, len));
}

int CCimPort::WriteByte(uint8_t byte, bool verifyEcho)
{
    if (Write(&byte, 1) != 1)
        return 0;
    if (!verifyEcho)
        return 1;
    // A time-out (-1) or failure (-2) cannot equal a byte of 0 to 255, so a missing echo counts as
    // a failed write.
    return ReadByte() == byte ? 1 : 0;
}

int CCimPort::WriteString(const char* text, bool verifyEcho)
{
    if (text == nullptr)
        return 0;
    const size_t n = std::strlen(text);
    for (size_t i = 0; i < n; ++i)
        if (WriteByte(static_cast<uint8_t>(text[i]), verifyEcho) == 0)
            break;
    return static_cast<int>(n);
}

int CCimPort::ReadByte()
{
    // Bytes already in the ring are handed out even after a close or abort.
    int b = received_.Get();
    if (b >= 0)
        return b;
    if (!IsReady() || IsAborted())
        return -2;
    // A signal can be left over from bytes already taken: wait out the
    // whole time-out, not just the first signal.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readTimeout_);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !channel_->WaitSignal(static_cast<uint32_t>(left.count())))
            break;
        if ((b = received_.Get()) >= 0)
            return b;
        if (!IsReady() || IsAborted())
            return -2;
    }
    // One last look catches a byte that arrived as the wait ended.
    b = received_.Get();
    return b >= 0 ? b : -1;
}

int CCimPort::ReadLine(char* buf, uint32_t capacity)
{
    if (buf == nullptr || capacity == 0)
        return 0;
    uint32_t n = 0;
    // One place is kept for the NUL; a capacity of 1 yields an empty string without reading.
    while (IsReady() && n + 1 < capacity) {
        const int b = ReadByte();
        if (b < 0 || b == '\n')
            break;
        buf[n++] = static_cast<char>(b);
    }
    buf[n] = 0;
    return static_cast<int>(n);
}

int CCimPort::ReadBlock(uint8_t* buf, uint32_t len)
{
    if (buf == nullptr || !IsReady())
        return 0;
    uint32_t n = 0;
    while (n < len) {
        const int b = ReadByte();
        if (b < 0)
            break;
        buf[n++] = static_cast<uint8_t>(b);
    }
    return static_cast<int>(n);
}

int CCimPort::Read(uint8_t* buf, uint32_t max)
{
    if (buf == nullptr)
        return 0;
    uint32_t n = 0;
    // The room test comes first, otherwise a byte would be taken from the ring and lost.
    for (int b; n < max && (b = received_.Get()) >= 0;)
        buf[n++] = static_cast<uint8_t>(b);
    return static_cast<int>(n);
}

bool CCimPort::WaitForByte(int value)
{
    for (;;) {
        const int b = ReadByte();
        if (b < 0)
            return false;
        if (b == (value & 0xFF))
            return true;
    }
}

void CCimPort::SetRts(bool on, uint32_t delayMs)
{
    if (IsReady())
        channel_->SetRtsLine(on, delayMs);
}

bool CCimPort::SetPower(bool on) { return IsReady() && channel_->SetPowerLine(on); }

void CCimPort::SetInterfaceMode(uint8_t mode)
{
    if (!IsReady())
        return;
    interfaceMode_.store(mode);
    channel_->SetModeLine(mode);
}

bool CCimPort::Ioctl(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned)
{
    return channel_ && channel_->ChannelIoctl(code, in, inLen, out, outLen, returned);
}

void CCimPort::Purge(uint32_t flags)
{
    if (flags & kPurgeRxClear)
        received_.Clear();
}

// Asking IsReady as well gives 0 when the channel has dropped without a Close.
uint32_t CCimPort::GetConnectionId() { return IsReady() ? connectionId_.load() : 0; }
