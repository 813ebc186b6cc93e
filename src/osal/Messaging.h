// Platform messaging between local processes, on ZeroMQ.
//
// Shared contexts are named and made once (a repeated creation with the
// same name is harmless). Routers bind, requesters connect; both on the
// loopback interface only. Every port is moved by the knob
// ROOT/dev/messaging/port_offset (a decimal number, default 0), so that
// parallel test programs do not meet on the device's fixed ports.
//
// Failures are results (null, 0 or a negative count), never exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace OSAL_messaging {

// A message buffer: a zero-filled area of a given capacity and the number
// of bytes that count (received, or to be sent).
class OSAL_SimpleMessageContent {
public:
    explicit OSAL_SimpleMessageContent(size_t capacity = 8);
    // Grows (never shrinks) the area to at least n bytes; new bytes are 0.
    // False when the memory is not there.
    bool needSize(size_t n);
    void setReceivedSize(size_t n);
    size_t receivedSize() const { return m_used; }
    size_t capacity() const { return m_bytes.size(); }
    uint8_t* data() { return m_bytes.data(); }
    const uint8_t* data() const { return m_bytes.data(); }
    // Zeroes the whole area.
    void clear();

private:
    std::vector<uint8_t> m_bytes;
    size_t m_used = 0;
};

// The identity of a router's peer, filled by a receive.
class OSAL_Client {
public:
    bool empty() const { return m_identity.empty(); }
    const std::string& identity() const { return m_identity; }

private:
    friend class OSAL_Router;
    std::string m_identity;
    // Frames between the identity and the payload (a requester's empty
    // frame, its request id); a reply carries them back.
    std::vector<std::string> m_envelope;
};

class OSAL_Messaging {
public:
    virtual ~OSAL_Messaging();
    OSAL_Messaging(const OSAL_Messaging&) = delete;
    OSAL_Messaging& operator=(const OSAL_Messaging&) = delete;

    void setVerbose(bool on) { m_verbose = on; }
    bool verbose() const { return m_verbose; }
    // Upper bound of one receive (and of a send that cannot go out).
    bool setReceiveTimeout(int ms);
    void close();
    bool isOpen() const { return m_socket != nullptr; }
    const std::string& endpoint() const { return m_endpoint; }
    // The library socket, for the wait set.
    void* socket() const { return m_socket; }

protected:
    OSAL_Messaging(void* socket, std::string endpoint, std::string context);
    void trace(const char* what, int bytes) const;

    void* m_socket = nullptr;
    std::string m_endpoint;
    std::string m_context;
    bool m_verbose = false;
};

class OSAL_Router : public OSAL_Messaging {
public:
    // One message: fills the client's identity and the content (missing
    // bytes stay 0, bytes past the capacity are dropped). Result: the bytes
    // stored; 0 on a time-out, negative on a failure or a malformed message.
    int receive(OSAL_Client& client, OSAL_SimpleMessageContent& content);
    // Sends content's received size to the client; nonzero on success (0
    // when the client has gone or the send timed out).
    int sendTo(const OSAL_Client& client, const OSAL_SimpleMessageContent& content);

private:
    friend class OSAL_MessageApi;
    using OSAL_Messaging::OSAL_Messaging;
};

class OSAL_Requester : public OSAL_Messaging {
public:
    // Sends the content and waits for the reply (at most the receive
    // time-out). Result: the bytes of the reply stored, negative on failure.
    int request(const OSAL_SimpleMessageContent& out, OSAL_SimpleMessageContent& reply);

    // The request and its reply in one buffer. A call after one whose reply
    // did not come in time (-1, errno EAGAIN) sends nothing: it waits again
    // for that reply, so a retried request never reaches the peer twice.
    // abandonReply makes the next call send afresh (a late reply of the old
    // request is then dropped).
    int request(OSAL_SimpleMessageContent& message);
    bool awaitingReply() const { return m_awaiting; }
    void abandonReply() { m_awaiting = false; }
    // Set when the last request ended because the socket or its context is
    // closing: trying again cannot succeed.
    bool readAgain() const { return m_readAgain; }

    // The three time-outs, each on its own (ms; -1 = none): the send, the
    // receive, and the linger of unsent messages at close.
    bool setSendTimeout(int ms);
    bool setRecvTimeout(int ms);
    bool setLingerTimeout(int ms);
    int sendTimeout() const;
    int recvTimeout() const;
    int lingerTimeout() const;

private:
    friend class OSAL_MessageApi;
    using OSAL_Messaging::OSAL_Messaging;
    int intOption(int option) const;
    bool m_awaiting = false;
    bool m_readAgain = false;
};

// A message of a domain: {u8 version 1, u8 domain, 2 bytes, u32 payload
// size little-endian} followed by the payload, zero-filled. The request
// and its reply travel in the same buffer.
class OSAL_DomainMessageBase {
public:
    static constexpr size_t kHeaderSize = 8;
    OSAL_DomainMessageBase(uint8_t domain, size_t payloadSize);
    virtual ~OSAL_DomainMessageBase() = default;
    uint8_t messageVersion() const { return m_content.data()[0]; }
    uint8_t messageDomain() const { return m_content.data()[1]; }
    // The payload; null when the buffer could not be made.
    uint8_t* domainContent() { return m_ok ? m_content.data() + kHeaderSize : nullptr; }
    const uint8_t* domainContent() const { return m_ok ? m_content.data() + kHeaderSize : nullptr; }
    size_t payloadSize() const { return m_payloadSize; }
    size_t contentSize() const { return m_payloadSize + kHeaderSize; }
    OSAL_SimpleMessageContent& content() { return m_content; }
    const OSAL_SimpleMessageContent& content() const { return m_content; }

private:
    OSAL_SimpleMessageContent m_content;
    size_t m_payloadSize;
    bool m_ok;
};

// The typed form: T names the payload size (T::kSize).
template <class T>
class OSAL_DomainMessage : public OSAL_DomainMessageBase {
public:
    explicit OSAL_DomainMessage(uint8_t domain) : OSAL_DomainMessageBase(domain, T::kSize) {}
};

class OSAL_MessageApi {
public:
    // True when a context of that name exists afterwards.
    static bool CreateSharedContext(const char* name, int ioThreads);
    // Ends the context; its sockets still open end with it as they close.
    static bool DeleteSharedContext(const char* name);
    static bool HasSharedContext(const char* name);
    // Null when the context does not exist or the endpoint is refused (a
    // router whose port is taken).
    static OSAL_Requester* CreateRequesterWith(const char* endpoint, const char* context);
    static OSAL_Router* CreateRouterWith(const char* endpoint, const char* context);
};

// A wait set: waits until one of its sockets is readable.
class OSAL_ipc {
public:
    void add(const OSAL_Messaging* socket);
    void remove(const OSAL_Messaging* socket);
    // Index of the first readable socket of the set (in the order added),
    // -1 after the time-out, -2 on a failure (an empty or closed set).
    int wait(int timeoutMs) const;
    // Waits for one socket only; true when it is readable.
    static bool waitReadable(const OSAL_Messaging* socket, int timeoutMs);

private:
    std::vector<const OSAL_Messaging*> m_sockets;
};

// The port moved by the knob dev/messaging/port_offset (read at each call);
// the offset is ignored when the result would leave 1..65535.
int OSAL_messagingPort(int port);
// "tcp://127.0.0.1:<port + offset>".
std::string OSAL_loopbackEndpoint(int port);

}  // namespace OSAL_messaging
