// Multi-point calibration of n input channels: per channel a zero shift and
// a five-point, four-segment piecewise-linear curve (MpCalRecord), the
// commands that build it point by point, one calibration file per channel
// and the calibration events the meter runs log.
//
// Commands, Apply and the getters are not locked here: the owner calls them
// under its own lock. The object's mutex guards the save flags, the save
// snapshots and the file write, so a configuration write on another thread
// can save while commands go on.
//
// A commit never stores a curve it cannot complete: points that do not make
// four proper segments (equal raw or reference points, values that are not
// finite) leave the stored record as it was and the command is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qxCommon/CalRecord.h"
#include "qxCommon/RegisterTypes.h"

// State word bits.
constexpr uint16_t kCalPointBits = 0x1F;  // points 1-5 entered (under calibration)
constexpr uint16_t kCalZeroShift = 32;
constexpr uint16_t kCalMultiPoint = 64;
constexpr uint16_t kCalDefault = 128;
constexpr uint16_t kCalZeroShiftEvent = 256;

constexpr uint32_t kCalFileSize = 83;      // header {type, 5, 0} + record
constexpr uint8_t kCalFileFormat = 5;
constexpr uint32_t kCalLockMs = 1000;
constexpr int kCalMaxEvents = 2;
// Counts of an analog-input reading to scaled units; files of format 4
// and older hold analog-input curves in counts.
constexpr float kAiCountScale = 0.0002886511f;

// One queued calibration event (the two records are copies).
struct MpCalEvent {
    MpCalRecord before;
    MpCalRecord after;
    Register reg = kNullRegister;
};

class C_Multi_MP_Cal_Base {
public:
    explicit C_Multi_MP_Cal_Base(int channels);
    virtual ~C_Multi_MP_Cal_Base();
    C_Multi_MP_Cal_Base(const C_Multi_MP_Cal_Base&) = delete;
    C_Multi_MP_Cal_Base& operator=(const C_Multi_MP_Cal_Base&) = delete;

    // ---- Virtual operations ----
    virtual bool ReadDefaultCal(int n) = 0;
    virtual bool SetDefaultCal(int n) = 0;
    // 1 when written.
    virtual int WriteCalFile(const char* name, int n) = 0;
    virtual bool ReadCalFile(const char* name, int n) = 0;

    // ---- Owner and files ----
    // Bytes {type, version, spare, app number}, type in the low byte.
    void SetAppId(uint32_t word) { m_appId = word; }
    uint32_t AppId() const { return m_appId; }
    uint8_t AppType() const { return static_cast<uint8_t>(m_appId & 0xFF); }
    int ChannelCount() const { return m_count; }
    int FileFormat() const { return m_fileFormat; }
    void SetCalFileName(const char* name, int n);
    void SetDefaultCalFileName(const char* name, int n);
    // Copies the name (NUL included); its length + 1, 0 for a bad channel.
    int GetCalFileName(int n, char* out, uint32_t size) const;
    int GetDefaultCalFileName(int n, char* out, uint32_t size) const;
    const std::string& CalFileName(int n) const;

    bool Lock();
    void Unlock();
    bool IsSavePending(int n);
    // Set: a snapshot of the stored record is what the next save writes.
    void SetSavePending(int n, bool flag);
    int SaveCal(int n);
    // From the file, else the default with state 128; whether the file was read.
    bool ReadCal(int n);
    // ReadCal, then the read state normalised; a default-state record is
    // replaced by ReadDefaultCal.
    bool LoadCal(int n);

    // ---- Values ----
    uint16_t GetCalState(int n) const;
    uint16_t GetStoredCalState(int n) const;
    void SetCalState(uint16_t state, int n);
    // Items 0-5 reference points (0 and 1 both point 1), 6 the zero shift;
    // 4, or 0 (out 0) for another item or channel.
    int GetCalValue(int item, float* out, int n) const;
    float GetZeroShift(int n) const;
    float GetSegmentSlope(int k, int n) const;
    float GetSegmentOffset(int k, int n) const;
    float GetRawPoint(int k, int n) const;
    // The stored record of a channel (a copy; defaults for a bad channel).
    MpCalRecord GetRecord(int n) const;
    // Stores the record with its segments computed from its points; false
    // (nothing stored) when they do not make a curve.
    bool SetRecord(int n, const MpCalRecord& rec);
    // zero shift + (x - offset) x slope of x's segment.
    float Apply(int n, float x) const;
    // The owner's rule: Apply with bit 64, x + zero shift with bit 32 only,
    // else x.
    float Calibrated(int n, float x) const;

    // ---- Commands ----
    // 4 when taken, 0 when refused.
    int ApplyCalCommand(int cmd, Register reg, int n, float value, float raw);
    // 1 when done.
    int SetCalMode(Register reg, uint16_t mode, int n);
    bool IsCalibrating() const;
    int WorkingChannel() const { return m_working; }

    // ---- Events (owner posts them) ----
    int PendingEventCount() const { return m_eventCount; }
    // Takes the last pending event; false when none.
    bool TakeEvent(MpCalEvent* out);

    // Segments from the five points; false when two neighbouring raw or
    // reference points are equal or a result is not finite (rec unchanged).
    static bool CalcSegments(MpCalRecord& rec);
    // Completes the entered points (state AND 31) into a curve; false when
    // they cannot be (rec unchanged).
    static bool CompletePoints(MpCalRecord& rec);

protected:
    bool ValidChannel(int n) const { return n >= 0 && n < m_count; }
    MpCalRecord& Stored(int n) { return m_records[static_cast<size_t>(n)]; }
    // Reads one calibration file into the channel's record (no defaults);
    // the form by size, as the file layer gives it.
    bool ReadCalFileInto(const char* name, int n, MpCalRecord* out, int* format);
    void PrintRefusal(const char* text);
    // Under the mutex: the save snapshot (the stored record when none), and
    // a snapshot put back as a pending save.
    MpCalRecord SnapshotOf(int n);
    void RestoreSnapshot(int n, const MpCalRecord& rec);

private:
    bool Commit(Register reg, int n);
    bool QueueEvent(const MpCalRecord& before, const MpCalRecord& after, Register reg);
    void DropWorking() { m_working = -1; }
    const MpCalRecord& Current(int n) const;

    uint32_t m_appId = 0;
    int m_count;
    int m_working = -1;
    int m_fileFormat = 1;
    int m_eventCount = 0;
    MpCalEvent m_events[kCalMaxEvents];
    std::vector<MpCalRecord> m_records;
    MpCalRecord m_workCopy;
    std::vector<std::unique_ptr<MpCalRecord>> m_snapshots;
    std::vector<std::string> m_names;
    std::vector<std::string> m_defaultNames;
    std::vector<uint8_t> m_savePending;
    std::recursive_timed_mutex m_mutex;

protected:
    // Set by ReadCalFile: the format of the last file read.
    void SetFileFormat(int f) { m_fileFormat = f; }
};

// File-based calibration with the identity default.
class C_Multi_MP_Cal_Cfg : public C_Multi_MP_Cal_Base {
public:
    explicit C_Multi_MP_Cal_Cfg(int channels);
    bool ReadDefaultCal(int n) override;
    bool SetDefaultCal(int n) override;
    int WriteCalFile(const char* name, int n) override;
    bool ReadCalFile(const char* name, int n) override;
};

// Analog inputs: files of format 4 and older hold curves in counts.
class C_Multi_MP_Cal_QXAI : public C_Multi_MP_Cal_Cfg {
public:
    explicit C_Multi_MP_Cal_QXAI(int channels) : C_Multi_MP_Cal_Cfg(channels) {}
    bool ReadCalFile(const char* name, int n) override;
};

// Thermocouples: the default curve is deg C to deg F; no default file.
class C_Multi_MP_Cal_TC : public C_Multi_MP_Cal_Cfg {
public:
    explicit C_Multi_MP_Cal_TC(int channels);
    bool ReadDefaultCal(int n) override { return SetDefaultCal(n); }
    bool SetDefaultCal(int n) override;
    static MpCalRecord DefaultRecord();
};
