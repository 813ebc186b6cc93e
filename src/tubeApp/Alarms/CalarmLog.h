// The meter run's alarm log: "AlarmLog.cfg" (its capacity) and the circular
// record file "AlarmLog.alm" (66-byte header, 98-byte records in slot
// sequence mod capacity).
//
// Writers queue records on their own thread; the file-queue thread is the
// only one that writes the record file. The lock guards the counters and
// flags and is never held across a file access.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "qxFile/FileQue.h"
#include "tubeApp/tubeApp/TubeCompanions.h"

struct QtrLocateRequest;

constexpr uint32_t kAlarmLogHeaderSize = 66;
constexpr uint32_t kAlarmRecordSize = 98;
constexpr uint32_t kAlarmLogConfigSize = 9;
constexpr uint16_t kAlarmLogMaxCapacity = 1000;
constexpr int kAlarmLogQueueLimit = 5000;
constexpr uint32_t kAlarmReadChunk = 32732;

// Record field offsets (little-endian).
constexpr uint32_t kAlarmRecCheck = 0;
constexpr uint32_t kAlarmRecState = 1;
constexpr uint32_t kAlarmRecSequence = 2;
constexpr uint32_t kAlarmRecValueType = 4;
constexpr uint32_t kAlarmRecNumber = 6;
constexpr uint32_t kAlarmRecTime = 8;
constexpr uint32_t kAlarmRecOld = 16;
constexpr uint32_t kAlarmRecNew = 24;
constexpr uint32_t kAlarmRecText = 32;
constexpr uint32_t kAlarmRecTextSize = 65;
static_assert(kAlarmRecText + kAlarmRecTextSize + 1 == kAlarmRecordSize);

// Value encodings of oldValue / newValue.
enum AlarmValueType : int16_t {
    kAlarmValBool = 0,
    kAlarmValSChar = 1,
    kAlarmValUChar = 2,
    kAlarmValSInt = 3,
    kAlarmValUInt = 4,
    kAlarmValSLong = 5,
    kAlarmValULong = 6,
    kAlarmValFloat = 7,
    kAlarmValString = 8,
    kAlarmValRegister = 10,
    kAlarmValAiStruct = 16,
    kAlarmValSInt64 = 17,
    kAlarmValUInt64 = 18,
    kAlarmValDouble = 19,
    kAlarmValBit16 = 20,
    kAlarmValBit32 = 21,
    kAlarmValBit64 = 22,
    kAlarmValTime = 252,
    kAlarmValLongTime = 253,
    kAlarmValInvalid = -1,
};

// The sample date of the self-test's date records.
constexpr uint32_t kAlarmTestDate = 1577836800u;

// (65535 div c) x c - 1 modulo 65536; 0 for capacity 0.
uint16_t AlarmMaxSequence(uint16_t capacity);
// True when the 98 bytes carry a matching check byte.
bool AlarmRecordCheckValid(const uint8_t* record);

// What the log mirrors of its meter run.
struct AlarmLogOwner {
    uint8_t type = 0;
    uint8_t appNo = 0;
    std::string cfgPath;  // the app directory's "AlarmLog.cfg"
    std::string almPath;  // the app directory's "AlarmLog.alm"
    // The station identifier and the run's name for the header ("" when
    // they cannot be read).
    std::function<std::string()> stationId;
    std::function<std::string()> name;
    // Local seconds (GetLocalSeconds when empty).
    std::function<uint32_t()> clock;
};

class CalarmLog : public TubeAlarmLog {
public:
    explicit CalarmLog(AlarmLogOwner owner);
    ~CalarmLog() override;
    CalarmLog(const CalarmLog&) = delete;
    CalarmLog& operator=(const CalarmLog&) = delete;

    // TubeAlarmLog
    uint16_t Capacity() override;
    void SetCapacityField(uint16_t capacity) override;
    bool Resize(uint16_t capacity) override;
    bool WriteQueued() override;
    uint16_t NewestSequence() override;
    uint16_t RecordCount() override;
    int ReadRecord(uint16_t sequence, void* out, uint32_t capacity) override;
    void WriteTestRecords() override;
    int ServeLogRequest(QtrLocateRequest& request) override;

    // Builds and queues one record (text at most 64 characters).
    void QueueAlarm(const char* text, const uint8_t oldValue[8], const uint8_t newValue[8], int16_t valueType,
                    uint8_t state, uint16_t alarmNumber);
    // Numbers, stamps and queues a record (byte 0 is replaced).
    void QueueRecord(const uint8_t* record);
    // The capacity in force after the resize (clamped to 1000).
    uint16_t ResizeFile(uint16_t n);
    uint16_t SetCapacity(uint16_t n) { return ResizeFile(n); }
    uint16_t GetMaxSequence();
    int QueuedCount() { return m_queue.GetCount(); }

    // Range helpers (exposed for tests): sequences of the window into
    // first / last and count; 0 when the window is empty.
    static int ClipRequest(QtrLocateRequest& request, uint16_t oldest, uint16_t newest, uint16_t capacity,
                           uint16_t maxSequence);
    void NormalizeRange(QtrLocateRequest& request);
    void LocateByTime(QtrLocateRequest& request, uint8_t hour);
    void LocateTimeRange(QtrLocateRequest& request, uint32_t from, uint32_t to);

private:
    uint32_t Now() const;
    bool LoadConfig();
    bool WriteConfig();
    bool ReadFileHeader();
    bool WriteFileHeader();
    void RebuildFromSlots();
    void ResetFile(uint16_t capacity);
    void FlushQueue();
    // Slot of seq into out; the bytes read (0 when the file is missing).
    uint32_t ReadSlot(uint16_t seq, uint8_t* out);

    AlarmLogOwner m_owner;
    std::mutex m_lock;
    std::mutex m_writeLock;  // one drain at a time (file thread, readers)
    bool m_configChanged = false;
    bool m_headerChanged = false;
    uint16_t m_newest = 0;
    uint16_t m_count = 0;
    uint16_t m_capacity = 0;
    CFileQue m_queue;
};
