// The byte channel the own protocol's session talks through, and its
// adapter over a port.
//
// The names and conventions are those of the port (CPort) and of the
// protocol base's port forwarders: ReadByte answers the byte, -1 for a
// time-out, -2 for a failure; ReadBlock answers the bytes it got; output
// may be collected until SetRts(false). A protocol class can implement the
// channel itself (so that its own output buffering applies), or hand the
// session a CPortChannel over its port.
#pragma once

#include <cstdint>

class CPort;

class XChannel {
public:
    virtual ~XChannel() = default;

    virtual int ReadByte() = 0;
    virtual int ReadBlock(uint8_t* buf, uint32_t len) = 0;
    virtual int Write(const uint8_t* data, uint32_t len) = 0;
    virtual void SetReadTimeout(uint32_t ms) = 0;
    virtual void SetRts(bool on, uint32_t delayMs) = 0;
    virtual void Purge(uint32_t flags) = 0;
    virtual void Delay(uint32_t ms) = 0;
    // The peer the bytes come from now (CPort::GetConnectionId); 0 none.
    virtual uint32_t GetConnectionId() = 0;
    // Bytes of the request in hand that are here already, without a wait
    // (CPort::TakeRequestBytes); 0 when none, or the channel keeps none.
    virtual uint32_t TakeRequestBytes(uint8_t* /*buf*/, uint32_t /*max*/) { return 0; }
    // Taken bytes not used, back in front of connection's input.
    virtual void ReturnRequestBytes(uint32_t /*connection*/, const uint8_t* /*buf*/, uint32_t /*len*/) {}
    // A serial line that is neither a USB link nor a network port: replies
    // and echoed headers are preceded by 0xFF.
    virtual bool LeadByteOnReplies() = 0;
    // A serial line of port type 0: the input is purged after an error
    // answer.
    virtual bool PurgeAfterError() = 0;
};

// The channel over a port (not owned; it must outlive the channel).
class CPortChannel : public XChannel {
public:
    explicit CPortChannel(CPort* port) : m_port(port) {}
    void SetPort(CPort* port) { m_port = port; }
    CPort* GetPort() const { return m_port; }

    int ReadByte() override;
    int ReadBlock(uint8_t* buf, uint32_t len) override;
    int Write(const uint8_t* data, uint32_t len) override;
    void SetReadTimeout(uint32_t ms) override;
    void SetRts(bool on, uint32_t delayMs) override;
    void Purge(uint32_t flags) override;
    void Delay(uint32_t ms) override;
    uint32_t GetConnectionId() override;
    uint32_t TakeRequestBytes(uint8_t* buf, uint32_t max) override;
    void ReturnRequestBytes(uint32_t connection, const uint8_t* buf, uint32_t len) override;
    bool LeadByteOnReplies() override;
    bool PurgeAfterError() override;

private:
    CPort* m_port;
};
