// A host of the device's own protocol, built from docs/host-protocol.md
// alone: its own frames, CRC and session handling, nothing of the
// device's classes. Tests use it to read and write registers over TCP and
// over a pseudo-terminal, the way a real host would.
//
// Bytes travel over a descriptor: a connected TCP socket or the master end
// of a pty (the device opens the slave as its serial line).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qx::test {

// Who the host is.
struct QxHostOptions {
  // 10 bytes; the any-station identifier by default.
  std::string station = std::string(10, '*');
  // The 4-character security code the CRC starts from; empty: the
  // any-station start value (a read-level request).
  std::string code;
  int timeoutMs = 3000;
};

// How a windowed read goes.
struct QxPacketOptions {
  uint8_t operation = 0;  // 0 read, 3 record read
  uint16_t blockSize = 32768;
  uint16_t windowSize = 65535;
  uint16_t transaction = 0;
  uint8_t ordinal = 0;
  // Pretend this block of this window got lost on its first sending:
  // the client asks for it again by a retransmission list.
  int dropWindow = -1;
  int dropBlock = -1;
  // Ask for the whole window again (retransmission without a list)
  // once, after the first sending of this window.
  int resendAllWindow = -1;
};

// An alarm-log upload (XPacket methods 32 by sequence, 33 by days, 34 by
// time) as docs/alarm-system.md gives it.
struct QxAlarmUploadQuery {
  uint8_t method = 32;
  uint32_t first = 0xFFFFFFFF;
  uint32_t last = 0xFFFFFFFF;
  uint8_t app = 255;         // which alarm app (255 all)
  bool longRecords = false;  // 124-byte records
  uint8_t appFilter = 255;
};
struct QxAlarmUpload {
  struct App {
    uint8_t recordSize = 0;
    uint16_t count = 0;
    uint32_t first = 0, last = 0;
    uint8_t appNo = 0;
    std::string appName, station;
    std::vector<uint32_t> sequences;  // of the records, in the order sent
    std::vector<std::string> records;
  };
  uint8_t apps = 0;  // the count byte
  std::vector<App> answers;
};

class QxHostClient {
 public:
  using Options = QxHostOptions;

  // What the device answered to a session request.
  struct Answer {
    // 0 a good answer; > 0 the result code of an error answer; -1 no answer,
    // a broken frame or a block that failed its checks.
    int result = -1;
    std::string error;                 // why result is -1
    std::string control;               // payload of the first answer block
    std::vector<std::string> records;  // XSingle: answer records, heads included
    std::string bytes;                 // XPacket: the answer bytes
    uint32_t totalSize = 0;            // XPacket: total size the headers announced
    uint32_t windows = 0;              // XPacket: windows taken
    uint32_t retransmissions = 0;      // XPacket: retransmission requests made
    std::vector<uint32_t> windowBlocks;  // XPacket: blocks of each window (first sending)
  };

  using PacketOptions = QxPacketOptions;

  QxHostClient(int fd, bool ownsFd, Options options = Options());
  ~QxHostClient();
  QxHostClient(const QxHostClient&) = delete;
  QxHostClient& operator=(const QxHostClient&) = delete;

  // A client over a new TCP connection to 127.0.0.1:port (null on failure).
  static std::unique_ptr<QxHostClient> ConnectTcp(uint16_t port, Options options = Options());

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  Options& options() { return options_; }

  // ---- Frames ----
  static uint16_t Crc16(uint16_t start, const std::string& bytes);
  // CRC start value of the options (code, or the any-station value).
  uint16_t CrcStart() const;
  // A request header (for 'T' with its data) with the CRC of the options.
  std::string Header(char command, uint8_t argument = 0, const std::string& tData = std::string()) const;
  // {N, ~N, payload, CRC}.
  static std::string Block(const std::string& payload);
  static const std::string& Sync();

  // ---- Link commands: the reply code, -1 for none or a bad frame ----
  int Poll();
  int Announce(uint8_t argument);
  int SendData(const std::string& data);

  // ---- Session requests ----
  Answer XSingleRead(const std::vector<std::string>& records, uint16_t transaction = 0);
  Answer XSingleWrite(const std::vector<std::string>& records);
  Answer XPacketRead(const std::vector<std::string>& records, const PacketOptions& packet = PacketOptions());
  // An XPacket download (control operation 4): the records in the request,
  // answered by a record answer; result 0 when it reports done. ordinal
  // picks the n-th meter run (from 0) for a meter run's download.
  Answer XPacketDownload(const std::vector<std::string>& records, uint8_t ordinal = 0);

  // ---- Records ----
  static std::string RegisterRecord(uint8_t app, uint8_t array, uint16_t index, uint16_t count,
                                    const std::string& values = std::string());
  static std::string PacketRecord(uint8_t method, uint8_t operation, uint8_t argument = 0);
  // One piece of a download: {type 0, method, 0, operation, piece, last, data}.
  static std::string DownloadRecord(uint8_t method, uint8_t operation, uint16_t piece, bool last,
                                    const std::string& data);
  // The log-in record with both fields scrambled.
  static std::string LoginRecord(const std::string& user, const std::string& password);
  // A file request (XPacket method 10, docs/file-transfer.md): the file
  // operation, the host path (64 bytes), start and length of a read.
  static std::string FileRecord(uint16_t operation, const std::string& path, uint32_t start = 0, uint32_t length = 0,
                                uint8_t type = 0);
  // A file-write record of a download (kind 10): sub-operation (12 plain, 32
  // compressed, 1 through the owning app), flags (bit 0 first piece, bit 2
  // last), the host path (63 bytes), its attribute byte, 8 zero bytes, the
  // data.
  static std::string FileWriteRecord(uint8_t subOperation, uint8_t flags, const std::string& path,
                                     uint8_t attributes, const std::string& data);

  // ---- Conveniences ----
  // The value bytes of count registers (answer records joined), or nothing.
  std::optional<std::string> ReadRegisters(uint8_t app, uint8_t array, uint16_t index, uint16_t count);
  // 0 on success, else the result code (-1 no answer).
  int WriteRegisters(uint8_t app, uint8_t array, uint16_t index, uint16_t count, const std::string& values);
  std::optional<std::string> ReadIdentity();  // the 15-byte 'V' record
  std::optional<uint32_t> ReadTime();         // seconds of the 'W' record
  // The record of an alarm-log upload, and its answer taken apart (nothing
  // when the bytes do not hold whole headers and records; error says why).
  static std::string AlarmUploadRecord(const QxAlarmUploadQuery& q);
  static std::optional<QxAlarmUpload> ParseAlarmUpload(const std::string& bytes, std::string* error = nullptr);

  // ---- Raw bytes ----
  bool Send(const std::string& bytes);
  // Up to n bytes within timeoutMs (fewer on time-out).
  std::string Receive(size_t n, int timeoutMs);
  // Skips to the start byte and reads a frame of size bytes (start byte
  // included); "" on time-out.
  std::string ReceiveFrame(size_t size);
  // Reads and checks one block; its payload, or nothing (error set).
  std::optional<std::string> ReceiveBlock(std::string* error);

 private:
  bool ReadEcho(bool levelCode, std::string* error);

  int fd_ = -1;
  bool owns_ = false;
  bool echoFromZero_ = false;  // the last echo's CRC started from 0 (error answers)
  Options options_;
};

}  // namespace qx::test
