/*
 * Keeps one calibration record per channel and applies it to readings. Point commands fill a
 * single working copy; a commit completes the points, computes the segments, replaces the stored
 * record, queues an event and asks for a save. That request freezes a snapshot under the mutex,
 * and WriteCalFile writes the snapshot, so later changes to the stored record stay out of the
 * file. In the other direction a file accepted by its size and header fills the stored record, and
 * a channel without a readable file gets its default.
 */
#include "iosApp/calibration/MultiPointCal.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

namespace {

const std::string kNoName;

MpCalRecord ZeroRecord()
{
    MpCalRecord r;
    r.state = 0;
    r.zeroShift = 0.0f;
    for (auto& seg : r.segments)
        seg = {0.0f, 0.0f};
    for (int k = 0; k < 5; ++k)
        r.refPoints[k] = r.rawPoints[k] = 0.0f;
    return r;
}

bool Finite(const MpCalRecord& r)
{
    for (const auto& s : r.segments)
        if (!std::isfinite(s.offset) || !std::isfinite(s.slope))
            return false;
    for (int k = 0; k < 5; ++k)
        if (!std::isfinite(r.refPoints[k]) || !std::isfinite(r.rawPoints[k]))
            return false;
    return std::isfinite(r.zeroShift);
}

void CopyName(const std::string& name, char* out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return;
    const size_t n = std::min<size_t>(name.size(), size - 1);
    std::memcpy(out, name.data(), n);
    out[n] = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// C_Multi_MP_Cal_Base

C_Multi_MP_Cal_Base::C_Multi_MP_Cal_Base(int channels)
    : m_count(channels > 0 ? channels : 0),
      m_records(static_cast<size_t>(m_count)),
      m_snapshots(static_cast<size_t>(m_count)),
      m_names(static_cast<size_t>(m_count)),
      m_defaultNames(static_cast<size_t>(m_count)),
      m_savePending(static_cast<size_t>(m_count), 0)
{
    for (auto& r : m_records)
        r = ZeroRecord();
}

C_Multi_MP_Cal_Base::~C_Multi_MP_Cal_Base() = default;

void C_Multi_MP_Cal_Base::SetCalFileName(const char* name, int n)
{
    if (ValidChannel(n))
        m_names[static_cast<size_t>(n)] = name ? name : "";
}

void C_Multi_MP_Cal_Base::SetDefaultCalFileName(const char* name, int n)
{
    if (ValidChannel(n))
        m_defaultNames[static_cast<size_t>(n)] = name ? name : "";
}

const std::string& C_Multi_MP_Cal_Base::CalFileName(int n) const
{
    return ValidChannel(n) ? m_names[static_cast<size_t>(n)] : kNoName;
}

int C_Multi_MP_Cal_Base::GetCalFileName(int n, char* out, uint32_t size) const
{
    if (!ValidChannel(n))
        return 0;
    CopyName(m_names[static_cast<size_t>(n)], out, size);
    return static_cast<int>(m_names[static_cast<size_t>(n)].size()) + 1;
}

int C_Multi_MP_Cal_Base::GetDefaultCalFileName(int n, char* out, uint32_t size) const
{
    if (!ValidChannel(n))
        return 0;
    CopyName(m_defaultNames[static_cast<size_t>(n)], out, size);
    return static_cast<int>(m_defaultNames[static_cast<size_t>(n)].size()) + 1;
}

// The mutex is recursive because WriteCalFile holds it while it calls IsSavePending and
// SetSavePending, which lock again. Each true result needs its own Unlock on the same thread.
bool C_Multi_MP_Cal_Base::Lock() { return m_mutex.try_lock_for(std::chrono::milliseconds(kCalLockMs)); }

void C_Multi_MP_Cal_Base::Unlock() { m_mutex.unlock(); }

bool C_Multi_MP_Cal_Base::IsSavePending(int n)
{
    if (!ValidChannel(n))
        return false;
    if (!Lock())
        return m_savePending[static_cast<size_t>(n)] != 0;
    const bool p = m_savePending[static_cast<size_t>(n)] != 0;
    Unlock();
    return p;
}

// The snapshot is copied from the stored record at this moment, so whatever must reach the file
// has to be stored before the call. A repeated request replaces the older snapshot.
void C_Multi_MP_Cal_Base::SetSavePending(int n, bool flag)
{
    if (!ValidChannel(n) || !Lock())
        return;
    const size_t i = static_cast<size_t>(n);
    m_savePending[i] = flag ? 1 : 0;
    if (flag)
        m_snapshots[i] = std::make_unique<MpCalRecord>(m_records[i]);
    else
        m_snapshots[i].reset();
    Unlock();
}

MpCalRecord C_Multi_MP_Cal_Base::SnapshotOf(int n)
{
    const size_t i = static_cast<size_t>(n);
    return m_snapshots[i] ? *m_snapshots[i] : m_records[i];
}

void C_Multi_MP_Cal_Base::RestoreSnapshot(int n, const MpCalRecord& rec)
{
    const size_t i = static_cast<size_t>(n);
    m_snapshots[i] = std::make_unique<MpCalRecord>(rec);
    m_savePending[i] = 1;
}

int C_Multi_MP_Cal_Base::SaveCal(int n)
{
    if (!ValidChannel(n) || m_names[static_cast<size_t>(n)].empty())
        return 0;
    const std::string name = m_names[static_cast<size_t>(n)];
    return WriteCalFile(name.c_str(), n);
}

bool C_Multi_MP_Cal_Base::ReadCal(int n)
{
    if (!ValidChannel(n))
        return false;
    const std::string name = m_names[static_cast<size_t>(n)];
    if (!name.empty() && ReadCalFile(name.c_str(), n))
        return true;
    ReadDefaultCal(n);
    Stored(n).state = kCalDefault;
    return false;
}

bool C_Multi_MP_Cal_Base::LoadCal(int n)
{
    if (!ValidChannel(n))
        return false;
    const bool read = ReadCal(n);
    MpCalRecord& r = Stored(n);
    if (read) {
        // Only bits 32, 64 and 128 are kept. A curve with a zero shift (96) counts as a curve, and
        // a default flag beside one of them wins, so the 192 that SetCalMode can save comes back
        // as 128.
        uint16_t s = r.state & 224;
        if (s == 96)
            s = kCalMultiPoint;
        else if (s == 160 || s == 192)
            s = kCalDefault;
        r.state = s;
        if (s == kCalMultiPoint) {
            bool identity = true;
            for (const auto& seg : r.segments)
                identity = identity && seg.slope == 1.0f && seg.offset == 0.0f;
            if (identity)
                r.state = r.zeroShift != 0.0f ? kCalZeroShift : kCalDefault;
        }
    }
    if (r.state == kCalDefault)
        ReadDefaultCal(n);
    return read;
}

// While a channel is being calibrated, its state and points come from the working copy, so a tool
// sees what it entered before the commit.
const MpCalRecord& C_Multi_MP_Cal_Base::Current(int n) const
{
    return n == m_working ? m_workCopy : m_records[static_cast<size_t>(n)];
}

uint16_t C_Multi_MP_Cal_Base::GetCalState(int n) const { return ValidChannel(n) ? Current(n).state : 0; }

uint16_t C_Multi_MP_Cal_Base::GetStoredCalState(int n) const
{
    return ValidChannel(n) ? m_records[static_cast<size_t>(n)].state : 0;
}

void C_Multi_MP_Cal_Base::SetCalState(uint16_t state, int n)
{
    if (ValidChannel(n))
        Stored(n).state = state;
}

int C_Multi_MP_Cal_Base::GetCalValue(int item, float* out, int n) const
{
    float v = 0.0f;
    int answer = 0;
    if (ValidChannel(n) && item >= 0 && item <= 6) {
        const MpCalRecord& r = Current(n);
        v = item == 6 ? r.zeroShift : r.refPoints[item == 0 ? 0 : item - 1];
        answer = 4;
    }
    if (out)
        *out = v;
    return answer;
}

float C_Multi_MP_Cal_Base::GetZeroShift(int n) const
{
    return ValidChannel(n) ? m_records[static_cast<size_t>(n)].zeroShift : 0.0f;
}

float C_Multi_MP_Cal_Base::GetSegmentSlope(int k, int n) const
{
    return ValidChannel(n) && k >= 0 && k < 4 ? m_records[static_cast<size_t>(n)].segments[k].slope : 0.0f;
}

float C_Multi_MP_Cal_Base::GetSegmentOffset(int k, int n) const
{
    return ValidChannel(n) && k >= 0 && k < 4 ? m_records[static_cast<size_t>(n)].segments[k].offset : 0.0f;
}

float C_Multi_MP_Cal_Base::GetRawPoint(int k, int n) const
{
    return ValidChannel(n) && k >= 0 && k < 5 ? m_records[static_cast<size_t>(n)].rawPoints[k] : 0.0f;
}

MpCalRecord C_Multi_MP_Cal_Base::GetRecord(int n) const
{
    return ValidChannel(n) ? m_records[static_cast<size_t>(n)] : MpCalRecord{};
}

// State and zero shift are taken from rec as given. No event is queued and no save requested; that
// is left to the caller.
bool C_Multi_MP_Cal_Base::SetRecord(int n, const MpCalRecord& rec)
{
    if (!ValidChannel(n))
        return false;
    MpCalRecord r = rec;
    if (!CalcSegments(r))
        return false;
    Stored(n) = r;
    return true;
}

float C_Multi_MP_Cal_Base::Apply(int n, float x) const
{
    if (!ValidChannel(n))
        return 0.0f;
    const MpCalRecord& r = m_records[static_cast<size_t>(n)];
    // The tests presume ascending raw points; values beyond the ends continue the first or last
    // segment. With the thermocouple default, x = 25 lies between raw 0 and 50, so k = 2 and the
    // result is (25 + 17.78) x 1.8 = 77.
    int k = 3;
    if (x < r.rawPoints[1])
        k = 0;
    else if (x < r.rawPoints[2])
        k = 1;
    else if (x < r.rawPoints[3])
        k = 2;
    return r.zeroShift + (x - r.segments[k].offset) * r.segments[k].slope;
}

float C_Multi_MP_Cal_Base::Calibrated(int n, float x) const
{
    if (!ValidChannel(n))
        return 0.0f;
    const MpCalRecord& r = m_records[static_cast<size_t>(n)];
    if (r.state & kCalMultiPoint)
        return Apply(n, x);
    if (r.state & kCalZeroShift)
        return x + r.zeroShift;
    return x;
}

bool C_Multi_MP_Cal_Base::CalcSegments(MpCalRecord& rec)
{
    // The work is done on a copy, so a failure at a later segment does not leave rec half changed.
    MpCalRecord r = rec;
    for (int k = 0; k < 4; ++k) {
        const float dr = r.refPoints[k + 1] - r.refPoints[k];
        const float dw = r.rawPoints[k + 1] - r.rawPoints[k];
        if (dr == 0.0f || dw == 0.0f) {
            std::printf("Error: Divide by zero ... \n");
            return false;
        }
        // A segment is (raw - offset) x slope, so offset is the raw value where the line gives 0.
        // Raw 0 to 50 for reference 32 to 122 gives slope 90 / 50 = 1.8 and offset (122 x 0 - 32 x
        // 50) / 90 = -17.78.
        r.segments[k].slope = dr / dw;
        r.segments[k].offset = (r.refPoints[k + 1] * r.rawPoints[k] - r.refPoints[k] * r.rawPoints[k + 1]) / dr;
    }
    if (!Finite(r))
        return false;
    rec = r;
    return true;
}

bool C_Multi_MP_Cal_Base::CompletePoints(MpCalRecord& rec)
{
    MpCalRecord r = rec;
    const uint16_t mask = r.state & kCalPointBits;
    const auto mid = [&r](int to, int a, int b) {
        r.refPoints[to] = (r.refPoints[a] + r.refPoints[b]) / 2.0f;
        r.rawPoints[to] = (r.rawPoints[a] + r.rawPoints[b]) / 2.0f;
    };
    bool curve = true;
    // Bit 0 of the mask is point 1, bit 4 is point 5. A curve can be completed from all five
    // points, both ends (17), both ends with the middle (21) or point 1 alone.
    switch (mask) {
    case 31:
        break;
    case 17:
        // The middle must exist before points 2 and 4 are derived from it, hence the fall into the
        // next case. Ends at 0 and 100 give 50 first, then 25 and 75.
        mid(2, 0, 4);
        [[fallthrough]];
    case 21:
        mid(1, 0, 2);
        mid(3, 2, 4);
        break;
    case 1:
        // The old slopes and reference points 2-5 stay, and the raw points are rebuilt from the
        // new point 1. With slope 2, references 0 and 50 and raw 3 at point 1, point 2 gets raw 3
        // + 50 / 2 = 28.
        for (int k = 0; k < 4; ++k) {
            const float slope = r.segments[k].slope;
            if (slope == 0.0f || !std::isfinite(slope))
                return false;
            r.rawPoints[k + 1] = r.rawPoints[k] + (r.refPoints[k + 1] - r.refPoints[k]) / slope;
        }
        break;
    default:
        curve = false;
        break;
    }
    if (curve) {
        if (!CalcSegments(r))
            return false;
    } else if (!(r.state & kCalZeroShift) || !std::isfinite(r.zeroShift)) {
        return false;
    }
    r.state &= static_cast<uint16_t>(~kCalDefault);
    rec = r;
    return true;
}

bool C_Multi_MP_Cal_Base::QueueEvent(const MpCalRecord& before, const MpCalRecord& after, Register reg)
{
    if (m_eventCount >= kCalMaxEvents)
        return false;
    MpCalEvent& e = m_events[m_eventCount++];
    e.before = before;
    e.after = after;
    e.reg = reg;
    return true;
}

// The newest event comes out first: when command 0 has queued both of its events, the one from the
// commit precedes the one with the reading.
bool C_Multi_MP_Cal_Base::TakeEvent(MpCalEvent* out)
{
    if (m_eventCount <= 0)
        return false;
    --m_eventCount;
    if (out)
        *out = m_events[m_eventCount];
    return true;
}

bool C_Multi_MP_Cal_Base::Commit(Register reg, int n)
{
    // The stored record changes only to a whole curve.
    MpCalRecord r = m_workCopy;
    if (!CompletePoints(r))
        return false;
    // The event is queued before the point bits are cleared, so its second record still shows
    // which points were entered. A full queue does not stop the commit.
    const MpCalRecord before = Stored(n);
    QueueEvent(before, r, reg);
    if (r.state & kCalPointBits) {
        r.zeroShift = 0.0f;
        r.state &= static_cast<uint16_t>(~kCalZeroShift);
    }
    r.state &= static_cast<uint16_t>(~kCalPointBits);
    // Both bits are left when command 0 or 6 shifts a channel that has a curve. A stored state of
    // exactly 64 stays 64, and Apply adds the new shift to the curve.
    if (r.state == (kCalMultiPoint | kCalZeroShift)) {
        if (before.state == kCalMultiPoint)
            r.state = kCalMultiPoint;
        else
            r.state = r.zeroShift != 0.0f ? kCalZeroShift : kCalDefault;
    }
    Stored(n) = r;
    SetSavePending(n, true);
    return true;
}

int C_Multi_MP_Cal_Base::ApplyCalCommand(int cmd, Register reg, int n, float value, float raw)
{
    if (!ValidChannel(n) || cmd < 0 || (cmd > 6 && cmd < 14) || cmd > 15)
        return 0;
    // A zero shift commits at once, so it starts from the stored record and does not carry along
    // points entered but not yet committed.
    if (cmd == 0 || cmd == 6)
        DropWorking();
    // One working copy serves the whole object: a command for another channel abandons the points
    // entered on the previous one.
    if (n != m_working) {
        m_workCopy = Stored(n);
        m_working = n;
    }
    switch (cmd) {
    case 0: {
        // The formula takes raw as a reading with the current shift in it, so the correction is
        // added to that shift: shift 0.5, reading 10.0 and reference 10.25 give 0.75.
        const float s = value - raw + m_workCopy.zeroShift;
        if (std::memcmp(&s, &m_workCopy.zeroShift, sizeof s) == 0) {
            DropWorking();
            return 4;
        }
        if (!std::isfinite(s)) {
            DropWorking();
            return 0;
        }
        // This event carries the reading and the entered value in the zero shift fields, marked
        // with bit 256. The commit in command 6 queues a second one, which together fill an empty
        // queue.
        if (m_eventCount < kCalMaxEvents) {
            MpCalRecord a = ZeroRecord(), b = ZeroRecord();
            a.zeroShift = raw;
            b.zeroShift = value;
            b.state = kCalZeroShiftEvent;
            QueueEvent(a, b, reg);
        }
        return ApplyCalCommand(6, reg, n, s, 0.0f);
    }
    case 6: {
        if (std::memcmp(&value, &m_workCopy.zeroShift, sizeof value) == 0) {
            DropWorking();
            return 4;
        }
        m_workCopy.state |= kCalZeroShift;
        m_workCopy.zeroShift = value;
        const bool ok = Commit(reg, n);
        DropWorking();
        return ok ? 4 : 0;
    }
    case 14:
        DropWorking();
        return 4;
    case 15: {
        const bool ok = Commit(reg, n);
        DropWorking();
        return ok ? 4 : 0;
    }
    default: {
        const int k = cmd - 1;
        // Points may come in any order or be entered again; the stored record does not change
        // before command 15.
        m_workCopy.state = static_cast<uint16_t>((m_workCopy.state & ~kCalDefault) | kCalMultiPoint | (1u << k));
        m_workCopy.refPoints[k] = value;
        m_workCopy.rawPoints[k] = raw;
        return 4;
    }
    }
}

int C_Multi_MP_Cal_Base::SetCalMode(Register reg, uint16_t mode, int n)
{
    if (!ValidChannel(n))
        return 0;
    // The working copy serves here as the record before the change, for the event and for the way
    // back. Points in progress are lost.
    m_workCopy = Stored(n);
    m_working = n;
    int answer = 0;
    if (mode == kCalMultiPoint || mode == kCalZeroShift) {
        // A file that cannot be read leaves the channel as it was.
        if (ReadCal(n) && (Stored(n).state & mode)) {
            Stored(n).state = mode;
            SetSavePending(n, true);
            QueueEvent(m_workCopy, Stored(n), reg);
            answer = 1;
        } else {
            Stored(n) = m_workCopy;
        }
    } else if (mode == kCalDefault) {
        // The save is requested before the default is loaded, so the file keeps the channel's own
        // curve with bit 128 added: state 64 goes out as 192. A later SetCalMode to 64 can then
        // read that curve back.
        Stored(n).state |= kCalDefault;
        SetSavePending(n, true);
        ReadDefaultCal(n);
        QueueEvent(m_workCopy, Stored(n), reg);
        answer = 1;
    }
    DropWorking();
    return answer;
}

bool C_Multi_MP_Cal_Base::IsCalibrating() const
{
    if (m_working < 0)
        return false;
    const uint16_t s = m_workCopy.state;
    return s == 0 || (s & (kCalPointBits | kCalZeroShift)) != 0;
}

void C_Multi_MP_Cal_Base::PrintRefusal(const char* text)
{
    std::printf("**%s", text);
    std::string line(text);
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    LogSystemEvent(line.c_str());
}

bool C_Multi_MP_Cal_Base::ReadCalFileInto(const char* name, int n, MpCalRecord* out, int* format)
{
    if (name == nullptr || name[0] == 0 || !ValidChannel(n))
        return false;
    OSAL_FILE f = FileOpenRead(name);
    if (!FileHandleValid(f))
        return false;
    const int64_t size = FileGetSize(f);
    uint8_t bytes[kCalFileSize] = {};
    // The size selects the form: 83 is header plus record, 80 a bare record, 4 a single zero
    // shift. For another size nothing is read and the file is refused.
    const uint32_t want = size == 83 || size == 80 || size == 4 ? static_cast<uint32_t>(size) : 0;
    const uint32_t got = want ? FileRead(f, bytes, want, 0) : 0;
    FileClose(f);
    char text[512];
    if (want == 0 || got != want) {
        std::snprintf(text, sizeof text, "rd_cal_cfg:[%d]Fail_size:%s :%d\n", n, name, static_cast<int>(size));
        PrintRefusal(text);
        return false;
    }
    MpCalRecord r;
    if (want == 83) {
        if (bytes[0] < 255 && bytes[0] != AppType()) {
            std::snprintf(text, sizeof text, "*rd_cal_cfg:[%d]Fail_appid:%s is/sb:%d/%d\n", n, name, bytes[0],
                          AppType());
            PrintRefusal(text);
            return false;
        }
        std::memcpy(&r, bytes + 3, sizeof r);
        *format = bytes[1];
    } else if (want == 80) {
        std::memcpy(&r, bytes, sizeof r);
        *format = 1;
    } else {
        std::memcpy(&r.zeroShift, bytes, sizeof r.zeroShift);
        r.state = kCalZeroShift;
        *format = 1;
    }
    *out = r;
    return true;
}

// ---------------------------------------------------------------------------
// C_Multi_MP_Cal_Cfg

C_Multi_MP_Cal_Cfg::C_Multi_MP_Cal_Cfg(int channels) : C_Multi_MP_Cal_Base(channels)
{
    for (int n = 0; n < ChannelCount(); ++n)
        Stored(n) = MpCalRecord{};
}

bool C_Multi_MP_Cal_Cfg::SetDefaultCal(int n)
{
    if (!ValidChannel(n))
        return false;
    Stored(n) = MpCalRecord{};
    return true;
}

bool C_Multi_MP_Cal_Cfg::ReadDefaultCal(int n)
{
    if (!ValidChannel(n))
        return false;
    MpCalRecord r;
    int format = 1;
    const std::string name = [&] {
        char b[260];
        GetDefaultCalFileName(n, b, sizeof b);
        return std::string(b);
    }();
    // Reading through ReadCalFileInto means a default neither changes FileFormat nor requests a
    // save. A file whose first slope is 0 is passed over for SetDefaultCal.
    if (!name.empty() && ReadCalFileInto(name.c_str(), n, &r, &format) && r.segments[0].slope != 0.0f) {
        Stored(n) = r;
        return true;
    }
    return SetDefaultCal(n);
}

bool C_Multi_MP_Cal_Cfg::ReadCalFile(const char* name, int n)
{
    MpCalRecord r;
    int format = 1;
    if (!ReadCalFileInto(name, n, &r, &format))
        return false;
    Stored(n) = r;
    SetFileFormat(format);
    // The record is stored before this request, which copies it; the next save then rewrites an
    // older file in the current format.
    if (format < kCalFileFormat)
        SetSavePending(n, true);
    return true;
}

int C_Multi_MP_Cal_Cfg::WriteCalFile(const char* name, int n)
{
    // The mutex is held over the whole write, so no other thread can request a newer snapshot that
    // RestoreSnapshot would then overwrite. Without a pending save the stored record itself is
    // written.
    if (name == nullptr || name[0] == 0 || !ValidChannel(n) || !Lock())
        return 0;
    const bool pending = IsSavePending(n);
    const MpCalRecord rec = GetRecord(n);
    // The snapshot of a requested save is what goes out; it is put back
    // when the write fails, so the next write tries again.
    MpCalRecord snap = rec;
    bool fromSnapshot = false;
    if (pending) {
        fromSnapshot = true;
        snap = SnapshotOf(n);
        SetSavePending(n, false);
    }
    uint8_t bytes[kCalFileSize];
    bytes[0] = AppType();
    bytes[1] = kCalFileFormat;
    bytes[2] = 0;
    std::memcpy(bytes + 3, &snap, sizeof snap);
    const bool ok = FileWriteAtomic(name, bytes, sizeof bytes);
    if (!ok && fromSnapshot)
        RestoreSnapshot(n, snap);
    Unlock();
    return ok ? 1 : 0;
}

// ---------------------------------------------------------------------------
// C_Multi_MP_Cal_QXAI

bool C_Multi_MP_Cal_QXAI::ReadCalFile(const char* name, int n)
{
    if (!C_Multi_MP_Cal_Cfg::ReadCalFile(name, n))
        return false;
    // Raw points and offsets are multiplied and slopes divided by the same factor, so (x - offset)
    // x slope is unchanged for a scaled x; 10000 counts become 2.886511. The zero shift is added
    // after the slope and needs no scaling.
    if (FileFormat() <= 4) {
        MpCalRecord& r = Stored(n);
        for (auto& s : r.segments) {
            s.offset *= kAiCountScale;
            s.slope /= kAiCountScale;
        }
        for (float& w : r.rawPoints)
            w *= kAiCountScale;
        // The save requested by the read must write the converted curve.
        SetSavePending(n, true);
    }
    return true;
}

// ---------------------------------------------------------------------------
// C_Multi_MP_Cal_TC

MpCalRecord C_Multi_MP_Cal_TC::DefaultRecord()
{
    MpCalRecord r;
    // The points lie on one straight line, so all four segments get slope 1.8 and offset -17.78:
    // raw -20 gives (-20 + 17.78) x 1.8 = -4.
    const float ref[5] = {-40.0f, -4.0f, 32.0f, 122.0f, 212.0f};
    const float raw[5] = {-40.0f, -20.0f, 0.0f, 50.0f, 100.0f};
    for (int k = 0; k < 5; ++k) {
        r.refPoints[k] = ref[k];
        r.rawPoints[k] = raw[k];
    }
    CalcSegments(r);
    r.state = kCalDefault;
    return r;
}

C_Multi_MP_Cal_TC::C_Multi_MP_Cal_TC(int channels) : C_Multi_MP_Cal_Cfg(channels)
{
    // The base constructor has already stored its own default; a virtual SetDefaultCal called
    // there would not reach this class, so the curve is set here.
    for (int n = 0; n < ChannelCount(); ++n)
        Stored(n) = DefaultRecord();
}

bool C_Multi_MP_Cal_TC::SetDefaultCal(int n)
{
    if (!ValidChannel(n))
        return false;
    Stored(n) = DefaultRecord();
    return true;
}
