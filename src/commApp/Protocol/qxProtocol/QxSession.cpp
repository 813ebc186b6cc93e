/*
 * Serves a host's requests from a byte channel, from the hunt for a start byte to the keyed
 * answer. ServeRequests alternates ReceiveRequest and HandleRequest; a session command then runs
 * SessionStep until it returns 0, and m_state carries the place in the exchange over to the host's
 * next request header. Data blocks collect in the m_in spool, the service fills m_out, and the
 * answer is cut from m_out into blocks or windows. m_block is one scratch buffer for both
 * directions, so its content lasts only until the next block is read or built. Input taken ahead
 * is tied to a connection id, and a change of id resets the state.
 */
#include "commApp/Protocol/qxProtocol/QxSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "osal/osal_time.h"
#include "qxPort/qxPort.h"

namespace {

// The largest block that goes in or out: a request record of 32764 bytes
// with its head and CRC (answer data blocks are at most 32768).
constexpr uint32_t kBlockBufferSize = sizeof(XBlockHead) + kXMaxRecordLength + 2;
// A request as it comes: 12 header bytes, at most 32768 'T' bytes, the CRC.
constexpr uint32_t kRequestBufferSize = 12 + kMaxTData + 2;
// Request bytes taken from the channel at a time (most requests in one go).
constexpr uint32_t kRxBufferSize = 4096;
// The longest wait for one byte while listening, so a stop is seen soon.
constexpr uint32_t kByteWaitMs = 255;
// Annunciator codes of the session states 0-9.
constexpr uint8_t kStateAnnunciator[10] = {'\\', 127, '\\', 206, '~', '~', 183, 127, '+', '!'};
constexpr uint8_t kAnnunciatorPoll = 126;
constexpr uint8_t kAnnunciatorReady = 127;
constexpr uint8_t kAnnunciatorAfterAlarms = 206;

uint16_t readLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t readLe32(const uint8_t* p)
{
    // Each byte is widened before its shift, because a plain int shifted by 24 could run into the
    // sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Overwrites a secret so the compiler cannot drop the stores.
void wipe(void* p, size_t n)
{
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--)
        *v++ = 0;
}

// How long a wait has taken, counted from its first read that waits:
// bytes already in hand take no time (and no clock read).
class WaitClock {
public:
    explicit WaitClock(XSessionEnv& env) : env_(env) {}
    uint32_t Elapsed()
    {
        // The first call starts the clock and returns 0. The unsigned difference stays right when
        // the millisecond counter wraps: a start of 0xFFFFFFF0 and a now of 0x10 give 32.
        const uint32_t now = env_.NowMs();
        if (!started_) {
            start_ = now;
            started_ = true;
        }
        return now - start_;
    }

private:
    XSessionEnv& env_;
    uint32_t start_ = 0;
    bool started_ = false;
};

// Ways an answer block can be damaged for host testing.
enum class Damage { None, Complement, Crc, Short3 };

}  // namespace

// Measures the request at the front of a buffer without consuming it. A positive result is its
// length, 0 asks for more bytes, and a negative one is the number of bytes to drop first: three
// stray bytes before a start byte give -3. A buffer without a start byte is dropped whole.
int32_t XRequestExtent(const uint8_t* d, uint32_t len)
{
    // Bytes before a start byte are skipped by the receive anyway.
    uint32_t i = 0;
    while (i < len && d[i] != kRequestStart)
        ++i;
    if (i != 0)
        return -static_cast<int32_t>(i);
    if (len < 12)
        return 0;
    const uint8_t command = d[11];
    const uint32_t head = RequestWireSize(command, 0);
    if (len < head)
        return 0;
    if (command != kCmdSession)
        return static_cast<int32_t>(head);
    // Past this much the session is handed what came and refuses it itself.
    constexpr uint32_t kEnough = kXMaxRequestBytes + 1024;
    constexpr uint32_t kSyncSearch = 64;
    uint32_t at = head;
    bool synced = false;
    // Looks behind the header for the sync, a repeated header, which is stepped over whole, or the
    // head of a block. Other bytes are passed one at a time until more than 64 lie behind. The
    // index never passes len, so the unsigned differences len - at cannot wrap.
    while (!synced) {
        // No sync where it belongs: this header begins no exchange, and
        // the search goes on from its next byte.
        if (at - head > kSyncSearch)
            return -1;
        if (len - at < kXSyncLength)
            return 0;
        uint16_t n = 0;
        if (IsXSync(d + at)) {
            at += kXSyncLength;
            synced = true;
        } else if (ParseXBlockHead(d + at, sizeof(XBlockHead), &n)) {
            break;  // a block of an exchange under way
        } else if (d[at] == kRequestStart) {
            if (len - at < sizeof(RequestHeader))
                return 0;
            at += sizeof(RequestHeader);  // the header again
        } else {
            ++at;
        }
    }
    // One block: its end, 0 when it has not all come, or the end of its
    // head when it is no block (the session answers that at once).
    auto block = [&](uint32_t from, uint32_t* end, uint16_t* n) -> bool {
        if (len - from < sizeof(XBlockHead))
            return false;
        if (!ParseXBlockHead(d + from, sizeof(XBlockHead), n)) {
            *n = 0;
            *end = from + sizeof(XBlockHead);
            return true;
        }
        // The payload length from the head plus the two CRC bytes; the CRC itself is not checked
        // here.
        const uint32_t e = from + sizeof(XBlockHead) + *n + 2u;
        if (len < e)
            return false;
        *end = e;
        return true;
    };
    uint32_t end = 0;
    uint16_t n = 0;
    if (!block(at, &end, &n))
        return 0;
    // A block of an exchange under way (no sync) is no control block: the
    // session, which waits for it, takes it and reads what follows itself.
    if (!synced || n == 0 || n > kXControlMax)
        return static_cast<int32_t>(end);
    const uint8_t* c = d + at + sizeof(XBlockHead);
    const uint8_t type = c[0];
    const uint8_t operation = n > 1 ? c[1] : 0;
    const uint8_t count = n > 2 ? c[2] : 0;
    // How many blocks the host sends straight after its control block. A single write counts none,
    // because its data come after the go-ahead, under another request header; a retransmit has one
    // list block unless its count is 0, which asks for the whole window.
    uint32_t blocks = 0;
    if ((type == kXTypeSingle && operation == kXOpRead) ||
        (type == kXTypePacket && (operation == kXOpRead || operation == kXOpRecordRead || operation == kXOpDownload)))
        blocks = count;
    else if (type == kXTypeRecord && operation == kXOpRetransmit && count != 0)
        blocks = 1;
    at = end;
    // Adds up the blocks until the count is reached, the size is past kEnough, or a block is empty
    // or malformed. An incomplete block gives 0, so the caller asks again with more bytes.
    for (uint32_t k = 0; k < blocks && at < kEnough; ++k) {
        if (!block(at, &end, &n))
            return 0;
        at = end;
        if (n == 0)
            break;
    }
    return static_cast<int32_t>(at);
}

uint32_t XSessionEnv::NowMs() { return OSAL_get_time_ms(); }

CqxSession::CqxSession(XChannel& channel, XSessionEnv& env, XRequestService& service)
    : m_channel(channel), m_env(env), m_service(service), m_requestData(new uint8_t[kRequestBufferSize]),
      m_block(new uint8_t[kBlockBufferSize]), m_rx(new uint8_t[kRxBufferSize])
{
}

void CqxSession::SetSpoolDir(const std::string& appDir)
{
    m_in.SetPath(appDir + "\\InBuff");
    m_out.SetPath(appDir + "\\OutBuff");
}

// ---- State ----------------------------------------------------------------------------

void CqxSession::EmptySpools()
{
    m_in.Clear();
    m_out.Clear();
}

// Forgets the exchange but leaves m_state, m_level, m_tLength and the spools alone. m_tLength has
// to outlive it: a refused download puts the state at 0, which brings a call here, and the data
// request that follows is still measured with that length.
void CqxSession::ClearExchange()
{
    m_control = XControlBlock{};
    std::memset(m_controlRaw, 0, sizeof m_controlRaw);
    m_controlLength = 0;
    m_lastResult = 0;
    m_records = 0;
    m_compressed = false;
    m_recordRequest = false;
    m_answerPending = false;
    m_lastWindowSent = false;
    m_window = 0;
    m_blockSize = 0;
    m_windowSize = 0;
    m_resendCount = 0;
    m_resendAll = false;
}

// The environment is told last, when level, state, exchange and spools are already clean.
void CqxSession::ResetConnection()
{
    // Bytes taken ahead stay the input of the connection they came from.
    ReturnHeld();
    m_level = AccessNone;
    m_state = 0;
    m_tLength = 0;
    ClearExchange();
    EmptySpools();
    m_env.ConnectionChanged();
}

// The first call counts as a change, since no id is known yet. The new id is stored before the
// reset, which is why the held bytes carry an id of their own in m_rxConnection and can still go
// back under the old one.
bool CqxSession::ConnectionChanged()
{
    const uint32_t id = m_channel.GetConnectionId();
    if (m_connectionKnown && id == m_connection)
        return false;
    m_connection = id;
    m_connectionKnown = true;
    ResetConnection();
    return true;
}

// ---- Channel helpers -------------------------------------------------------------------

uint32_t CqxSession::Prefetch()
{
    // What is in hand is used up before more is taken, so the buffer never mixes bytes from two
    // fetches. A return of 0 means that nothing is there or that the connection has changed.
    if (m_rxHead != m_rxEnd)
        return m_rxEnd - m_rxHead;
    m_rxHead = m_rxEnd = 0;
    // Only the bytes of the connection this state belongs to.
    const uint32_t id = m_channel.GetConnectionId();
    if (id != m_connection)
        return 0;
    m_rxEnd = m_channel.TakeRequestBytes(m_rx.get(), kRxBufferSize);
    m_rxConnection = id;
    return m_rxEnd;
}

bool CqxSession::HeldByte(int* c)
{
    if (Prefetch() == 0)
        return false;
    *c = m_rx[m_rxHead++];
    return true;
}

void CqxSession::ReturnHeld()
{
    if (Held() != 0)
        m_channel.ReturnRequestBytes(m_rxConnection, m_rx.get() + m_rxHead, Held());
    DropHeld();
}

bool CqxSession::ReadExact(uint8_t* buf, uint32_t len)
{
    if (len == 0)
        return true;
    // The quick path serves a block that is already here whole. With 10 bytes held and 12 wanted,
    // the 10 go back to the channel and all 12 are read from there, under the read timeout the
    // caller has set. A block longer than the receive buffer takes that way too.
    if (Prefetch() >= len) {
        std::memcpy(buf, m_rx.get() + m_rxHead, len);
        m_rxHead += len;
        return true;
    }
    // Less than the block is here: the channel reads it whole as it comes,
    // the bytes held back in front.
    ReturnHeld();
    // A read with the connection gone would take another peer's bytes.
    if (m_channel.GetConnectionId() != m_connection)
        return false;
    if (m_channel.ReadBlock(buf, len) != static_cast<int>(len))
        return false;
    // Bytes of another peer never complete this one's block.
    return m_channel.GetConnectionId() == m_connection;
}

// Reads len bytes and throws them away, piece by piece through m_block, so the line stays in step
// after a refused block. Whatever m_block held is overwritten.
bool CqxSession::Drain(uint32_t len)
{
    uint8_t* b = m_block.get();
    while (len) {
        const uint32_t piece = std::min(len, kBlockBufferSize);
        if (!ReadExact(b, piece))
            return false;
        len -= piece;
    }
    return true;
}

// Expects the four head bytes in b already and room for n + 2 more behind them; the callers check
// n first. A short read ends the session in silence with state 0, while a bad CRC goes through
// Fail, so the host gets an error answer. On false the state is already set, and the caller just
// returns.
bool CqxSession::ReadBlockRest(uint8_t* b, uint16_t n, uint8_t crcResult)
{
    if (!ReadExact(b + 4, n + 2u)) {
        m_state = 0;
        return false;
    }
    if (!XBlockCrcOk(b, n)) {
        Fail(crcResult);
        return false;
    }
    TraceIn(b, n + 6u);
    return true;
}

void CqxSession::WriteOut(const uint8_t* data, uint32_t len)
{
    if (len == 0)
        return;
    m_channel.Write(data, len);
    // Traffic of any-station requests stays out of the trace, here and in TraceIn.
    if (!m_request.IsAnyStation())
        m_env.Trace(kXTraceSent, data, len);
}

void CqxSession::TraceIn(const uint8_t* data, uint32_t len)
{
    if (!m_request.IsAnyStation())
        m_env.Trace(kXTraceReceived, data, len);
}

// Waits the response delay before raising RTS, then gives the line the key-on delay. Each use is
// paired with EndAnswer, which drops RTS again.
void CqxSession::BeginAnswer()
{
    m_channel.Delay(m_ctx.responseDelayMs);
    m_channel.SetRts(true, m_ctx.keyOnDelayMs);
}

void CqxSession::EndAnswer() { m_channel.SetRts(false, m_ctx.keyOffDelayMs); }

// ---- Link layer -----------------------------------------------------------------------

void CqxSession::ServeRequests()
{
    // (The context is read afresh by every receive.)
    m_env.SetAnnunciator(m_ctx.portKindCode);
    // This state tells the next ReceiveRequest that it is the first of the call, which selects
    // firstWaitMs instead of receiveTimeoutMs.
    m_state = kXStateBetween;
    ClearExchange();
    for (;;) {
        if (!ReceiveRequest()) {
            ReturnHeld();
            EmptySpools();
            return;
        }
        HandleRequest();
        if (m_state == kXStateBetween || m_env.ShouldStop()) {
            ReturnHeld();
            EmptySpools();
            return;
        }
        // State 0 means that the exchange is over. In other states the spools and the control
        // block are kept, because the host's next header carries the same exchange on, for
        // instance with a window acknowledgement or the data of a single write.
        if (m_state == 0) {
            EmptySpools();
            ClearExchange();
        }
    }
}

// Returns true with the request in m_request, and false on a stop, a timeout or a failed port.
// Stray bytes, broken frames and requests for other stations are passed over and the hunt goes on.
bool CqxSession::ReceiveRequest()
{
    const bool first = m_state == kXStateBetween;
    if (first)
        m_state = 0;
    m_env.GetContext(m_ctx);
    // Reading and clearing the flag in one step makes one asking lead to one reset.
    if (m_resetRequested.exchange(false))
        ResetConnection();
    ConnectionChanged();
    m_env.SetAnnunciator(m_state == kXStateAlarmList ? kAnnunciatorAfterAlarms : m_ctx.portKindCode);
    m_channel.SetRts(false, 0);

    const uint32_t timeout = first ? m_ctx.firstWaitMs : m_ctx.receiveTimeoutMs;
    // One clock covers the whole call, so noise and foreign requests do not start the wait again.
    WaitClock clock(m_env);
    uint8_t* buf = m_requestData.get();
    for (;;) {
        if (m_env.ShouldStop())
            return false;
        int c = -1;
        if (!HeldByte(&c)) {
            const uint32_t elapsed = clock.Elapsed();
            if (elapsed >= timeout)
                return false;
            // Short waits let the loop look at ShouldStop in between. With a timeout of 1000 and
            // 900 gone, the read waits 100; with 300 gone it waits 255 and comes round again.
            m_channel.SetReadTimeout(std::min(timeout - elapsed, kByteWaitMs));
            c = m_channel.ReadByte();
            // -1 means that no byte came in time; other negative values are a port failure.
            if (c == -1)
                continue;
            if (c < 0) {
                m_env.PortFailed();
                return false;
            }
        }
        if (c != kRequestStart)
            continue;
        // A new peer's first byte: its request meets a clean state.
        ConnectionChanged();
        buf[0] = kRequestStart;
        m_channel.SetReadTimeout(m_ctx.blockTimeoutMs);
        if (!ReadExact(buf + 1, 11))
            continue;
        // The size of a data request depends on the length that HandleDownload kept in m_tLength;
        // for other commands it is 0.
        const uint32_t tLength = buf[11] == kCmdData ? m_tLength : 0;
        const uint32_t size = RequestWireSize(buf[11], tLength);
        if (!ReadExact(buf + 12, size - 12))
            continue;
        RequestFrame frame;
        if (ParseRequest(buf, size, tLength, &frame) <= 0)
            continue;
        const bool own = std::memcmp(frame.header.station, m_ctx.station, kStationIdLength) == 0;
        if (!m_ctx.skipStationCheck && !own && !frame.IsAnyStation())
            continue;  // another station's request: not ours to answer
        m_request = frame;
        TraceIn(buf, size);
        return true;
    }
}

AccessLevel CqxSession::CheckAccess() { return DecideAccessLevel(m_ctx.access, m_request); }

// Returns the reply's CRC with the high byte on top, so 0x12 and 0x34 give 0x1234, even when
// withCrc is false and the last two bytes are not sent. On some channels a lead byte goes in
// front, outside the reply frame.
uint16_t CqxSession::SendReply(uint8_t code, bool withCrc)
{
    const ReplyFrame r = MakeReply(m_request.header, code);
    uint8_t out[1 + sizeof r];
    uint32_t n = 0;
    if (m_channel.LeadByteOnReplies())
        out[n++] = kReplyLeadByte;
    const uint32_t len = withCrc ? sizeof r : sizeof r - 2;
    std::memcpy(out + n, &r, len);
    WriteOut(out, n + len);
    return static_cast<uint16_t>(r.crcHigh << 8 | r.crcLow);
}

void CqxSession::HandleRequest()
{
    m_env.SetActivity(true);
    // The level is worked out afresh for each request header, so a later step of an exchange is
    // judged by the header that brought it.
    m_level = CheckAccess();
    bool exchange = false;
    switch (m_request.header.command) {
    case kCmdPoll:
        HandlePoll();
        break;
    case kCmdDownload:
        HandleDownload();
        break;
    case kCmdData:
        HandleData();
        break;
    case kCmdSession:
        exchange = true;
        // The steps run back to back until one returns 0; m_state then tells whether the exchange
        // is finished or waits for another header.
        while (SessionStep() != 0 && !m_env.ShouldStop()) {
        }
        break;
    case kCmdAlarmAck:
    case kCmdExceptionPoll:
        m_service.AlarmCommand(*this, m_request, m_level);
        break;
    default:
        break;  // unknown commands get no reply
    }
    m_env.SetActivity(false);
    m_env.RequestServed(exchange && m_lastResult != 0);
    // On a network port a finished session makes ServeRequests return instead of waiting for
    // another request.
    if (exchange && m_ctx.network && m_state == 0)
        m_state = kXStateBetween;
}

void CqxSession::HandlePoll()
{
    m_env.SetAnnunciator(kAnnunciatorPoll);
    m_channel.Delay(m_ctx.responseDelayMs);
    m_channel.SetRts(true, m_ctx.keyOnDelayMs);
    SendReply(m_level >= AccessRead ? kReplyAccepted : kReplyNak, true);
    // RTS drops with a delay of 0 here, unlike EndAnswer, which uses the key-off delay.
    m_channel.SetRts(false, 0);
    m_state = 0;
}

void CqxSession::HandleDownload()
{
    const uint32_t length = DownloadLength(m_request.header.argument);
    // The host sends the data it announced whatever the answer, so the
    // next 'T' is read with this length.
    m_tLength = length;
    BeginAnswer();
    // An announced length of 0 is refused like missing write access.
    if (m_level == AccessWrite && length != 0) {
        m_env.SetAnnunciator(kAnnunciatorReady);
        SendReply(kReplyReady, true);
        m_state = kXStateAwaitData;
    } else {
        SendReply(kReplyNak, true);
        m_state = 0;
    }
    EndAnswer();
}

void CqxSession::HandleData()
{
    BeginAnswer();
    SendReply(m_level == AccessWrite ? kReplyAck : kReplyNak, true);
    EndAnswer();
    m_state = 0;
}

// ---- 'X' session ----------------------------------------------------------------------

uint8_t CqxSession::SessionStep()
{
    // States without an entry in the ten-byte table leave the annunciator as it is.
    if (m_state < sizeof kStateAnnunciator)
        m_env.SetAnnunciator(kStateAnnunciator[m_state]);
    // A result of 1 asks for the next step at once, and 0 hands control back. States 0 and 2 wait
    // for the sync, 1 and 3 read a control block without one, 4 and 5 send an answer, 6 and 7
    // handle a single write, 8 confirms and 9 reports an error.
    switch (m_state) {
    case 0:
    case 2:
        if (WaitForSync()) {
            m_state = 1;
            return 1;
        }
        m_state = 0;
        return 0;
    case 1:
    case 3:
        ReadBlockState();
        return m_state == 0 ? 0 : 1;
    case 4:
    case 5:
        if (m_controlLength != 0 && m_control.type == kXTypePacket)
            SendWindow(m_state == 5);
        else
            SendXSingleAnswer();
        // Sending can itself fail and set state 9; one more step then sends the error answer.
        return m_state == 9 ? 1 : 0;
    case 6:
        SendSingleAnswer(kXStatusGoAhead, 0);
        m_state = 7;
        // The stepping stops between go-ahead and data, because the data arrive under a new
        // request header, which finds state 7 waiting.
        return 0;
    case 7: {
        const int r = ReadDataBlocks(m_control.count);
        if (r == kSilent) {
            m_state = 0;
            return 0;
        }
        if (r != 0) {
            Fail(static_cast<uint8_t>(r));
            return 1;
        }
        // The data come with a header of their own, whose level decides:
        // the go-ahead of an earlier request is no right to write.
        if (m_level != AccessWrite) {
            Fail(XResultAccess);
            return 1;
        }
        XRequestInfo info;
        info.request = &m_request;
        info.level = m_level;
        info.control = &m_control;
        info.records = m_records;
        m_in.Rewind();
        const uint8_t code = m_service.ExecuteDownload(info, m_in, m_out);
        if (m_env.ShouldStop()) {
            // The write replaced the protocol itself: nothing more is sent.
            EmptySpools();
            m_state = kXStateBetween;
            return 0;
        }
        m_lastResult = code;
        if (code != 0)
            Fail(code);
        else
            m_state = 8;
        return 1;
    }
    case 8: {
        const bool commandMode = m_control.type == kXTypeRecord && m_control.operation == kXOpCommandMode;
        if (m_controlLength == 0 || m_control.type == kXTypeSingle)
            SendSingleAnswer(kXStatusDone, 0);
        else
            SendRecordAnswer(kXStatusDone, 0);
        // After the confirmation of command mode, ServeRequests returns and hands the line over;
        // other confirmed requests end with state 0.
        m_state = commandMode ? kXStateBetween : 0;
        return 0;
    }
    case 9:
        if (m_controlLength == 0 || m_control.type == kXTypeSingle)
            SendSingleAnswer(kXStatusError, m_lastResult);
        else
            SendRecordAnswer(kXStatusError, m_lastResult);
        // A code below XResultBlockType keeps an exchange that has a transaction number: state 1
        // lets the next header go straight to its block without a new sync. Other errors end the
        // exchange.
        if (m_lastResult < XResultBlockType && m_control.transaction != 0) {
            m_state = 1;  // the host may send its control block again
        } else {
            m_control.transaction = 0;
            m_state = 0;
        }
        return 0;
    default:
        m_state = 0;
        return 0;
    }
}

bool CqxSession::WaitForSync()
{
    m_env.SetAnnunciator('\\');
    const uint32_t timeout = SyncTimeoutMs(m_ctx.syncTimeoutMs);
    WaitClock clock(m_env);
    // A host may repeat its header before the sync; what came must be it.
    uint8_t copy[sizeof(RequestHeader)];
    // The copy starts out equal to the header, so a host that does not repeat it passes the
    // comparison at the end.
    std::memcpy(copy, &m_request.header, sizeof copy);
    uint32_t matched = 0;
    while (matched < kXSyncLength) {
        int c = -1;
        if (!HeldByte(&c)) {
            if (m_env.ShouldStop())
                return false;
            const uint32_t elapsed = clock.Elapsed();
            if (elapsed >= timeout)
                return false;
            // The wait belongs to this connection: once a quiet read has let
            // it go, another peer's bytes are never read here.
            if (m_channel.GetConnectionId() != m_connection)
                return false;
            m_channel.SetReadTimeout(std::min(timeout - elapsed, kByteWaitMs));
            c = m_channel.ReadByte();
            if (c == -1)
                continue;
            if (c < 0 || m_channel.GetConnectionId() != m_connection)
                return false;
        }
        if (c == kXSync[matched]) {
            ++matched;
            continue;
        }
        // A byte that breaks a partial match may itself begin the sync: for a sync of A then B,
        // the input A A B still matches.
        if (c == kXSync[0]) {
            matched = 1;
            continue;
        }
        // A stray byte lands in copy[0] and spoils the comparison, unless a complete repeat of the
        // header follows before the sync. The result is judged once the sync has been read, so a
        // false return can come after it has left the line.
        matched = 0;
        copy[0] = static_cast<uint8_t>(c);
        if (c == kRequestStart) {
            m_channel.SetReadTimeout(m_ctx.blockTimeoutMs);
            if (!ReadExact(copy + 1, sizeof copy - 1))
                copy[1] = static_cast<uint8_t>(~m_request.header.station[0]);  // an incomplete copy never matches
        }
    }
    TraceIn(kXSync, kXSyncLength);
    return std::memcmp(copy, &m_request.header, sizeof copy) == 0;
}

void CqxSession::SendBlock(const uint8_t* payload, uint16_t length)
{
    uint8_t* b = m_block.get();
    // The payload needs room for the four head bytes and the two CRC bytes; a longer one is not
    // sent.
    if (length > kBlockBufferSize - 6)
        return;
    const uint32_t n = EncodeXBlock(payload, length, b, kBlockBufferSize);
    WriteOut(b, n);
}

void CqxSession::SendHeader(bool withLevelCode, uint8_t fault)
{
    RequestHeader h = m_request.header;
    if (fault == 1)
        std::memset(h.station, 'X', kStationIdLength);
    // The start value stays 0 for answers without a level code. With one, the write or read code
    // is turned into a start value by CodeCrcStart, and just that value goes into EchoHeader.
    // Faults 1 and 3 alter the station or the code for host testing.
    uint16_t start = 0;
    if (withLevelCode) {
        char code[kSecurityCodeLength];
        std::memcpy(code, m_level == AccessWrite ? m_ctx.access.level2Code : m_ctx.access.level1Code, sizeof code);
        if (fault == 3)
            code[0] = static_cast<char>(code[0] + 1);
        start = CodeCrcStart(code);
    }
    h = EchoHeader(h, start);
    uint8_t out[1 + sizeof h];
    uint32_t n = 0;
    if (m_channel.LeadByteOnReplies())
        out[n++] = kReplyLeadByte;
    std::memcpy(out + n, &h, sizeof h);
    WriteOut(out, n + sizeof h);
}

// Sends nothing itself: state 9 makes the next SessionStep send the error answer.
void CqxSession::Fail(uint8_t code)
{
    m_lastResult = code;
    m_state = 9;
    if (m_channel.PurgeAfterError()) {
        // The bytes taken ahead must go together with the channel's own, or the next read would
        // begin inside the rest of the failed block.
        DropHeld();
        m_channel.Purge(kPurgeRxClear);
    }
}

// Reads one control block and decides the next state. A read that times out ends the session in
// silence; a block that came but cannot be used goes to Fail. Blocks that start a request replace
// the exchange held so far, while acknowledge, end and retransmit work on the pending answer and
// leave it in place.
void CqxSession::ReadBlockState()
{
    uint8_t* b = m_block.get();
    m_channel.SetReadTimeout(m_ctx.blockTimeoutMs);
    if (!ReadExact(b, sizeof(XBlockHead))) {
        m_state = 0;
        return;
    }
    uint16_t n = 0;
    if (!ParseXBlockHead(b, sizeof(XBlockHead), &n)) {
        if (IsXSync(b)) {
            Fail(XResultSyncInBlock);
        } else if (b[0] == kReplyLeadByte && b[1] == kRequestStart && b[2] == m_request.header.station[0] &&
                   b[3] == m_request.header.station[1]) {
            m_state = 0;  // a new request header: the host gave up this session
        } else {
            Fail(XResultBlockLength);
        }
        return;
    }
    if (n == 0) {
        // An empty block: read its CRC, so the next request meets a clean line.
        if (!ReadExact(b + 4, 2)) {
            m_state = 0;
            return;
        }
        Fail(XResultBlockLength);
        return;
    }
    if (n > kXControlMax) {
        Fail(XResultBlockLength);
        return;
    }
    if (!ReadBlockRest(b, n, XResultBlockCrc))
        return;
    XControlBlock block;
    ParseControlBlock(b + 4, n, &block);

    // Makes this block the current request. The clearing comes first because it zeroes
    // m_controlRaw, so bytes beyond a short block read as 0 later on, and it drops an answer that
    // was still pending.
    auto hold = [&]() {
        ClearExchange();
        std::memcpy(m_controlRaw, b + 4, n);
        m_controlLength = static_cast<uint8_t>(n);
        m_control = block;
        m_blockSize = block.blockSize;
        m_windowSize = block.windowSize;
    };
    auto readData = [&]() -> bool {
        const int r = ReadDataBlocks(block.count);
        if (r == kSilent) {
            m_state = 0;
            return false;
        }
        if (r != 0) {
            Fail(static_cast<uint8_t>(r));
            return false;
        }
        return true;
    };

    switch (block.type) {
    case kXTypeSingle:
        hold();
        if (block.operation == kXOpRead) {
            // The data blocks are read before access is checked, so a refused request leaves none
            // of them on the line to be taken for the next one.
            if (!readData())
                return;
            if (m_level >= AccessRead)
                ProcessRequest();
            else
                Fail(XResultAccess);
        } else if (block.operation == kXOpWrite) {
            if (m_level == AccessWrite)
                m_state = 6;
            else
                Fail(XResultAccess);
        } else {
            Fail(XResultOperation);
        }
        return;
    case kXTypePacket:
        hold();
        // A non-zero override from the context replaces what the host asked for. It is set after
        // hold, which stores the host's own sizes.
        if (m_ctx.windowOverride != 0)
            m_windowSize = m_ctx.windowOverride;
        if (m_ctx.blockOverride != 0)
            m_blockSize = m_ctx.blockOverride;
        if (!readData())
            return;
        if (block.operation == kXOpRead || block.operation == kXOpRecordRead) {
            if (m_level < AccessRead) {
                Fail(XResultAccess);
                return;
            }
            m_recordRequest = block.operation == kXOpRecordRead;
            ProcessRequest();
        } else if (block.operation == kXOpDownload) {
            // Access is checked again for the header at hand before the service is called; unlike
            // a single write, the data came along with the control block, so there is no go-ahead.
            if (m_level != AccessWrite) {
                Fail(XResultAccess);
                return;
            }
            XRequestInfo info;
            info.request = &m_request;
            info.level = m_level;
            info.control = &m_control;
            info.records = m_records;
            m_in.Rewind();
            m_out.Clear();
            const uint8_t code = m_service.ExecuteDownload(info, m_in, m_out);
            if (m_env.ShouldStop()) {
                EmptySpools();
                m_state = kXStateBetween;
                return;
            }
            m_lastResult = code;
            if (code != 0)
                Fail(code);
            else
                m_state = 8;
        } else {
            Fail(XResultOperation);
        }
        return;
    case kXTypeRecord: {
        if (m_env.CommLogOn()) {
            char line[32];
            std::snprintf(line, sizeof line, "Record Type %d", block.operation);
            m_env.CommLog(line);
        }
        switch (block.operation) {
        // The ordinal must match the low byte of the window number, so window 257 is acknowledged
        // by ordinal 1. A match moves on to the next window, or ends the exchange after the last
        // one; a mismatch sends the same window again.
        case kXOpAck:
            if (!m_answerPending)
                m_state = 0;
            else if (m_level < AccessRead)
                Fail(XResultAccess);  // a window goes only to a request that may read
            else if (block.ordinal != static_cast<uint8_t>(m_window))
                m_state = 4;  // not the window we sent: that one again
            else if (!m_lastWindowSent) {
                ++m_window;
                m_state = 4;
            } else
                m_state = 0;
            return;
        case kXOpEnd:
            m_state = 0;
            return;
        case kXOpCommandMode: {
            if (m_level != AccessWrite) {
                Fail(XResultAccess);
                return;
            }
            // The block is held so that state 8 can recognise command mode and leave the serving
            // loop after its answer.
            hold();
            const uint8_t code = m_service.EnterCommandMode();
            if (code != 0)
                Fail(code);
            else
                m_state = 8;
            return;
        }
        case kXOpRetransmit:
            if (!m_answerPending) {
                m_state = 0;
                return;
            }
            // A count of 0 asks for the whole window again; another count announces one list block
            // with a byte for each block number. An empty list is accepted and leads to an answer
            // header without data blocks.
            m_resendAll = block.count == 0;
            m_resendCount = 0;
            if (!m_resendAll) {
                // One block listing the block numbers to send again.
                if (!ReadExact(b, sizeof(XBlockHead))) {
                    m_state = 0;
                    return;
                }
                uint16_t listLength = 0;
                if (!ParseXBlockHead(b, sizeof(XBlockHead), &listLength)) {
                    Fail(XResultRecordLength);
                    return;
                }
                if (listLength > sizeof m_resend) {
                    Fail(XResultBlockLength);
                    return;
                }
                if (!ReadBlockRest(b, listLength, XResultDataCrc))
                    return;
                std::memcpy(m_resend, b + 4, listLength);
                m_resendCount = listLength;
            }
            if (m_level < AccessRead) {
                Fail(XResultAccess);  // (its list read past, the line stays in step)
                return;
            }
            m_state = 5;
            return;
        default:
            Fail(XResultOperation);
            return;
        }
    }
    default:
        Fail(XResultBlockType);
        return;
    }
}

// Collects count data blocks in m_in and leaves it rewound for the reader. Returns 0, an error
// code for the host, or kSilent when the line failed or a stop was asked. With a count of 0 no
// block is read and CheckLogin is not called.
int CqxSession::ReadDataBlocks(uint8_t count)
{
    uint8_t* b = m_block.get();
    m_in.Clear();
    m_records = 0;
    m_channel.SetReadTimeout(m_ctx.blockTimeoutMs);
    for (uint32_t i = 0; i < count; ++i) {
        if (m_env.ShouldStop())
            return kSilent;
        if (!ReadExact(b, sizeof(XBlockHead)))
            return kSilent;
        uint16_t n = 0;
        if (!ParseXBlockHead(b, sizeof(XBlockHead), &n))
            return XResultRecordLength;
        // A request never outgrows the request buffer (nor spills into
        // the data tree): the block is read past and the request refused.
        if (m_in.Size() + sizeof(XBlockHead) + n > kXMaxRequestBytes)
            return Drain(n + 2u) ? XResultSpool : kSilent;
        if (!ReadExact(b + 4, n + 2u))
            return kSilent;
        // Head and payload go into the spool and the CRC stays out, so each record keeps its own
        // length in front.
        const uint32_t size = sizeof(XBlockHead) + n;
        // Looked up before the CRC check, because a damaged block can hold a password too and is
        // traced as well; the password is masked before each trace.
        const bool login = IsLoginRecordStart(b, size);
        if (!XBlockCrcOk(b, n)) {
            if (login)
                MaskLoginPassword(b, size, 0);
            TraceIn(b, size + 2);
            return XResultDataCrc;
        }
        if (m_in.Write(b, size) != size) {
            if (login)
                wipe(b, size);
            return XResultSpool;
        }
        ++m_records;
        if (i == 0) {
            if (m_env.CommLogOn()) {
                char line[128];
                const uint8_t* c = m_controlRaw;
                if (m_control.type == kXTypePacket)
                    std::snprintf(line, sizeof line, "Header Type %d, Oper %d, nRec %d: %d %d %d %d %d %lu %lu",
                                  c[0], c[1], c[2], c[3], readLe16(c + 5), readLe16(c + 7), readLe16(c + 9),
                                  readLe16(c + 11), static_cast<unsigned long>(readLe32(c + 13)),
                                  static_cast<unsigned long>(readLe32(c + 17)));
                else
                    std::snprintf(line, sizeof line, "Header Type %d, Oper %d, nRec %d", c[0], c[1], c[2]);
                m_env.CommLog(line);
            }
            XLoginRecord record;
            // It is a login only if the first block is exactly one login record. The service is
            // asked for other first blocks as well, with null, and can refuse the request by a
            // non-zero code.
            const bool isLogin = m_in.Size() == sizeof record && ParseLoginRecord(b, size, &record);
            const uint8_t code = m_service.CheckLogin(isLogin ? &record : nullptr);
            wipe(&record, sizeof record);
            if (isLogin) {
                // The password leaves InBuff at once, its memory overwritten.
                static const uint8_t kZeros[sizeof(XLoginRecord)] = {};
                // Clear comes after the overwriting, as the zeros have to land on the bytes of the
                // record.
                m_in.Rewind();
                m_in.Write(kZeros, sizeof kZeros);
                m_in.Clear();
                // The login is not part of the request proper: three blocks with a login in front
                // leave m_records at 2.
                --m_records;
            }
            if (code != 0) {
                if (login)
                    MaskLoginPassword(b, size, 0);
                TraceIn(b, size + 2);
                return code;
            }
        }
        // Masking changes b only after the spool has its copy and the login has been checked.
        if (login)
            MaskLoginPassword(b, size, 0);
        TraceIn(b, size + 2);
    }
    m_in.Rewind();
    return 0;
}

void CqxSession::ProcessRequest()
{
    m_compressed = false;
    if (m_control.type == kXTypePacket) {
        uint32_t payload = 0;
        uint32_t window = 0;
        // Tested before the service runs, so that no request is carried out whose answer could not
        // be sent.
        if (!AnswerGeometry(&payload, &window)) {
            Fail(XResultBlockLength);  // no block the host takes could carry a byte
            return;
        }
    }
    m_in.Rewind();
    m_out.Clear();
    XRequestInfo info;
    info.request = &m_request;
    info.level = m_level;
    info.control = &m_control;
    info.records = m_records;
    info.recordRequest = m_recordRequest;
    uint8_t code = XResultNotProcessable;
    if (m_control.type == kXTypeSingle || m_control.type == kXTypePacket)
        code = m_service.ProcessRequest(info, m_in, m_out);
    m_lastResult = code;
    if (code != 0) {
        Fail(code);
        return;
    }
    // If the compression fails, the answer goes out as it is. m_compressed later marks the type
    // byte of the data blocks and, for a single answer, chooses how m_out is cut.
    if (info.compressAnswer && m_service.CompressAnswer(m_out))
        m_compressed = true;
    if (m_control.type == kXTypePacket) {
        // Sending starts at window 0, and from here on acknowledge and retransmit are accepted.
        m_window = 0;
        m_answerPending = true;
        m_lastWindowSent = false;
    }
    m_state = 4;
}

void CqxSession::SendSingleAnswer(uint8_t status, uint8_t code)
{
    const XSingleAnswer a{kXTypeSingleAnswer, status, code};
    BeginAnswer();
    SendHeader(false);
    SendBlock(reinterpret_cast<const uint8_t*>(&a), sizeof a);
    EndAnswer();
}

void CqxSession::SendRecordAnswer(uint8_t status, uint8_t code)
{
    // Starts from the request's control block, so fields such as the transaction number come back
    // to the host. The operation field carries the status and the count field the result code.
    XControlBlock a = m_control;
    a.type = kXTypeRecord;
    a.operation = status;
    a.count = code;
    a.windowSize = kXRecordAnswerWindow;
    a.delayMs = std::max(m_ctx.keyOffDelayMs, kXMinAnswerDelayMs);
    uint8_t payload[kXControlAnswerSize];
    EncodeControlBlock(a, payload);
    BeginAnswer();
    SendHeader(false);
    SendBlock(payload, sizeof payload);
    EndAnswer();
}

void CqxSession::SendXSingleAnswer()
{
    const uint32_t size = m_out.Size();
    if (m_env.CommLogOn()) {
        char line[40];
        std::snprintf(line, sizeof line, "Response Size %lu", static_cast<unsigned long>(size));
        m_env.CommLog(line);
    }

    // Count the blocks first: an answer that cannot go out whole is an
    // error answer, never a torn one.
    uint32_t blocks = 0;
    if (m_compressed) {
        // Rounds up: one byte needs one block, one byte more than kXMaxBlockData needs two, and an
        // empty answer none.
        blocks = (size + kXMaxBlockData - 1) / kXMaxBlockData;
    } else {
        // Walks from record head to record head, since each record becomes a block of its own. A
        // head that cannot be read, a record too long or one that runs past the end sets 256, just
        // above what the count byte can hold, and so leads to the error answer.
        uint32_t at = 0;
        while (at < size) {
            uint8_t head[sizeof(XBlockHead)];
            uint16_t length = 0;
            if (!m_out.Seek(at) || m_out.Read(head, sizeof head) != sizeof head ||
                !ParseRecordHead(head, sizeof head, &length) || length > kXMaxRecordLength - sizeof head) {
                blocks = 256;
                break;
            }
            at += sizeof head + length;
            ++blocks;
        }
        if (at > size)
            blocks = 256;
    }
    if (blocks > 255) {
        Fail(XResultSpool);
        return;
    }

    uint8_t echo[kXControlMax];
    // At least three bytes go back, so that the operation and the block count set below are part
    // of the echo.
    const uint32_t echoLength = std::max<uint32_t>(m_controlLength, 3);
    std::memcpy(echo, m_controlRaw, sizeof echo);
    echo[1] = kXOpAnswer;
    echo[2] = static_cast<uint8_t>(blocks);

    BeginAnswer();
    SendHeader(false);
    SendBlock(echo, static_cast<uint16_t>(echoLength));
    uint8_t* b = m_block.get();
    m_out.Rewind();
    for (uint32_t i = 0; i < blocks && !m_env.ShouldStop(); ++i) {
        if (m_compressed) {
            const XAnswerDataHead h{static_cast<uint8_t>(m_control.type | kXCompressedBit), kXOpAnswerData,
                                    static_cast<uint8_t>(i)};
            // The payload is put together at b + 4, where it lies in the finished block, so
            // encoding adds head and CRC around it.
            std::memcpy(b + 4, &h, sizeof h);
            const uint32_t got = m_out.Read(b + 4 + sizeof h, kXMaxBlockData);
            const uint32_t n = EncodeXBlock(b + 4, sizeof h + got, b, kBlockBufferSize);
            WriteOut(b, n);
        } else {
            // The record's head is the block's head: only the CRC is added.
            uint16_t length = 0;
            if (m_out.Read(b, sizeof(XBlockHead)) != sizeof(XBlockHead) ||
                !ParseRecordHead(b, sizeof(XBlockHead), &length) || m_out.Read(b + 4, length) != length)
                break;
            PutXBlockCrc(b, length);
            WriteOut(b, length + 6u);
        }
    }
    EndAnswer();
    m_state = 0;
}

bool CqxSession::AnswerGeometry(uint32_t* payload, uint32_t* window) const
{
    uint32_t block = m_blockSize;
    if (block < kXMinBlockSize)
        return false;
    if (block > kXMaxBlockSize)
        block = kXMaxBlockSize;
    uint32_t p = block - kXBlockOverhead;
    // Splits the host's window into whole blocks. With p 100 and a window of 250, two blocks fit
    // and the window becomes 200; with a window of 40, p shrinks to 40 and one block is sent.
    uint32_t w = m_windowSize;
    if (w == 0)
        w = p;  // a window of nothing would never advance: one block each
    if (w < p)
        p = w;  // no block larger than the host's window
    // A window is whole blocks, at most 255 (block numbers are one byte).
    const uint32_t blocks = std::min<uint32_t>(w / p, 255);
    *payload = p;
    *window = blocks * p;
    return true;
}

uint32_t CqxSession::WindowCount(uint32_t window) const
{
    const uint64_t total = m_out.Size();
    // Added up in 64 bits so that a large answer cannot overflow. 401 bytes in windows of 200 make
    // 3, and an empty answer still counts as one window, so its header goes out.
    const uint64_t n = (total + window - 1) / window;
    return n == 0 ? 1 : static_cast<uint32_t>(n);
}

// Sends the window m_window, or the listed blocks of it, and waits for the host in state 3.
// Positions are computed anew from the sizes kept with the request, so a window sent again covers
// the same bytes.
void CqxSession::SendWindow(bool retransmission)
{
    uint32_t payload = 0;
    uint32_t window = 0;
    if (!AnswerGeometry(&payload, &window)) {
        Fail(XResultBlockLength);
        return;
    }
    const uint32_t total = m_out.Size();
    const uint32_t windows = WindowCount(window);
    if (m_window >= windows)
        m_window = windows - 1;
    // For 450 bytes in windows of 200 and blocks of 100, window 2 runs from 400 to 450: 50 bytes,
    // one block, the last window. The product is formed in 64 bits before it is cut to the
    // answer's end.
    const uint64_t start = static_cast<uint64_t>(m_window) * window;
    const uint64_t end = std::min<uint64_t>(start + window, total);
    const uint32_t bytes = static_cast<uint32_t>(end - start);
    const uint32_t blocks = (bytes + payload - 1) / payload;
    const bool last = m_window + 1 >= windows;

    if (m_env.CommLogOn()) {
        char line[40];
        std::snprintf(line, sizeof line, "Response Size %lu", static_cast<unsigned long>(total));
        m_env.CommLog(line);
    }
    // Test faults change parts of the answer below. Fault 4 leaves a retransmission unanswered and
    // ends the exchange.
    const uint8_t fault = m_env.WindowFault();
    if (retransmission && fault == 4) {
        m_state = 0;
        return;
    }
    // The blocks that go out: all, or those listed, ascending, up to the
    // first number out of order.
    uint8_t list[256];
    uint32_t count = 0;
    if (!retransmission || m_resendAll) {
        for (uint32_t k = 0; k < blocks; ++k)
            list[count++] = static_cast<uint8_t>(k);
    } else {
        // Of the list 1, 3, 2 in a window of five blocks, 1 and 3 go out. A repeated number or one
        // beyond the window stops the list as well, which also keeps the count below 256.
        for (uint32_t i = 0; i < m_resendCount; ++i) {
            const uint8_t k = m_resend[i];
            if (k >= blocks || (count != 0 && k <= list[count - 1]))
                break;
            list[count++] = k;
        }
    }

    XControlBlock h{};
    h.type = kXTypePacket;
    h.operation = kXOpAnswer;
    h.count = static_cast<uint8_t>(count);
    h.transaction = static_cast<uint16_t>(m_control.transaction - (fault == 6 ? 1 : 0));
    // Tells the host the block size really used, after the limits of AnswerGeometry, not the one
    // it asked for.
    h.blockSize = static_cast<uint16_t>(payload + kXBlockOverhead);
    h.windowSize = static_cast<uint16_t>(std::min<uint32_t>(bytes + 42 + kXBlockOverhead * blocks, 0xFFFF));
    // Just the low byte of the window number travels, which is what the acknowledge is compared
    // with.
    h.ordinal = static_cast<uint8_t>(m_window);
    h.flags = static_cast<uint16_t>((last ? kXFlagLastWindow : 0) | (retransmission ? kXFlagRetransmission : 0));
    h.delayMs = std::max(m_ctx.keyOffDelayMs, kXMinAnswerDelayMs);
    h.totalSize = total;

    uint8_t* b = m_block.get();
    // Expects the n payload bytes at b + 4 already. The damage is done after encoding, so the CRC
    // no longer fits the block; Short3 leaves off the last three bytes.
    auto emit = [&](uint32_t n, Damage damage) {
        uint32_t size = EncodeXBlock(b + 4, n, b, kBlockBufferSize);
        if (damage == Damage::Complement)
            b[2] = static_cast<uint8_t>(b[2] ^ 0x01);
        else if (damage == Damage::Crc)
            b[size - 2] = static_cast<uint8_t>(b[size - 2] + 1);
        else if (damage == Damage::Short3)
            size -= 3;
        WriteOut(b, size);
    };
    // Faults 5 and 7 damage the header block and the first data block alike; 8 to 12 spare the
    // header and damage the first data block.
    const Damage headDamage = fault == 5 ? Damage::Complement : fault == 7 ? Damage::Crc : Damage::None;
    Damage firstDamage = headDamage;
    if (fault == 8 || fault == 10)
        firstDamage = Damage::Complement;
    else if (fault == 9 || fault == 11)
        firstDamage = Damage::Crc;
    else if (fault == 12)
        firstDamage = Damage::Short3;

    BeginAnswer();
    SendHeader(true, fault);
    EncodeControlBlock(h, b + 4);
    emit(kXControlAnswerSize, headDamage);
    const uint8_t type = m_compressed ? static_cast<uint8_t>(m_control.type | kXCompressedBit) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (m_env.ShouldStop())
            break;
        const uint32_t k = list[i];
        // Block 3 of a window that starts at 400, with a payload of 100, lies at 700. As k is
        // below the block count, the position is before the end and the remainder cannot wrap; the
        // last block may be shorter.
        const uint64_t at = start + static_cast<uint64_t>(k) * payload;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(payload, end - at));
        const XAnswerDataHead dh{type, kXOpAnswerData, static_cast<uint8_t>(k)};
        std::memcpy(b + 4, &dh, sizeof dh);
        if (!m_out.Seek(static_cast<uint32_t>(at)) || m_out.Read(b + 4 + sizeof dh, n) != n)
            break;  // the host asks for what is missing
        emit(sizeof dh + n, i == 0 ? firstDamage : Damage::None);
    }
    EndAnswer();
    // Tells the acknowledge that nothing follows. It stays set through retransmissions, until a
    // new request clears it.
    if (last)
        m_lastWindowSent = true;
    // The host's next header leads straight to its acknowledge or retransmit block, without a
    // sync.
    m_state = 3;
}
