// The serial channel of a communication interface module on the local I/O
// module bus. Only its shape lives here: the module bus and its interrupt
// dispatch come with the I/O interface apps, which feed the received bytes
// into the ring and open the channel.
#pragma once

#include "qxPort/qxPort.h"

class CCimPort : public CPort {
public:
    CCimPort();

    // No module bus in this build: the channel does not open.
    bool Open(const char* name) override;
    bool IsReady() override;
    void Close() override;
    void SetReadTimeout(uint32_t ms) override;
    void SetWriteTimeout(uint32_t ms) override;

    uint32_t GetReadTimeout() const { return readTimeout_; }
    uint32_t GetWriteTimeout() const { return writeTimeout_; }
    // Bytes received from the module.
    PortRingBuffer& Received() { return received_; }

private:
    uint32_t readTimeout_ = 1000;
    uint32_t writeTimeout_ = 1000;
    PortRingBuffer received_;
};
