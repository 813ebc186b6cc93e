// The serial channel of a communication interface (CIM) module on the local
// I/O module bus, as a port of type 5 opened by name ("CIM0:" to "CIM15:").
// The port logic (ring of received bytes, time-outs, line reads) lives here;
// the module side (bus transfers, interrupt dispatch) is a CCimChannel that
// the module-bus library provides. Without one the port never opens.
#pragma once

#include <memory>

#include "qxPort/qxPort.h"

// The module side of one channel. Received bytes go into the ring the
// channel was made with.
class CCimChannel {
public:
    virtual ~CCimChannel() = default;
    virtual bool OpenChannel(const char* name) = 0;
    virtual bool ChannelReady() = 0;
    virtual void CloseChannel() = 0;
    virtual void ConfigureChannel(uint8_t baudCode, uint8_t dataBits, uint8_t parity, uint8_t mode) = 0;
    // Bytes sent (31-byte chunks through the module's transmit buffers).
    virtual uint32_t Send(const uint8_t* data, uint32_t n) = 0;
    // Waits up to ms for the channel to signal received bytes.
    virtual bool WaitSignal(uint32_t ms) = 0;
    // Wakes a waiting reader.
    virtual void Signal() = 0;
    virtual void SetRtsLine(bool on, uint32_t delayMs) = 0;
    virtual bool SetPowerLine(bool on) = 0;
    virtual void SetModeLine(uint8_t mode) = 0;
    // The driver's minimum read / write time-outs (parameters 546, 547).
    virtual uint32_t MinReadTimeout() = 0;
    virtual uint32_t MinWriteTimeout() = 0;
    virtual bool ChannelIoctl(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen,
                              uint32_t* returned) = 0;
};

using CimChannelMaker = std::unique_ptr<CCimChannel> (*)(PortRingBuffer& ring);
// Set once by the module-bus library at start-up.
void SetCimChannelMaker(CimChannelMaker maker);

class CCimPort : public CPort {
public:
    CCimPort();
    ~CCimPort() override;

    bool Open(const char* name) override;
    bool IsReady() override;
    void Close() override;
    void Abort() override;
    bool Configure(uint8_t baudCode, uint8_t dataBits, uint8_t parity, uint8_t stopBits, uint8_t mode,
                   uint32_t timeoutMs) override;
    void SetReadTimeout(uint32_t ms) override;
    void SetWriteTimeout(uint32_t ms) override;
    int WriteByte(uint8_t byte, bool verifyEcho = false) override;
    int WriteString(const char* text, bool verifyEcho = false) override;
    int Write(const uint8_t* buf, uint32_t len) override;
    int ReadByte() override;
    int ReadLine(char* buf, uint32_t capacity) override;
    int ReadBlock(uint8_t* buf, uint32_t len) override;
    int Read(uint8_t* buf, uint32_t max) override;
    bool WaitForByte(int value) override;
    void SetRts(bool on, uint32_t delayMs = 0) override;
    bool SetPower(bool on) override;
    void SetInterfaceMode(uint8_t mode) override;
    bool Ioctl(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned) override;
    void Purge(uint32_t flags) override;
    uint32_t GetConnectionId() override;

    uint32_t GetReadTimeout() const { return readTimeout_; }
    uint32_t GetWriteTimeout() const { return writeTimeout_; }
    // Bytes received from the module.
    PortRingBuffer& Received() { return received_; }

private:
    uint32_t readTimeout_ = 1000;
    uint32_t writeTimeout_ = 1000;
    PortRingBuffer received_;
    std::unique_ptr<CCimChannel> channel_;
};
