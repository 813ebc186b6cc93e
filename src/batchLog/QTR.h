// A ring of fixed-size records in a pre-allocated data file.
//
// Files, in the directory given to the constructor:
//   "<name>.cfg"  FileHeader3 {type byte, 1}, u32 60, QtrConfig (67 bytes)
//   "<name>.dat"  capacity x record size bytes, allocated at creation; the
//                 record with sequence s in slot s mod capacity
// Every record begins with QtrRecordHead: a CRC-32 (zlib, initial 0) over
// bytes 4 to the end of the record, the record time (0 marks an empty slot)
// and the sequence number. Sequences run 0..L and on to 0, with L + 1 =
// capacity x floor(0xFFFFFFFF / capacity), so that the slots go on without
// a jump at the wrap.
//
// Records are queued by PutRecord and written by Flush. Flush writes the
// records before the configuration that counts them, and a read checks the
// slot's sequence and CRC, so that after a crash a stale slot never passes
// for a new record. The configuration of the .cfg is checked when read; one
// that does not describe the .dat beside it starts the ring anew.
//
// Threads: the owner serialises PutRecord, Resize, Reset, SetContractHour,
// Flush and the reads under its own lock; the configuration fields have a
// lock of their own so that accessors may be called from anywhere.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "osal/osal_file.h"
#include "qxFile/FileQue.h"

struct QtrLocateRequest;
class SpoolBuffer;

#pragma pack(push, 1)
struct QtrConfig {
    uint32_t reserved;
    uint32_t recordSize;
    uint32_t capacity;
    uint32_t head;          // sequence of the next appended record
    uint32_t seqLimit;      // L
    uint32_t count;         // valid records, up to the capacity
    uint32_t contractTime;  // seconds after midnight at which the owner's day begins
    char name[32];
};
struct QtrRecordHead {
    uint32_t crc;
    uint32_t time;
    uint32_t sequence;
};
#pragma pack(pop)
static_assert(sizeof(QtrConfig) == 60);
static_assert(sizeof(QtrRecordHead) == 12);

constexpr uint16_t kQtrVersion = 1;
constexpr uint32_t kQtrCfgFileSize = 3 + 4 + sizeof(QtrConfig);
// 0xFFFFFFFF in a request's first and last: the oldest and the newest record.
constexpr uint32_t kQtrEnd = 0xFFFFFFFFu;
// Bytes a spooled read moves at a time: the connection's transfer buffer.
constexpr uint32_t kQtrTransferBytes = 32732;
// Largest ring the .cfg may describe.
constexpr uint32_t kQtrMaxCapacity = 1000000;
constexpr uint32_t kQtrMaxRecordSize = 65535;

// L for a capacity (0xFFFFFFFF for capacity 0).
uint32_t QtrSeqLimit(uint32_t capacity);
// The CRC-32 of a record (bytes 4 on).
uint32_t QtrRecordCrc(const uint8_t* record, uint32_t size);

class QTR {
public:
    QTR(uint8_t type, const char* dir, const char* name, uint32_t capacity, uint32_t recordSize);
    virtual ~QTR();
    QTR(const QTR&) = delete;
    QTR& operator=(const QTR&) = delete;

    bool ReadCfg();
    bool WriteCfg();
    bool CreateDataFile();
    // append: a new record with sequence head; else the newest is replaced.
    // False when the queue refuses it (nothing changes then).
    bool PutRecord(uint8_t* record, bool append);
    void FlushQueue();
    // The queued records, then the configuration.
    void Flush();
    bool HasPending();
    void WaitIdle();
    // Drops what is queued and deletes both files.
    void DeleteFiles();
    bool FilesExist();
    void Reset();
    // 1 when the ring had to restart empty, else 0.
    uint32_t Resize(uint32_t capacity);
    bool SetContractHour(uint32_t seconds);

    uint32_t GetCapacity();
    uint32_t GetRecordSize();
    uint32_t GetHead();
    uint32_t GetSeqLimit();
    uint32_t GetCount();
    uint32_t GetContractTime();
    void GetDataPath(char* dst, uint32_t size);
    const std::string& DataPath() const { return m_datPath; }
    const std::string& CfgPath() const { return m_cfgPath; }
    QtrConfig Config();

    uint32_t GetNewest();
    uint32_t GetAge(uint32_t seq);
    uint32_t GetFirstSeq();
    uint32_t ClampSeq(uint32_t seq);
    uint32_t GetOldestSeq(OSAL_FILE file);

    // Kind 7: *first the first record since the contract time *days days
    // back; *days 0xFFFFFFFF afterwards (the newest).
    void FindByTime(uint32_t* first, uint32_t* days);
    // Kind 20: first and last of the records with times in [from, to];
    // *first 0xFFFFFFFF when none.
    void FindSeqRange(uint32_t from, uint32_t to, uint32_t* first, uint32_t* last);
    // The rules of a range against the valid records [oldest, newest]; on
    // entry *count non-zero allows a range across the wrap, on return the
    // records in the range (never more than the ring holds).
    void NormalizeRange(uint32_t* first, uint32_t* last, uint32_t* count, uint32_t oldest);
    void CheckRange(uint32_t* first, uint32_t* last, uint32_t* count);
    // Answers the request in place; its size (17).
    uint32_t LocateRecords(QtrLocateRequest* request);

    // 0 for a sequence the ring does not hold, or whose slot does not carry
    // that sequence with a right CRC.
    uint32_t ReadRecord(uint32_t seq, uint8_t* buffer, uint32_t length);
    uint32_t ReadRecordByAge(uint32_t age, uint8_t* buffer, uint32_t length);
    // Up to count records from first on (at most the ring's count), in
    // whole records of at most 32732 bytes a read, after the prefix word
    // when it is not 0; the records appended.
    uint32_t ReadToSpool(SpoolBuffer& spool, uint32_t first, uint16_t count, uint32_t prefix);

    CFileQue& Queue() { return m_queue; }

private:
    bool ValidConfig(const QtrConfig& c, int64_t datSize) const;
    uint64_t Modulus() const { return uint64_t{m_cfg.seqLimit} + 1; }
    uint32_t NewestLocked() const;
    int64_t SlotOffset(uint32_t seq) const;

    CFileQue m_queue;
    QtrConfig m_cfg{};
    std::string m_cfgPath;
    std::string m_datPath;
    uint8_t m_changed = 0;
    uint8_t m_type = 0;
    uint32_t m_recordSize = 0;
    // Configuration changes since the last written one.
    uint64_t m_changes = 0;
    std::recursive_mutex m_cfgLock;
};
