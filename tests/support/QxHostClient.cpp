/*
 * Plays the host side of a serial or TCP protocol and checks each answer strictly. Header builds
 * the fixed request head and Block wraps a payload with length and CRC; Send and Receive move the
 * raw bytes. An X request is sent as header, sync and blocks, then ReadEcho must accept the
 * repeated header before ReceiveBlock takes the answer's blocks in order. The session methods
 * collect the outcome in an Answer, and the conveniences at the end build records, run one session
 * and unpack its bytes.
 */
#include "support/QxHostClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

namespace qx::test {

namespace {

// Follows the X header that opens a request. Later frames of the same exchange, such as the data
// of a write or a window acknowledgement, go without it.
const std::string kSync("\x16\x51\x58\xA5", 4);
constexpr uint8_t kStart = 0x01;

// Low byte first: 0x1234 becomes 34 12.
std::string le16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }
// The casts through uint8_t keep a signed char of 0x80 or more from extending its sign over the
// high byte. There is no length check, so callers must verify the size first.
uint16_t getLe16(const std::string& s, size_t at)
{
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
uint32_t getLe32(const std::string& s, size_t at)
{
  return static_cast<uint32_t>(getLe16(s, at)) | static_cast<uint32_t>(getLe16(s, at + 2)) << 16;
}
uint8_t byteAt(const std::string& s, size_t at) { return static_cast<uint8_t>(s[at]); }

int64_t nowMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The 21-byte control block payload.
std::string controlBlock(uint8_t type, uint8_t operation, uint8_t count, uint16_t transaction, uint16_t blockSize,
                         uint16_t windowSize, uint8_t ordinal)
{
  // Offsets that the window reader relies on: type 0, operation 1, count 2, transaction 3, block
  // size 5, window size 7, ordinal 9, flags 11, delay 13 and total size 17.
  std::string c;
  c += static_cast<char>(type);
  c += static_cast<char>(operation);
  c += static_cast<char>(count);
  c += le16(transaction);
  c += le16(blockSize);
  c += le16(windowSize);
  c += static_cast<char>(ordinal);
  c += '\0';
  c += le16(0);  // flags
  c += le32(0);  // delay
  c += le32(0);  // total size
  return c;
}

// The scramble table of the security file (docs/security-file.md).
const std::vector<uint8_t>& scrambleTable()
{
  // Built once on first use by a 32-bit xorshift generator. Each entry takes bits 11 to 18 of the
  // state, and the state carries over, so changing the seed, a shift or their order changes the
  // whole table.
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(383);
    uint32_t x = 0x51585352u;
    for (auto& e : t) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      e = static_cast<uint8_t>((x >> 11) & 0xFF);
    }
    return t;
  }();
  return table;
}

// Pads the text with zeros or cuts it to 32 bytes, then XORs it with the first 32 table entries.
// Applying the same XOR again restores the field, and an empty text yields the table bytes
// themselves.
std::string scrambledField(const std::string& text)
{
  std::string f(32, '\0');
  std::memcpy(f.data(), text.data(), text.size() < 32 ? text.size() : 32);
  for (size_t i = 0; i < f.size(); ++i)
    f[i] = static_cast<char>(static_cast<uint8_t>(f[i]) ^ scrambleTable()[i]);
  return f;
}

}  // namespace

// The station is forced to ten bytes because header lengths and the offsets used in ReadEcho and
// replyCode depend on it. The descriptor is closed by the destructor only when ownsFd is set.
QxHostClient::QxHostClient(int fd, bool ownsFd, Options options) : fd_(fd), owns_(ownsFd), options_(options)
{
  options_.station.resize(10, '\0');
}

QxHostClient::~QxHostClient()
{
  if (owns_ && fd_ >= 0)
    ::close(fd_);
}

std::unique_ptr<QxHostClient> QxHostClient::ConnectTcp(uint16_t port, Options options)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Without this, a small frame could be held back until earlier data is acknowledged, which slows
  // a request and answer exchange.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<QxHostClient>(fd, true, options);
}

// ---- Frames ----------------------------------------------------------------------------

uint16_t QxHostClient::Crc16(uint16_t start, const std::string& bytes)
{
  // Bitwise CRC with the reflected polynomial 0xA001, lowest bit first and no final inversion.
  // From start 0 the single byte 01 gives 0xC0C1. The start value is how a code gets mixed in
  // without being sent.
  uint16_t c = start;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int i = 0; i < 8; ++i)
      c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
  }
  return c;
}

// Only the first four characters of the code count, so two codes that agree there give the same
// start. An empty code selects the fixed start value.
uint16_t QxHostClient::CrcStart() const
{
  if (options_.code.empty())
    return 0xA5C3;
  return Crc16(0, options_.code.substr(0, 4));
}

// The CRC covers everything from the start byte on and is sent high byte first, unlike in Block.
// With a one-byte argument the header is 1 + 10 + 1 + 1 + 2 = 15 bytes; for T the data takes the
// argument's place and the length varies.
std::string QxHostClient::Header(char command, uint8_t argument, const std::string& tData) const
{
  std::string h;
  h += static_cast<char>(kStart);
  h += options_.station;
  h += command;
  if (command == 'T')
    h += tData;
  else
    h += static_cast<char>(argument);
  const uint16_t crc = Crc16(CrcStart(), h);
  h += static_cast<char>(crc >> 8);
  h += static_cast<char>(crc & 0xFF);
  return h;
}

// A three-byte payload becomes 03 00 FC FF, the payload and a CRC, nine bytes in all. The CRC
// starts from 0, covers the length head too and goes low byte first. The length field has 16 bits,
// so a payload may have at most 65535 bytes.
std::string QxHostClient::Block(const std::string& payload)
{
  const uint16_t n = static_cast<uint16_t>(payload.size());
  std::string b = le16(n) + le16(static_cast<uint16_t>(~n)) + payload;
  return b + le16(Crc16(0, b));
}

const std::string& QxHostClient::Sync() { return kSync; }

// ---- Raw bytes ---------------------------------------------------------------------------

bool QxHostClient::Send(const std::string& bytes)
{
  // A write may take only part of the bytes, so the loop continues from where it stopped. An
  // interrupted call is repeated; any other failure ends the sending.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One deadline spans all pieces. Time-out, end of stream and error all return what has arrived so
// far, so callers detect failure by comparing the size.
std::string QxHostClient::Receive(size_t n, int timeoutMs)
{
  std::string out;
  const int64_t end = nowMs() + timeoutMs;
  while (out.size() < n) {
    const int64_t left = end - nowMs();
    if (left <= 0)
      break;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    char buf[4096];
    const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    const ssize_t got = ::read(fd_, buf, want);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Skips bytes until a start byte turns up, then reads the other size - 1 bytes. That second read
// gets a fresh time-out, so a call can last up to about twice timeoutMs.
std::string QxHostClient::ReceiveFrame(size_t size)
{
  const int64_t end = nowMs() + options_.timeoutMs;
  for (;;) {
    const int64_t left = end - nowMs();
    if (left <= 0)
      return std::string();
    const std::string b = Receive(1, static_cast<int>(left));
    if (b.empty())
      return std::string();
    if (byteAt(b, 0) != kStart)
      continue;  // the line's 0xFF before frames, or noise
    std::string rest = Receive(size - 1, options_.timeoutMs);
    if (rest.size() != size - 1)
      return std::string();
    return b + rest;
  }
}

// Takes one block apart and returns its bare payload. The error pointer must not be null, as each
// failure writes through it.
std::optional<std::string> QxHostClient::ReceiveBlock(std::string* error)
{
  const std::string head = Receive(4, options_.timeoutMs);
  if (head.size() != 4) {
    *error = "no block";
    return std::nullopt;
  }
  const uint16_t n = getLe16(head, 0);
  // Checked before the payload is read, because a damaged length would otherwise make the next
  // read wait for bytes that are not coming.
  if (static_cast<uint16_t>(~n) != getLe16(head, 2)) {
    *error = "block length and complement differ";
    return std::nullopt;
  }
  const std::string rest = Receive(n + 2u, options_.timeoutMs);
  if (rest.size() != n + 2u) {
    *error = "block cut short";
    return std::nullopt;
  }
  const std::string payload = rest.substr(0, n);
  if (Crc16(0, head + payload) != getLe16(rest, n)) {
    *error = "block CRC wrong";
    return std::nullopt;
  }
  return payload;
}

// Reads the 15-byte echo that precedes answer blocks: station at 1, X at 11, argument at 12, CRC
// high byte first at 13. With levelCode the CRC must start from the code, otherwise from 0. The
// argument byte is covered by the CRC but not compared with the request.
bool QxHostClient::ReadEcho(bool levelCode, std::string* error)
{
  const std::string h = ReceiveFrame(15);
  if (h.size() != 15) {
    *error = "no echoed header";
    return false;
  }
  if (h.compare(1, 10, options_.station) != 0 || h[11] != 'X') {
    *error = "echoed header is not the request's";
    return false;
  }
  // Window headers are proved with the code of the request's level; an
  // any-station host does not know it.
  echoFromZero_ = false;
  if (levelCode && options_.code.empty())
    return true;
  const uint16_t start = levelCode ? Crc16(0, options_.code.substr(0, 4)) : 0;
  const uint16_t crc = Crc16(start, h.substr(0, 13));
  if (byteAt(h, 13) != (crc >> 8) || byteAt(h, 14) != (crc & 0xFF)) {
    // An error answer to an XPacket request is no window: its echo starts
    // from 0 (the caller checks that an error answer follows).
    const uint16_t zero = Crc16(0, h.substr(0, 13));
    if (levelCode && byteAt(h, 13) == (zero >> 8) && byteAt(h, 14) == (zero & 0xFF)) {
      echoFromZero_ = true;
      return true;
    }
    *error = "echoed header CRC wrong";
    return false;
  }
  return true;
}

// ---- Link commands -------------------------------------------------------------------

namespace {
// A link reply repeats the first 11 bytes of the request, the start byte and station, then carries
// the code at 11 and a CRC from start 0. The result is 0 to 255, or -1 when the reply is missing
// or does not check out.
int replyCode(QxHostClient& c, const std::string& request)
{
  const std::string r = c.ReceiveFrame(14);
  if (r.size() != 14 || r.compare(0, 11, request, 0, 11) != 0)
    return -1;
  const uint16_t crc = QxHostClient::Crc16(0, r.substr(0, 12));
  if (byteAt(r, 12) != (crc >> 8) || byteAt(r, 13) != (crc & 0xFF))
    return -1;
  return byteAt(r, 11);
}
}  // namespace

int QxHostClient::Poll()
{
  const std::string h = Header('R');
  return Send(h) ? replyCode(*this, h) : -1;
}

int QxHostClient::Announce(uint8_t argument)
{
  const std::string h = Header('D', argument);
  return Send(h) ? replyCode(*this, h) : -1;
}

// The data goes inside the header itself, without a length field. As with the other link commands,
// -1 covers both a failed send and a bad reply.
int QxHostClient::SendData(const std::string& data)
{
  const std::string h = Header('T', 0, data);
  return Send(h) ? replyCode(*this, h) : -1;
}

// ---- Session requests -----------------------------------------------------------------

namespace {
// An error answer: a single answer {1, 2, code} or a record answer with
// status 2. The code, or 0 when the payload is no error answer.
int errorCode(const std::string& payload)
{
  // An error answer whose code byte is 0 is reported as -1, since 0 already means that the payload
  // is no error and callers test the result as a condition.
  if (payload.size() == 3 && byteAt(payload, 0) == 1 && byteAt(payload, 1) == 2)
    return byteAt(payload, 2) ? byteAt(payload, 2) : -1;
  if (payload.size() >= 3 && byteAt(payload, 0) == 3 && byteAt(payload, 1) == 2)
    return byteAt(payload, 2) ? byteAt(payload, 2) : -1;
  return 0;
}
}  // namespace

// Sends the control block and all request records at once, then reads echo, control answer and as
// many data blocks as that answer announces. The record count travels in one byte, so at most 255
// records fit. The result becomes 0 only after the last block has arrived.
QxHostClient::Answer QxHostClient::XSingleRead(const std::vector<std::string>& records, uint16_t transaction)
{
  Answer a;
  // Without a transaction the control block is the short three-byte form; a transaction identifier
  // needs the full 21 bytes.
  std::string control{'\0', '\0', static_cast<char>(records.size())};
  if (transaction != 0)
    control = controlBlock(0, 0, static_cast<uint8_t>(records.size()), transaction, 0, 0, 0);
  std::string out = Header('X') + kSync + Block(control);
  for (const auto& r : records)
    out += Block(r);
  if (!Send(out) || !ReadEcho(false, &a.error))
    return a;
  auto first = ReceiveBlock(&a.error);
  if (!first)
    return a;
  a.control = *first;
  if (const int code = errorCode(*first)) {
    a.result = code;
    return a;
  }
  if (first->size() < 3 || byteAt(*first, 0) != 0 || byteAt(*first, 1) != 2) {
    a.error = "answer is no XSingle answer";
    return a;
  }
  const uint8_t count = byteAt(*first, 2);
  for (uint8_t i = 0; i < count; ++i) {
    auto rec = ReceiveBlock(&a.error);
    if (!rec)
      return a;
    // ReceiveBlock strips the length and complement, and they are put back here so that offsets
    // into a record count from its length head. ReadRegisters depends on this when it skips 14
    // bytes.
    const uint16_t n = static_cast<uint16_t>(rec->size());
    a.records.push_back(le16(n) + le16(static_cast<uint16_t>(~n)) + *rec);
  }
  a.result = 0;
  return a;
}

// Runs in two steps, each with its own echo. The first frame announces only the number of records;
// the records follow under a second header once the go-ahead has come. An error answer at either
// step ends the exchange with its code as the result.
QxHostClient::Answer QxHostClient::XSingleWrite(const std::vector<std::string>& records)
{
  Answer a;
  const std::string control{'\0', '\1', static_cast<char>(records.size())};
  if (!Send(Header('X') + kSync + Block(control)) || !ReadEcho(false, &a.error))
    return a;
  auto goAhead = ReceiveBlock(&a.error);
  if (!goAhead)
    return a;
  a.control = *goAhead;
  if (const int code = errorCode(*goAhead)) {
    a.result = code;
    return a;
  }
  // The explicit length is needed because the literal contains zero bytes, at which the plain
  // string constructor would stop.
  if (*goAhead != std::string("\x01\x00\x00", 3)) {
    a.error = "no go-ahead";
    return a;
  }
  std::string out = Header('X');
  for (const auto& r : records)
    out += Block(r);
  if (!Send(out) || !ReadEcho(false, &a.error))
    return a;
  auto done = ReceiveBlock(&a.error);
  if (!done)
    return a;
  a.control = *done;
  if (const int code = errorCode(*done)) {
    a.result = code;
    return a;
  }
  if (*done != std::string("\x01\x01\x00", 3)) {
    a.error = "no final answer";
    return a;
  }
  a.result = 0;
  return a;
}

namespace {
// Type 3 blocks are the client's replies to a window: operation 1 acknowledges it, operation 6
// asks for it again.
std::string recordBlock(uint8_t operation, uint8_t count, uint16_t transaction, uint8_t window)
{
  return QxHostClient::Block(controlBlock(3, operation, count, transaction, 0, 0, window));
}
}  // namespace

// Sends all records in one frame and expects a single 21-byte record answer of type 3, operation
// 1. Each record should come from DownloadRecord, which carries the piece number and the last
// flag.
QxHostClient::Answer QxHostClient::XPacketDownload(const std::vector<std::string>& records, uint8_t ordinal)
{
  Answer a;
  std::string out = Header('X') + kSync +
                    Block(controlBlock(2, 4, static_cast<uint8_t>(records.size()), 0, 0, 0, ordinal));
  for (const auto& r : records)
    out += Block(r);
  if (!Send(out) || !ReadEcho(false, &a.error))
    return a;
  auto answer = ReceiveBlock(&a.error);
  if (!answer)
    return a;
  a.control = *answer;
  if (const int code = errorCode(*answer)) {
    a.result = code;
    return a;
  }
  if (answer->size() != 21 || byteAt(*answer, 0) != 3 || byteAt(*answer, 1) != 1) {
    a.error = "no record answer of a done download";
    return a;
  }
  a.result = 0;
  return a;
}

// Collects an answer that arrives in numbered windows of numbered blocks. Each pass reads a
// window, applies the losses the options ask for, requests missing blocks once, appends the data
// in block order and acknowledges. The loop ends after the window flagged as last, and the total
// length is checked then.
QxHostClient::Answer QxHostClient::XPacketRead(const std::vector<std::string>& records, const PacketOptions& p)
{
  Answer a;
  std::string out = Header('X') + kSync +
                    Block(controlBlock(2, p.operation, static_cast<uint8_t>(records.size()), p.transaction,
                                       p.blockSize, p.windowSize, p.ordinal));
  for (const auto& r : records)
    out += Block(r);
  if (!Send(out))
    return a;

  // Reads one sending of window w into blocks; false (a set) on failure.
  auto readSending = [&](uint32_t w, bool retransmission, std::map<int, std::string>& blocks, uint32_t* count,
                         bool* last) -> bool {
    if (!ReadEcho(true, &a.error))
      return false;
    auto head = ReceiveBlock(&a.error);
    if (!head)
      return false;
    a.control = *head;
    if (const int code = errorCode(*head)) {
      a.result = code;
      return false;
    }
    // An echo whose CRC starts from 0 is acceptable only in front of an error answer. That case
    // has returned above, so here it is a failure.
    if (echoFromZero_) {
      a.error = "echoed header CRC wrong";
      return false;
    }
    if (head->size() != 21 || byteAt(*head, 0) != 2 || byteAt(*head, 1) != 2) {
      a.error = "no window header";
      return false;
    }
    // The window number is one byte on the wire, so window 256 is expected as 0.
    if (byteAt(*head, 9) != static_cast<uint8_t>(w)) {
      a.error = "window number " + std::to_string(byteAt(*head, 9)) + " where " + std::to_string(w) + " was due";
      return false;
    }
    // Bit 0 marks the last window and bit 1 a retransmission, which must be set exactly when one
    // was requested.
    const uint16_t flags = getLe16(*head, 11);
    if (((flags & 2) != 0) != retransmission) {
      a.error = "retransmission flag wrong";
      return false;
    }
    if (getLe16(*head, 3) != p.transaction) {
      a.error = "transaction identifier wrong";
      return false;
    }
    a.totalSize = getLe32(*head, 17);
    *last = (flags & 1) != 0;
    *count = byteAt(*head, 2);
    for (uint32_t i = 0; i < *count; ++i) {
      auto b = ReceiveBlock(&a.error);
      if (!b)
        return false;
      if (b->size() < 3 || byteAt(*b, 1) != 5) {
        a.error = "no answer data block";
        return false;
      }
      // Byte 2 is the block's index within the window and the data starts at 3. Keying by index
      // makes the order of arrival irrelevant.
      blocks[byteAt(*b, 2)] = b->substr(3);
    }
    return true;
  };

  for (uint32_t w = 0;; ++w) {
    std::map<int, std::string> blocks;
    uint32_t count = 0;
    bool last = false;
    if (!readSending(w, false, blocks, &count, &last))
      return a;
    a.windowBlocks.push_back(count);
    // Kept from the first sending, because a retransmission's own count covers just the blocks
    // sent again.
    const uint32_t expected = count;
    if (static_cast<int>(w) == p.dropWindow)
      blocks.erase(p.dropBlock);
    // Throws away the whole window and asks for all of it with count 0 and no list block. The
    // answer must carry the retransmission flag.
    if (static_cast<int>(w) == p.resendAllWindow) {
      ++a.retransmissions;
      blocks.clear();
      if (!Send(Header('X') + recordBlock(6, 0, p.transaction, static_cast<uint8_t>(w))))
        return a;
      uint32_t again = 0;
      if (!readSending(w, true, blocks, &again, &last))
        return a;
    }
    // One byte for each missing index. If four blocks were due and block 2 was dropped, the list
    // is the single byte 02 and the retransmission must bring exactly one block.
    std::string list;
    for (uint32_t k = 0; k < expected; ++k)
      if (!blocks.count(static_cast<int>(k)))
        list += static_cast<char>(k);
    if (!list.empty()) {
      ++a.retransmissions;
      if (!Send(Header('X') + recordBlock(6, 1, p.transaction, static_cast<uint8_t>(w)) + Block(list)))
        return a;
      uint32_t again = 0;
      if (!readSending(w, true, blocks, &again, &last))
        return a;
      if (again != list.size()) {
        a.error = "retransmission brought " + std::to_string(again) + " blocks";
        return a;
      }
    }
    for (uint32_t k = 0; k < expected; ++k) {
      if (!blocks.count(static_cast<int>(k))) {
        a.error = "block " + std::to_string(k) + " missing";
        return a;
      }
      a.bytes += blocks[static_cast<int>(k)];
    }
    ++a.windows;
    // Sent for the last window too, before the loop is left; the next window is read only after
    // this.
    if (!Send(Header('X') + recordBlock(1, 0, p.transaction, static_cast<uint8_t>(w))))
      return a;
    if (last)
      break;
  }
  if (a.bytes.size() != a.totalSize) {
    a.error = "answer of " + std::to_string(a.bytes.size()) + " bytes, " + std::to_string(a.totalSize) + " announced";
    return a;
  }
  a.result = 0;
  return a;
}

// ---- Records ----------------------------------------------------------------------------

std::string QxHostClient::RegisterRecord(uint8_t app, uint8_t array, uint16_t index, uint16_t count,
                                         const std::string& values)
{
  // Ten bytes of head come before the values; a read request leaves the values empty.
  std::string r;
  r += '\0';  // type
  r += '\2';  // kind: registers
  r += static_cast<char>(app);
  r += static_cast<char>(array);
  r += le16(index);
  r += le16(count);
  r += le16(0);
  return r + values;
}

std::string QxHostClient::PacketRecord(uint8_t method, uint8_t operation, uint8_t argument)
{
  return std::string{'\0', static_cast<char>(method), static_cast<char>(operation), static_cast<char>(argument)};
}

std::string QxHostClient::DownloadRecord(uint8_t method, uint8_t operation, uint16_t piece, bool last,
                                         const std::string& data)
{
  // The piece number sits at 4 and 5, low byte first, the last flag at 6 and the data from 7 on.
  std::string r{'\0', static_cast<char>(method), '\0', static_cast<char>(operation)};
  r += static_cast<char>(piece & 0xFF);
  r += static_cast<char>(piece >> 8);
  r += last ? '\1' : '\0';
  return r + data;
}

// Gives 65 bytes: the marker 0xFF and two scrambled fields of 32.
std::string QxHostClient::LoginRecord(const std::string& user, const std::string& password)
{
  return std::string(1, '\xFF') + scrambledField(user) + scrambledField(password);
}

std::string QxHostClient::FileRecord(uint16_t operation, const std::string& path, uint32_t start, uint32_t length,
                                     uint8_t type)
{
  // The path field starts at 6 and is padded or cut to 64 bytes, which puts start at 70 and length
  // at 74, 78 bytes in all.
  std::string r{static_cast<char>(type), 10, 0, 0};
  r += le16(operation);
  std::string p = path;
  p.resize(64, '\0');
  return r + p + le32(start) + le32(length);
}

std::string QxHostClient::FileWriteRecord(uint8_t subOperation, uint8_t flags, const std::string& path,
                                          uint8_t attributes, const std::string& data)
{
  // Here the path field has 63 bytes and the attributes byte follows at 70. Eight zero bytes come
  // next, so the data begins at 79.
  std::string r{0, 10, 0, static_cast<char>(subOperation), 0, 0, static_cast<char>(flags)};
  std::string p = path;
  p.resize(63, '\0');
  return r + p + static_cast<char>(attributes) + std::string(8, '\0') + data;
}

// ---- Conveniences ------------------------------------------------------------------------

std::optional<std::string> QxHostClient::ReadRegisters(uint8_t app, uint8_t array, uint16_t index, uint16_t count)
{
  const Answer a = XSingleRead({RegisterRecord(app, array, index, count)});
  if (a.result != 0)
    return std::nullopt;
  std::string values;
  for (const auto& r : a.records) {
    if (r.size() < 14)
      return std::nullopt;
    // 14 is the four-byte length head restored by XSingleRead plus ten bytes ahead of the values,
    // the size of the head RegisterRecord builds.
    values += r.substr(14);
  }
  return values;
}

int QxHostClient::WriteRegisters(uint8_t app, uint8_t array, uint16_t index, uint16_t count, const std::string& values)
{
  return XSingleWrite({RegisterRecord(app, array, index, count, values)}).result;
}

std::optional<std::string> QxHostClient::ReadIdentity()
{
  // The answer's first byte repeats the operation: 86 is the character V, and 87 in ReadTime is W.
  const Answer a = XPacketRead({PacketRecord(5, 86)});
  if (a.result != 0 || a.bytes.size() != 15 || a.bytes[0] != 'V')
    return std::nullopt;
  return a.bytes;
}

std::optional<uint32_t> QxHostClient::ReadTime()
{
  const Answer a = XPacketRead({PacketRecord(5, 87)});
  if (a.result != 0 || a.bytes.size() != 7 || a.bytes[0] != 'W')
    return std::nullopt;
  // The time is the four bytes after a three-byte head, hence the required size of 7.
  return getLe32(a.bytes, 3);
}

// ---- Alarm-log uploads -------------------------------------------------------------------

std::string QxHostClient::AlarmUploadRecord(const QxAlarmUploadQuery& q)
{
  // Payload offsets (the record's length head not counted).
  std::string r(57, '\0');
  r[1] = static_cast<char>(q.method);
  // Overwrites in place with a piece of equal length, so the record stays at 57 bytes and no later
  // offset moves.
  auto put = [&r](size_t at, const std::string& b) { r.replace(at, b.size(), b); };
  put(21, le16(256));
  put(23, le32(q.first));
  put(27, le32(q.last));
  put(48, le16(q.longRecords ? 1 : 0));
  r[50] = static_cast<char>(q.app);
  r[51] = static_cast<char>(q.appFilter);
  put(52, le16(0xFFFF));
  r[54] = 0;
  r[55] = static_cast<char>(0xFF);
  r[56] = q.longRecords ? 1 : 0;
  return r;
}

// Walks the bytes after the count byte as 62-byte headers, each followed by its records, until
// nothing is left. The count byte is stored but does not steer the loop. Any inconsistency rejects
// the whole upload, and error may be null here.
std::optional<QxAlarmUpload> QxHostClient::ParseAlarmUpload(const std::string& bytes, std::string* error)
{
  auto fail = [error](const std::string& why) -> std::optional<QxAlarmUpload> {
    if (error != nullptr)
      *error = why;
    return std::nullopt;
  };
  if (bytes.empty())
    return fail("no count byte");
  QxAlarmUpload u;
  u.apps = static_cast<uint8_t>(bytes[0]);
  size_t at = 1;
  while (at < bytes.size()) {
    // The readers below have no bounds check of their own, so the whole header must be present
    // first.
    if (at + 62 > bytes.size())
      return fail("a short header at " + std::to_string(at));
    if (getLe16(bytes, at) != 62)
      return fail("a header not of 62 bytes at " + std::to_string(at));
    QxAlarmUpload::App a;
    a.recordSize = static_cast<uint8_t>(bytes[at + 5]);
    if (a.recordSize != 123 && a.recordSize != 124)
      return fail("record size " + std::to_string(a.recordSize));
    // Long records have 124 bytes and short ones 123, and the header states the kind a second time
    // at offset 7; both must agree.
    if ((bytes[at + 7] != 0) != (a.recordSize == 124))
      return fail("the long-record byte disagrees with the record size");
    a.count = getLe16(bytes, at + 8);
    a.first = getLe32(bytes, at + 10);
    a.last = getLe32(bytes, at + 14);
    a.appNo = static_cast<uint8_t>(bytes[at + 18]);
    a.appName = bytes.substr(at + 19, 31);
    // Cuts the name at its first zero byte, or keeps all 31 if there is none. The station keeps
    // its ten bytes, zeros included.
    a.appName.resize(strnlen(a.appName.c_str(), a.appName.size()));
    a.station = bytes.substr(at + 51, 10);
    at += 62;
    for (uint16_t k = 0; k < a.count; ++k) {
      if (at + a.recordSize > bytes.size())
        return fail("record " + std::to_string(k) + " is short");
      a.records.push_back(bytes.substr(at, a.recordSize));
      // The sequence number starts six bytes before the end of either kind of record: 124 - 118
      // and 123 - 117.
      a.sequences.push_back(getLe32(bytes, at + (a.recordSize == 124 ? 118 : 117)));
      at += a.recordSize;
    }
    u.answers.push_back(a);
  }
  return u;
}

}  // namespace qx::test
