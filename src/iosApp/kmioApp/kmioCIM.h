// The module side of a CIM serial channel (CCimPort of the port unit): the
// channel named by "CIM<n>:" is on module 0xA0 + 2 x (n mod 8) of the bus of
// the (n / 8)-th I/O Interface app. Received bytes come in through the
// dispatcher (Serve); sends go out in 31-byte chunks through the module's
// two transmit buffers.
#pragma once

#include <memory>

#include "iosApp/kmioApp/IkmioPort.h"
#include "qxPort/CimPort.h"

constexpr uint32_t kCimPartNumber = 6417329;
constexpr uint32_t kCimChunk = 31;
constexpr uint32_t kCimRxData = 23;  // data bytes a receive buffer holds

// Channel number of a port name ("CIM0:"-"CIM15:", any case); -1 otherwise.
int CimChannelOfName(const char* name);

// A receive buffer read from the module (status, count, data; got bytes):
// puts its data into the ring and answers the bytes taken. The count is the
// module's and is held to the buffer and to what the read brought.
uint32_t CimTakeReceived(const uint8_t* block, uint32_t got, PortRingBuffer& ring);

class CkmioCimChannel : public CIkmioPort, public CCimChannel {
public:
    explicit CkmioCimChannel(PortRingBuffer& ring);
    ~CkmioCimChannel() override;

    // ---- CCimChannel ----
    bool OpenChannel(const char* name) override;
    bool ChannelReady() override { return IsReady(); }
    void CloseChannel() override;
    void ConfigureChannel(uint8_t baudCode, uint8_t dataBits, uint8_t parity, uint8_t mode) override;
    uint32_t Send(const uint8_t* data, uint32_t n) override;
    bool WaitSignal(uint32_t ms) override { return WaitPortEvent(ms); }
    void Signal() override { SignalPortEvent(); }
    void SetRtsLine(bool on, uint32_t delayMs) override;
    bool SetPowerLine(bool on) override;
    void SetModeLine(uint8_t mode) override;
    uint32_t MinReadTimeout() override { return GetParameter546(); }
    uint32_t MinWriteTimeout() override { return GetParameter547(); }
    bool ChannelIoctl(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned) override;

    // ---- CIkmioPort ----
    void Serve(uint8_t status) override;
    NVX_String GetDescription() override;

    uint8_t LineCode() const { return m_code; }
    uint8_t LineFormat() const { return m_format; }
    // Module baud of the line code (codes below 2 count as 1200).
    uint32_t Baud() const;

private:
    void WriteLine(uint8_t code, uint8_t format);
    void ReceiveBuffer(uint8_t reg);

    PortRingBuffer& m_ring;
    uint8_t m_code = 5;
    uint8_t m_format = 0;
    uint8_t m_lastTx = 224;
    uint8_t m_lastRx = 88;
};

std::unique_ptr<CCimChannel> MakeCimChannel(PortRingBuffer& ring);
