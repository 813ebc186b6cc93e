// The link and session layer of the own protocol: receiving request
// headers, deciding the access level, the link commands 'R', 'D' and 'T',
// and the 'X' block session (sync, control blocks, data blocks into
// "\InBuff", answers from "\OutBuff" in windows with acknowledgement and
// retransmission, result codes).
//
// A CqxSession holds the state of the connection it serves: the request in
// hand, its access level, the session state byte, the held control block,
// the window in progress, the 'D' length and both spools. When the
// channel's connection id changes (a TCP server port hands over another
// client, a line was reopened) all of it starts afresh before the new
// peer's request is looked at, so nothing one peer set up, no answer it
// asked for and no level it proved reaches another peer.
//
// It is driven by its owner (the protocol class) through ServeRequests;
// what it needs of the protocol comes through XSessionEnv, and what the
// request records do through XRequestService. All of it runs on the
// protocol thread; only RequestReset may be called from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "commApp/Protocol/qxProtocol/QxChannel.h"
#include "commApp/Protocol/qxProtocol/QxFrames.h"
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"

class CqxSession;

// Trace directions (as the protocol base's).
constexpr uint32_t kXTraceReceived = 0;
constexpr uint32_t kXTraceSent = 1;

// The largest request a session takes into "\InBuff": the request data
// buffer. A log-in record in front does not count.
constexpr uint32_t kXMaxRequestBytes = 32768;
// Session states besides 0-9.
constexpr uint8_t kXStateAwaitData = 2;     // after an accepted 'D'
constexpr uint8_t kXStateAlarmList = 10;    // after an alarm list
constexpr uint8_t kXStateBetween = 255;     // outside / end of a serving pass

// How much of a connection's received bytes is one whole request, for a
// server port that hands a connection over only with one (see
// CServerPort::RequestFramer): > 0 its length, 0 more must come, < 0 that
// many leading bytes begin no request. A request is a header; for 'X' also
// the sync (a repeated header may come before it), the control block and
// the data blocks it announces, or a block without sync when an exchange
// goes on; an 'X' header with neither close behind it begins no request.
int32_t XRequestExtent(const uint8_t* data, uint32_t len);

// What the session reads of its protocol at the start of every request.
struct XLinkContext {
    uint8_t station[kStationIdLength] = {};  // own identifier (System app 0.0.4)
    bool skipStationCheck = false;           // local ports, TCP
    AccessRules access;
    uint32_t receiveTimeoutMs = 10000;  // ReceiveTimeoutMs(..., false)
    uint32_t firstWaitMs = 10000;       // ReceiveTimeoutMs(..., true)
    uint32_t blockTimeoutMs = 1000;     // port time-out: every read inside a request
    uint32_t syncTimeoutMs = 1000;      // clamped to 1000..15000 here
    uint32_t responseDelayMs = 0;       // comm app register 1.10
    uint32_t keyOnDelayMs = 0;          // RTS key-on (register 1.1)
    uint32_t keyOffDelayMs = 0;         // RTS key-off (register 1.2)
    uint16_t windowOverride = 0;        // register 1.12 (0: as requested)
    uint16_t blockOverride = 0;         // register 1.13
    uint8_t portKindCode = 183;         // annunciator while listening
    bool network = false;               // IsNetworkProtocol
};

// What the session needs of the protocol that owns it.
class XSessionEnv {
public:
    virtual ~XSessionEnv() = default;
    virtual void GetContext(XLinkContext& ctx) = 0;
    // Application exiting, port closing, stop or reconfigure flag, port not
    // ready.
    virtual bool ShouldStop() = 0;
    // Milliseconds of a monotonic clock (the platform's tick by default).
    virtual uint32_t NowMs();
    virtual void SetAnnunciator(uint8_t /*code*/) {}
    // Frame trace ("Packet.Log"). Log-in passwords arrive masked.
    virtual void Trace(uint32_t /*direction*/, const uint8_t* /*data*/, uint32_t /*len*/) {}
    // A line of "Comm.log".
    virtual void CommLog(const char* /*line*/) {}
    // False while "Comm.log" is not kept: no line is formatted then.
    virtual bool CommLogOn() { return false; }
    // The communication app's activity register.
    virtual void SetActivity(bool /*on*/) {}
    // After every request: requests served += 1, with error += 1 as told.
    virtual void RequestServed(bool /*withError*/) {}
    // A port read failed (not a time-out): reconfigure, pause 100 ms.
    virtual void PortFailed() {}
    // The peer changed: a user logged in for the old one is logged out.
    virtual void ConnectionChanged() {}
    // Block-fault test mode: the fault kind (1-12) this XPacket answer
    // window is to carry, 0 for none. Called once per window sent.
    virtual uint8_t WindowFault() { return 0; }
};

// The request in hand, as the request records see it.
struct XRequestInfo {
    const RequestFrame* request = nullptr;
    AccessLevel level = AccessNone;
    const XControlBlock* control = nullptr;
    uint8_t records = 0;          // data records in InBuff (a log-in record not counted)
    bool recordRequest = false;   // XPacket operation 3
    bool compressAnswer = false;  // set by a record whose type asks for it
};

// What the request records do (the protocol implements it). Each answers
// 0 or a result code (XResultCode).
class XRequestService {
public:
    virtual ~XRequestService() = default;
    // After the first data block of a request. login: the log-in record
    // when the block is one (its password is wiped afterwards), else null.
    // 0 lets the request go on; a log-in record is then taken out of
    // InBuff and of the record count.
    virtual uint8_t CheckLogin(const XLoginRecord* login) = 0;
    // XSingle read (record list) or XPacket operation 0/3 (method table):
    // InBuff rewound, OutBuff empty. XSingle answers are records
    // {length, complement, bytes} of at most 32764 bytes; XPacket answers
    // are plain bytes.
    virtual uint8_t ProcessRequest(XRequestInfo& info, SpoolBuffer& in, SpoolBuffer& out) = 0;
    // XSingle write list or XPacket download (operation 4).
    virtual uint8_t ExecuteDownload(XRequestInfo& info, SpoolBuffer& in, SpoolBuffer& out) = 0;
    // Replaces OutBuff by its compressed form; false leaves it as it is
    // (the answer goes out uncompressed).
    virtual bool CompressAnswer(SpoolBuffer& /*out*/) { return false; }
    // Record operation 3, asked at level 2: 0 when command mode is entered,
    // else the result code (in the user log-in modes every host has level
    // 2, so the user's rights decide here).
    virtual uint8_t EnterCommandMode() { return 0; }
    // 'A' and 'E' requests (alarm exchanges).
    virtual void AlarmCommand(CqxSession& /*session*/, const RequestFrame& /*request*/, AccessLevel /*level*/) {}
};

class CqxSession {
public:
    CqxSession(XChannel& channel, XSessionEnv& env, XRequestService& service);
    CqxSession(const CqxSession&) = delete;
    CqxSession& operator=(const CqxSession&) = delete;

    // Spill paths of the spools: dir + "\InBuff" and dir + "\OutBuff".
    void SetSpoolDir(const std::string& appDir);
    SpoolBuffer& InBuff() { return m_in; }
    SpoolBuffer& OutBuff() { return m_out; }

    // ---- Link layer ----
    // One serving pass: requests until a receive times out, the state
    // becomes 255 or a stop condition holds.
    void ServeRequests();
    // Waits for a request for this device; true when one is held.
    bool ReceiveRequest();
    // The access level of the held request.
    AccessLevel CheckAccess();
    // Reply to the held request; without CRC only 12 bytes go out. The CRC.
    uint16_t SendReply(uint8_t code, bool withCrc);
    // Dispatch of the held request (the body of one ServeRequests round).
    void HandleRequest();

    // ---- 'X' session ----
    // One step of the state machine; non-zero: step again at once.
    uint8_t SessionStep();
    // Waits for the 4 sync bytes (and an optional repeated header).
    bool WaitForSync();
    // One block {length, complement, payload, CRC}.
    void SendBlock(const uint8_t* payload, uint16_t length);
    // The held request header sent back before an answer; withLevelCode:
    // its CRC starts from the security code of the request's level.
    void SendHeader(bool withLevelCode, uint8_t fault = 0);

    // ---- State ----
    void EmptySpools();
    // Everything of the connection cleared (level, state, held blocks,
    // window, 'D' length, spools).
    void ResetConnection();
    // Any thread: the next request starts afresh (a link went down).
    void RequestReset() { m_resetRequested.store(true); }

    uint8_t GetState() const { return m_state; }
    void SetState(uint8_t state) { m_state = state; }
    AccessLevel GetLevel() const { return m_level; }
    const RequestFrame& GetRequest() const { return m_request; }
    uint8_t GetLastResult() const { return m_lastResult; }
    const XControlBlock& GetControl() const { return m_control; }
    bool HasControl() const { return m_controlLength != 0; }
    const XLinkContext& GetContext() const { return m_ctx; }
    uint32_t GetWindow() const { return m_window; }

private:
    // Outcome of reading blocks: a result code, or the session ends
    // without an answer.
    static constexpr int kSilent = -1;

    void ClearExchange();
    bool ConnectionChanged();
    // The request's bytes are framed from what the channel has of it,
    // taken in one go (m_rx); what a serving pass leaves of them goes back
    // to the channel. Reads that must wait go to the channel as before.
    uint32_t Held() const { return m_rxEnd - m_rxHead; }
    // Bytes held, taken from the channel when none were (this connection's).
    uint32_t Prefetch();
    // The next held byte; false when none is here.
    bool HeldByte(int* c);
    void ReturnHeld();
    void DropHeld() { m_rxHead = m_rxEnd = 0; }
    bool ReadExact(uint8_t* buf, uint32_t len);
    bool Drain(uint32_t len);
    // The rest of a block whose head is in b: n payload bytes and the CRC,
    // traced. False when the line went quiet (the session ends) or the CRC
    // is wrong (the request fails with crcResult).
    bool ReadBlockRest(uint8_t* b, uint16_t n, uint8_t crcResult);
    void BeginAnswer();
    void EndAnswer();
    void WriteOut(const uint8_t* data, uint32_t len);
    void TraceIn(const uint8_t* data, uint32_t len);

    void ReadBlockState();
    int ReadDataBlocks(uint8_t count);
    void ProcessRequest();
    void Fail(uint8_t code);
    void SendSingleAnswer(uint8_t status, uint8_t code);
    void SendRecordAnswer(uint8_t status, uint8_t code);
    void SendXSingleAnswer();
    void SendWindow(bool retransmission);
    bool AnswerGeometry(uint32_t* payload, uint32_t* window) const;
    uint32_t WindowCount(uint32_t window) const;

    void HandlePoll();
    void HandleDownload();
    void HandleData();

    XChannel& m_channel;
    XSessionEnv& m_env;
    XRequestService& m_service;
    SpoolBuffer m_in;
    SpoolBuffer m_out;

    XLinkContext m_ctx;
    RequestFrame m_request;
    std::unique_ptr<uint8_t[]> m_requestData;   // 'T' data
    std::unique_ptr<uint8_t[]> m_block;         // one block in or out
    std::unique_ptr<uint8_t[]> m_rx;            // request bytes taken ahead
    uint32_t m_rxHead = 0;
    uint32_t m_rxEnd = 0;
    uint32_t m_rxConnection = 0;                // the connection they came from
    AccessLevel m_level = AccessNone;
    uint8_t m_state = kXStateBetween;
    uint32_t m_tLength = 0;        // announced by the last 'D'
    uint32_t m_connection = 0;     // connection id the state belongs to
    bool m_connectionKnown = false;
    std::atomic<bool> m_resetRequested{false};

    // The exchange in hand.
    XControlBlock m_control{};
    uint8_t m_controlRaw[kXControlMax] = {};
    uint8_t m_controlLength = 0;   // 0: none held
    uint8_t m_lastResult = 0;
    uint8_t m_records = 0;
    bool m_compressed = false;
    bool m_recordRequest = false;
    bool m_answerPending = false;  // an XPacket answer is being sent in windows
    bool m_lastWindowSent = false;
    uint32_t m_window = 0;
    uint16_t m_blockSize = 0;      // the request's, after the override
    uint16_t m_windowSize = 0;
    uint8_t m_resend[256] = {};    // block numbers of a retransmission request
    uint32_t m_resendCount = 0;
    bool m_resendAll = false;
};
