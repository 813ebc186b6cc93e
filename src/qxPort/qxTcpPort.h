// Ports over sockets: a TCP client that connects on demand, a TCP server
// that parks idle connections and hands the protocol one connection with
// data at a time, and a Bluetooth RFCOMM server.
//
// A socket is held by reference: closing a port from another thread (a
// settings write) takes the socket away at once, but the descriptor is
// released only when the protocol thread's operation on it has ended, so
// its number can never be reused under a running read or write.
#pragma once

#include <netinet/in.h>

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "osal/osal_socket.h"
#include "qxPort/qxPort.h"

class CTcpPort : public CPort {
public:
    static constexpr uint32_t kTxBufferSize = 1270;

    CTcpPort();
    ~CTcpPort() override;

    bool Configure(uint8_t baudCode, uint8_t dataBits, uint8_t parity, uint8_t stopBits, uint8_t mode,
                   uint32_t timeoutMs) override;
    // "host/port" or "host:port"; the connection is made by the first use.
    bool Open(const char* text) override;
    bool IsReady() override;
    void Close() override;
    // Also ends every wait of the port's loops at once.
    void Abort() override;
    void SetReadTimeout(uint32_t ms) override;
    void SetWriteTimeout(uint32_t ms) override;
    int WriteByte(uint8_t byte, bool verifyEcho = false) override;
    int WriteString(const char* text, bool verifyEcho = false) override;
    // Collects output in the transmit buffer; sent when it is full, by
    // SetRts(false), Purge or the next read.
    int Write(const uint8_t* buf, uint32_t len) override;
    int ReadByte() override;
    int ReadLine(char* buf, uint32_t capacity) override;
    int ReadBlock(uint8_t* buf, uint32_t len) override;
    bool WaitForByte(int value) override;
    void SetRts(bool on, uint32_t delayMs = 0) override;
    // On: connect (client) / take a connection (server). Off: close / park.
    bool SetPower(bool on) override;
    void GetProperties(PortProperties* out) override;
    void Purge(uint32_t flags) override;
    bool IsNetwork() override;
    int Read(uint8_t* buf, uint32_t max) override;
    void ResetStatistics() override;
    uint32_t GetConnectionId() override;

    uint32_t GetReadTimeout() const { return readTimeout_.load(); }
    uint32_t PendingBytes();
    // Local TCP port number of the current connection (0 when none).
    uint16_t LocalPort();
    // Target of a client port (network byte order inside sockaddr_in).
    sockaddr_in GetAddress() const { return addr_; }
    bool IsLinkClosed() const { return linkClosed_.load() != 0; }

    // The process-wide address-lookup lock (count of TCP port objects).
    static bool TcpLayerReady();

protected:
    // One connection's socket; the descriptor closes with the last holder.
    struct Socket {
        explicit Socket(int descriptor) : s(descriptor) {}
        ~Socket();
        Socket(const Socket&) = delete;
        Socket& operator=(const Socket&) = delete;
        _OSAL_socket s;
        uint32_t id = 0;                 // connection number
        std::atomic<bool> failed{false};  // peer closed or the socket broke
        // Bytes received ahead of the protocol's reads (server ports; only
        // the serving thread touches them).
        std::vector<uint8_t> in;
        uint32_t inHead = 0;
        uint32_t since = 0;  // ms clock when the oldest of them came
        // ms clock of the last byte received or sent (of the connect at
        // first): how idle the connection is when the socket list is full.
        std::atomic<uint32_t> lastActive{0};
        void Touch();
        void Touch(uint32_t now) { lastActive.store(now); }
        uint32_t requestLeft = 0;  // bytes of the request handed over not read yet
        uint32_t Buffered() const { return static_cast<uint32_t>(in.size()) - inHead; }
        // Moves up to n buffered bytes into buf; the count.
        uint32_t TakeBuffered(uint8_t* buf, uint32_t n);
        void DropBuffered(uint32_t n);
    };
    using SocketPtr = std::shared_ptr<Socket>;

    static SocketPtr MakeSocket(int fd);
    SocketPtr Current();
    void SetCurrent(SocketPtr s);
    SocketPtr TakeCurrent();
    // Shuts down the sending side, drains what the peer still sends (for a
    // bounded time), shuts down the receiving side and drops the socket.
    void GracefulClose(SocketPtr s);
    // True when the loops of the port must end.
    bool ShouldStop() const;
    // poll(2) that an abort ends at once: the count of fds ready (an abort
    // alone answers 0, as a time-out; the loops then see ShouldStop).
    int PollAbortable(pollfd& fd, uint32_t timeoutMs);
    int PollAbortable(std::vector<pollfd>& fds, uint32_t timeoutMs);
    // No output waits to be sent (a read may start without a purge).
    bool NothingToSend() const { return pending_.load() == 0; }
    // Output is only ever sent to the connection it was written for.
    virtual bool ConnectForWrite();
    int Flush();
    void ClientClose();
    // Forgets pending output (unless the owner thread is writing it now).
    void DropPending();
    // Closes the abort's descriptor (a closed port holds none).
    void DropAbortFd();

    std::atomic<uint32_t> readTimeout_{10000};
    std::atomic<uint8_t> linkClosed_{0};
    std::atomic<uint32_t> stats_[7];
    sockaddr_in addr_{};

private:
    bool Connect();

    std::mutex sockLock_;
    SocketPtr current_;
    std::atomic<uint32_t> currentId_{0};  // current_'s id, read without the lock
    std::recursive_mutex txLock_;
    uint8_t tx_[kTxBufferSize];
    std::atomic<uint32_t> pending_{0};  // written under txLock_; read without it to skip an empty purge
    uint32_t txConnection_ = 0;  // connection the pending bytes belong to
    uint32_t lastLost_ = 0;
    // Readable once aborted; made by the first wait (a port that never
    // waits holds no descriptor for it).
    std::mutex abortLock_;
    int abortFd_ = -1;
    int AbortFd();
};

class CServerPort : public CTcpPort {
public:
    // How much of a connection's received bytes is one whole request: > 0
    // the length of the request they begin with, 0 when more must come,
    // < 0 when that many leading bytes begin no request (they are dropped).
    // A connection is handed to the protocol only with a whole request.
    using RequestFramer = std::function<int32_t(const uint8_t* data, uint32_t len)>;
    // Most bytes one connection may have waiting without a whole request.
    static constexpr uint32_t kInputLimit = 70000;

    // A socket list that is full is reported in the system log at most
    // this often per port (the default of SetShedReportInterval).
    static constexpr uint32_t kShedReportMs = 60000;

    struct Connection {
        SocketPtr socket;
        sockaddr_in peer{};
        uint32_t stamp = 0;        // ms clock when parked
        uint32_t idleTimeout = 0;  // ms
        uint8_t shortTerm = 0;
    };

    CServerPort();
    ~CServerPort() override;

    // Port number text, 1..65534.
    bool Open(const char* text) override;
    bool IsReady() override;
    void Close() override;
    // The time-out also bounds how long a partial request may wait.
    bool Configure(uint8_t baudCode, uint8_t dataBits, uint8_t parity, uint8_t stopBits, uint8_t mode,
                   uint32_t timeoutMs) override;
    bool SetPower(bool on) override;
    bool IsUsbLink() override;
    NVX_String GetName() override;
    // TCP port number of the peer of the current connection (0 when none).
    uint16_t PeerPort();

    // Park (on false) the current connection, or take (on true) one with
    // pending data, polling pollMs at a time.
    bool TakeConnection(bool on, uint32_t pollMs = 1000);

    void SetConnectionLimit(uint32_t n);      // clamped 2..128
    uint32_t GetConnectionLimit() const { return limit_.load(); }
    void SetConnectionTimeout(uint32_t ms);   // clamped 2000..86400000
    uint32_t GetConnectionTimeout() const { return connTimeout_.load(); }
    uint32_t ParkedCount();
    // Local port number while listening (0 when not).
    uint16_t ListeningPort();
    // How long a take waits for a connection with data (10000 ms); any thread.
    void SetTakeLimit(uint32_t ms) { takeLimitMs_.store(ms); }
    // How often connections refused or closed for room may be reported in
    // the system log (kShedReportMs).
    void SetShedReportInterval(uint32_t ms) { shedReportMs_.store(ms); }
    // The request framing of the protocol (none: any byte is a request).
    // Set on the serving thread, before it serves.
    // When yieldBetween answers true (asked on the serving thread), a read
    // after the whole request was read finds the connection parked unless
    // more of it is there, so the protocol never waits on an idle peer
    // while another may have a request.
    void SetRequestFramer(RequestFramer framer, std::function<bool()> yieldBetween = {})
    {
        framer_ = std::move(framer);
        yieldBetween_ = framer_ ? std::move(yieldBetween) : std::function<bool()>();
    }
    int ReadBlock(uint8_t* buf, uint32_t len) override;
    // What is buffered of the request handed over (as ReadBlock's reads of
    // it, in one go).
    uint32_t TakeRequestBytes(uint8_t* buf, uint32_t max) override;
    void ReturnRequestBytes(uint32_t connection, const uint8_t* buf, uint32_t len) override;
    // How long a connection may hold a partial request before it is
    // dropped: the configured time-out (0: the read time-out in force).
    void SetRequestTimeout(uint32_t ms) { requestTimeoutMs_.store(ms); }
    uint32_t RequestTimeout() const;

protected:
    bool ConnectForWrite() override;

private:
    // The listening socket (null when not listening).
    SocketPtr Listening();
    void Park();
    // What placing a connection in the socket list did: it was refused,
    // and how many rows it closed for room.
    struct Placement {
        bool refused = false;
        uint32_t closed = 0;
        sockaddr_in last{};  // peer of the last one refused or closed
    };
    // Puts a connection in the socket list (rowsLock_ held): arriving for
    // a new one, else the one just served. Rows it closes (and a refused
    // connection itself) go to closing.
    Placement Place(const SocketPtr& s, const sockaddr_in& peer, bool arriving, std::vector<Connection>& closing);
    // A parked row silent for its idle time-out (none of a request waits).
    static bool Expired(const Connection& r, uint32_t now);
    // Place, then the closes and their count.
    void Settle(const SocketPtr& s, const sockaddr_in& peer, bool arriving);
    // Counts connections refused or closed for room (statistics words 3
    // and 4) and reports them.
    void CountShed(uint32_t refused, uint32_t closed, const sockaddr_in& peer);
    // Writes the counts not yet reported to the system log, unless a line
    // went out less than kShedReportMs ago (always with force).
    void ReportShed(bool force);
    void AddRow(const SocketPtr& s, const sockaddr_in& peer, uint32_t idle, uint8_t shortTerm);
    void CloseRows(std::vector<Connection>& rows, bool patient);
    // Receives what the peer has sent into the connection's buffer; false
    // when the peer has gone (what came before stays buffered).
    bool Fill(Socket& s);
    // True when the buffered bytes begin with a whole request.
    bool HoldsRequest(Socket& s);
    // The length of the whole request the buffered bytes begin with (0: none).
    uint32_t RequestAt(Socket& s);
    // Accepts the waiting connections and parks them.
    void AcceptWaiting(const SocketPtr& lis);
    // Makes a row the current connection.
    void Hand(const Connection& row);

    std::atomic<uint32_t> limit_{32};
    std::atomic<uint32_t> connTimeout_{7260000};
    uint8_t errorReported_ = 0;
    uint8_t currentShortTerm_ = 0;
    std::mutex rowsLock_;
    std::vector<Connection> rows_;
    SocketPtr listening_;
    sockaddr_in peer_{};
    std::atomic<uint32_t> takeLimitMs_{10000};
    std::atomic<uint32_t> requestTimeoutMs_{0};
    std::atomic<uint16_t> portNumber_{0};
    // Refusals and closes for room not yet in the system log.
    std::mutex shedLock_;
    std::atomic<bool> shedPending_{false};
    uint32_t shedRefused_ = 0;
    uint32_t shedClosed_ = 0;
    sockaddr_in shedPeer_{};
    bool shedReported_ = false;
    uint32_t shedLineMs_ = 0;
    std::atomic<uint32_t> shedReportMs_{kShedReportMs};
    RequestFramer framer_;
    std::function<bool()> yieldBetween_;
    // Work lists of a take, kept so a take allocates nothing.
    std::vector<Connection> takeSet_;
    std::vector<Connection> takeClosing_;
    std::vector<pollfd> takeFds_;
    std::vector<pollfd> closeFds_;
};

// RFCOMM server: listens on a channel and serves one accepted connection.
class CBtServerPort : public CTcpPort {
public:
    CBtServerPort();
    ~CBtServerPort() override;

    // Channel text; values outside 1..31 mean 1.
    bool Open(const char* text) override;
    bool IsReady() override;
    void Close() override;
    void SetReadTimeout(uint32_t ms) override;
    bool SetPower(bool on) override;

private:
    SocketPtr Listening();

    std::mutex listenLock_;
    SocketPtr listening_;
    uint8_t channel_ = 1;
};
