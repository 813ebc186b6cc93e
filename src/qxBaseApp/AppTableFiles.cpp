// The app table's files, the start-up from them (or from the default
// table) and the register views the System app serves.
#include <cstdio>
#include <cstring>
#include <vector>

#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxBaseApp/EventLogRecord.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

namespace {

// The length of this file alone fixes the slot count at start-up (ReadAppTable divides it by 66).
// The three files below are then read for that count and rewritten when they do not fit it.
constexpr const char* kTableFile = "\\appTable.cfg";
constexpr const char* kOptionsFile = "\\appOptions.cfg";
constexpr const char* kStatusFile = "\\appStatus.cfg";
constexpr const char* kRemoteFile = "\\appRemoteOptions.cfg";
constexpr uint32_t kRecordSize = sizeof(AppTableRecord);
constexpr uint32_t kOptionsSize = 65;
constexpr int kStartupPriority = 90;

// ReadAppTable copies these rows over slots 0-3 whatever the file holds there. StartDefaultApps
// passes them straight to StartAppInSlot.
struct DefaultRecord {
    uint8_t type;
    const char* text;
};
// Rows 0-3 of every table.
constexpr DefaultRecord kDefaultAppRecords[4] = {
    {0, "Dir =\\"},
    {3, "Dir = \\Comm-1"},
    {3, "Dir =  \\Comm-2"},
    {3, "Dir = \\Comm-3"},
};

// Raises the calling thread for the start-up and restores it on return.
class StartupPriority {
public:
    // Both ends act on the calling thread, so the object has to live and die on one thread, as a
    // local does.
    StartupPriority() : m_saved(GetThreadPriority(OSAL_thread_current()))
    {
        SetThreadPriority(OSAL_thread_current(), kStartupPriority);
    }
    ~StartupPriority() { SetThreadPriority(OSAL_thread_current(), m_saved); }

private:
    int m_saved;
};

// Register indexes are 1-based because index 0 stands for the table itself. With 254 slots, 1 to
// 254 pass and 0 and 255 fail.
bool InRange(uint8_t index)
{
    return index >= 1 && index <= GetAppCount();
}

// Call only after InRange has accepted the index: 0 would wrap to slot 255.
uint8_t SlotOf(uint8_t index)
{
    return static_cast<uint8_t>(index - 1);
}

// The field is zeroed before the text is read, so in must not point into out, or the text is lost.
// Text past 64 characters is cut. The zero fill gives equal texts equal 65 bytes, which lets
// PatchFile recognise an unchanged entry.
void CopyText65(char* out, const char* in)
{
    std::memset(out, 0, 65);
    std::snprintf(out, 65, "%s", in ? in : "");
}

// Reads a whole file; empty when missing.
std::vector<uint8_t> ReadWhole(const char* path)
{
    const int64_t size = FileGetSize(path);
    // A size of zero or less gives an empty vector and no read. After a read the vector shrinks to
    // the bytes really delivered, so callers can take its size as the amount of valid data.
    std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(size) : 0);
    if (!bytes.empty())
        bytes.resize(FileRead(path, bytes.data(), static_cast<uint32_t>(bytes.size())));
    return bytes;
}

// Writes a part of an array file in place of its old bytes, within the
// file's current length: the whole file is rewritten through a replacing
// write, so a crash leaves the old file or the new one.
bool PatchFile(const char* path, uint32_t offset, const void* data, uint32_t length)
{
    // A missing file reads as empty, so any real patch is refused and the file is not created
    // here. Creating or lengthening a file is left to the functions that write it whole.
    std::vector<uint8_t> bytes = ReadWhole(path);
    // The sum is formed in 64 bits so that a large offset cannot wrap round and pass the test.
    // Example: record 3 of the table file has offset 198 and needs a file of at least 264 bytes.
    if (static_cast<uint64_t>(offset) + length > bytes.size())
        return false;
    // A record the file already holds is not written again (every app's
    // start saves its record).
    if (std::memcmp(bytes.data() + offset, data, length) == 0)
        return true;
    std::memcpy(bytes.data() + offset, data, length);
    return FileWriteAtomic(path, bytes.data(), static_cast<uint32_t>(bytes.size()), kFileAttrNormal);
}

// A row or option text as the table's writers leave it: printable
// characters up to a NUL inside the field.
bool PlainText(const char* text, size_t field)
{
    // An empty text passes. 65 printable characters without a NUL fail, because the longest text a
    // 65-byte field can hold is 64 characters.
    for (size_t i = 0; i < field; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0)
            return true;
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return false;
}

// Why the row of a slot (past the four fixed ones) cannot be an app; null
// when it can. The type is looked up in the catalog of the app profile in
// force (knownTypes), which the profile's own pass over the rows sets.
const char* RowFault(uint8_t slot, const AppTableRecord& r, bool knownTypes)
{
    // An empty slot is accepted before its text is looked at, so stray bytes in the text of an
    // empty row are not reported.
    if (r.type == kEmptyAppType)
        return nullptr;
    AppTypeDescriptor d{};
    // The first pass in ReadAppTable comes before ApplyAppProfile has set the catalog, so it
    // leaves the type unchecked. The second pass checks it.
    if (knownTypes && !GetAppTypeDescriptor(r.type, &d))
        return "unknown type";
    if (r.type == 0 && slot != 0)
        return "a second System app";
    if (!PlainText(r.text, sizeof r.text))
        return "bad text";
    return nullptr;
}

// Rows that cannot be apps are skipped: logged and cleared (the file is
// written again without them). True when one was.
bool SkipFaultyRows(AppTableRecord* records, uint8_t slots, bool knownTypes)
{
    bool skipped = false;
    // Slots 0-3 are left out because ReadAppTable overwrites them with the fixed rows. The byte
    // counter still ends at the largest table, since slots is at most 255 and s stops on reaching
    // it.
    for (uint8_t s = 4; s < slots; ++s) {
        const char* fault = RowFault(s, records[s], knownTypes);
        if (fault == nullptr)
            continue;
        char line[100];
        std::snprintf(line, sizeof line, "App table row %d (type %d): %s, skipped", s, records[s].type, fault);
        PrintDebugString("%s", line);
        LogSystemEvent(line);
        ReportDamagedFile(kTableFile, "rows", "rows skipped and cleared");
        // Clearing only the copy in memory is enough to keep the row from starting. The file
        // follows when ReadAppTable sees the true result and calls WriteRecordsFile.
        records[s].type = kEmptyAppType;
        std::memset(records[s].text, 0, sizeof records[s].text);
        skipped = true;
    }
    return skipped;
}

// Called after the start, so the row text and options shown are those the slot holds once the app
// has been built, including defaults it stored itself.
void AppendStartupLine(uint8_t slot, uint8_t type, bool started)
{
    char name[65];
    GetAppTypeName(type, name);
    char line[256];
    if (started)
        std::snprintf(line, sizeof line, "App %d: %s , %s, %s", slot, name, qxtable::Record(slot).text,
                      qxtable::Options(slot));
    else
        std::snprintf(line, sizeof line, "App %d: %s FAILED to start.", slot, name);
    LogStartupEvent(line);
}

}  // namespace

namespace qxtable {

bool WriteRecordsFile()
{
    const uint8_t n = GetAppCount();
    // The rows are gathered into one block so that the file is replaced by a single write. The
    // count is taken once, which keeps buffer, loop and length in step.
    std::vector<AppTableRecord> records(n);
    for (uint8_t s = 0; s < n; ++s)
        records[s] = Record(s);
    return FileWriteAtomic(kTableFile, records.data(), n * kRecordSize, kFileAttrNormal);
}

bool WriteOptionsFile()
{
    const uint8_t n = GetAppCount();
    std::vector<char> bytes(static_cast<size_t>(n) * kOptionsSize);
    // Whole 65-byte fields are copied, not strings, so slot s always lies at offset s * 65, where
    // AppTableSaveOptions patches it.
    for (uint8_t s = 0; s < n; ++s)
        std::memcpy(bytes.data() + s * kOptionsSize, Options(s), kOptionsSize);
    return FileWriteAtomic(kOptionsFile, bytes.data(), static_cast<uint32_t>(bytes.size()), kFileAttrNormal);
}

bool WriteStatusFile()
{
    const uint8_t n = GetAppCount();
    std::vector<uint8_t> bytes(n);
    for (uint8_t s = 0; s < n; ++s)
        bytes[s] = Status(s);
    return FileWriteAtomic(kStatusFile, bytes.data(), n, kFileAttrNormal);
}

bool WriteRemoteOptionsFile()
{
    const uint8_t n = GetAppCount();
    std::vector<AppRemoteOptions> entries(n);
    for (uint8_t s = 0; s < n; ++s)
        entries[s] = Remote(s);
    return FileWriteAtomic(kRemoteFile, entries.data(), n * static_cast<uint32_t>(sizeof(AppRemoteOptions)),
                           kFileAttrNormal);
}

}  // namespace qxtable

// ---- Start-up ---------------------------------------------------------------------------------

bool ReadAppTable(CqxBaseApp*)
{
    CpuSpan span;
    span.Start();
    // The destructor restores the priority on every way out, including the early return when there
    // is no table.
    StartupPriority priority;
    DeleteStartupLog();
    LogStartupEvent("System Startup.");

    const int64_t size = FileGetSize(kTableFile);
    // Only whole rows count: a file of 400 bytes gives 6 rows (396 bytes), and the 4 bytes left
    // over mark it as damaged further down. A size of zero or less, or below 66, gives 0.
    uint32_t count = size > 0 ? static_cast<uint32_t>(size / kRecordSize) : 0;
    // This return comes before Allocate, so StartDefaultApps can allocate the table itself. The
    // start-up log has already been begun anew.
    if (count == 0)
        return false;
    // The fixed rows need slots 0-3 even when the file is shorter, and the upper limit below keeps
    // the count within the byte used for slot numbers.
    if (count < 4)
        count = 4;
    if (count > kMaxAppSlots)
        count = kMaxAppSlots;
    const uint8_t slots = static_cast<uint8_t>(count);
    qxtable::Allocate(slots);
    std::vector<AppTableRecord> records(slots);
    // Every row starts out empty, so a row the read does not reach stays an empty slot. A zeroed
    // row would instead have type 0, the System app.
    for (auto& r : records) {
        r.type = kEmptyAppType;
        std::memset(r.text, 0, sizeof r.text);
    }
    FileRead(kTableFile, records.data(), slots * kRecordSize);
    // A row no writer of the table leaves is not started: skipped, logged,
    // and cleared in the file below.
    bool damaged = size % kRecordSize != 0;
    if (damaged)
        ReportDamagedFile(kTableFile, "length", "the whole rows read");
    // The call stands before the || on purpose: with damaged first, a wrong file length would
    // short-circuit it and the rows would go unchecked. The same holds for the second pass.
    damaged = SkipFaultyRows(records.data(), slots, false) || damaged;
    for (uint8_t s = 0; s < slots; ++s) {
        // SkipFaultyRows does not test the text of empty rows or of slots 0-3, so the terminator
        // is forced here before anything treats the field as a string.
        records[s].text[sizeof records[s].text - 1] = 0;
        qxtable::Record(s) = records[s];
    }
    ReadAppOptionFiles();
    // The status bytes as read from the file are kept for comparison after the starts. The status
    // file is then written at most once for the whole table, and not at all when no byte changed.
    std::vector<uint8_t> statusCopy(slots);
    for (uint8_t s = 0; s < slots; ++s)
        statusCopy[s] = qxtable::Status(s);

    // The fixed rows go in before ApplyAppProfile, so the profile works on the rows that will
    // really be started and has the last word on them.
    for (uint8_t s = 0; s < 4; ++s) {
        qxtable::Record(s).type = kDefaultAppRecords[s].type;
        CopyText65(qxtable::Record(s).text, kDefaultAppRecords[s].text);
    }
    // The profile and the check after it get a pointer to slot 0 and a count, so the records must
    // lie in one contiguous array. This has to come before the type check, which uses the catalog
    // the profile sets.
    ApplyAppProfile(&qxtable::Record(0), slots);
    damaged = SkipFaultyRows(&qxtable::Record(0), slots, true) || damaged;

    // Slots start in ascending order, so slot 0 is handled before the apps behind it.
    for (uint8_t s = 0; s < slots; ++s) {
        // Row and options are passed as local copies because an app's constructor may store
        // defaults into its slot through SetSlotOptions, which zeroes the field first. Pointers
        // into the table would change under the running start.
        const AppTableRecord r = qxtable::Record(s);
        if (r.type == kEmptyAppType)
            continue;
        char options[65];
        std::memcpy(options, qxtable::Options(s), sizeof options);
        options[64] = 0;
        // The true says that start-up is under way; without it slot 0 would be refused. A failed
        // start is logged and the loop goes on to the next slot.
        const bool started = StartAppInSlot(s, r.type, r.text, options, true, 1);
        AppendStartupLine(s, r.type, started);
    }

    bool statusChanged = false;
    for (uint8_t s = 0; s < slots; ++s)
        statusChanged = statusChanged || statusCopy[s] != qxtable::Status(s);
    if (statusChanged)
        qxtable::WriteStatusFile();
    // The table as it now stands, without the rows that were skipped.
    if (damaged)
        qxtable::WriteRecordsFile();
    return true;
}

void StartDefaultApps(CqxBaseApp*)
{
    // The table must exist before ReadAppOptionFiles, which sizes its reads by the slot count and
    // stores into the slots.
    qxtable::Allocate(kDefaultAppSlots);
    ApplyAppProfile(nullptr, 0);
    // Option, status and remote-options files that survived the loss of the table file are still
    // used, so slots 0-3 can start with their earlier options.
    ReadAppOptionFiles();
    std::vector<uint8_t> statusCopy(kDefaultAppSlots);
    for (uint8_t s = 0; s < kDefaultAppSlots; ++s)
        statusCopy[s] = qxtable::Status(s);

    for (uint8_t slot = 0; slot < 4; ++slot) {
        QX_LOCATION();
        PrintDebugString("Instantiating default app %d", slot);
        char options[65];
        std::memcpy(options, qxtable::Options(slot), sizeof options);
        options[64] = 0;
        // The row goes to StartAppInSlot without being stored in the records here. The table file
        // written below holds whatever the records contain after the four starts.
        StartAppInSlot(slot, kDefaultAppRecords[slot].type, kDefaultAppRecords[slot].text, options, true, 1);
    }
    // Slots 4-253 stay empty; the whole table is written at once.
    qxtable::WriteRecordsFile();

    bool statusChanged = false;
    for (uint8_t s = 0; s < kDefaultAppSlots; ++s)
        statusChanged = statusChanged || statusCopy[s] != qxtable::Status(s);
    if (statusChanged)
        qxtable::WriteStatusFile();
}

// ---- Table files ---------------------------------------------------------------------------------

void WriteAppTable()
{
    // A configured row whose app is not running, for example after a failed start, is dropped
    // along with its options. Status bytes and remote options are left alone.
    for (uint8_t s = 0; s < GetAppCount(); ++s) {
        if (GetApp(s) != nullptr)
            continue;
        qxtable::Record(s).type = kEmptyAppType;
        std::memset(qxtable::Record(s).text, 0, sizeof qxtable::Record(s).text);
        std::memset(qxtable::Options(s), 0, kOptionsSize);
    }
    qxtable::WriteRecordsFile();
    qxtable::WriteOptionsFile();
}

uint32_t WriteAppTableRecord(uint32_t index, const AppTableRecord* record)
{
    if (record == nullptr)
        return 0;
    // A record equal to the one in the file also answers 66, without a write.
    return PatchFile(kTableFile, index * kRecordSize, record, kRecordSize) ? kRecordSize : 0;
}

// Only the file changes. The running table keeps its slot count, and the new length takes effect
// when ReadAppTable next reads it.
void ResizeAppTableFile(uint8_t count)
{
    std::vector<uint8_t> bytes = ReadWhole(kTableFile);
    const size_t want = static_cast<size_t>(count) * kRecordSize;
    // A file that has to grow first loses any partial last row, so the new rows start on a row
    // boundary. Example: 200 bytes and count 5 keep 198 bytes (3 rows), then two empty rows bring
    // the file to 330.
    const size_t keep = bytes.size() < want ? bytes.size() - bytes.size() % kRecordSize : want;
    bytes.resize(keep);
    AppTableRecord empty{};
    empty.type = kEmptyAppType;
    while (bytes.size() < want)
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&empty),
                     reinterpret_cast<const uint8_t*>(&empty) + kRecordSize);
    FileWriteAtomic(kTableFile, bytes.data(), static_cast<uint32_t>(bytes.size()), kFileAttrNormal);
}

// A file of the table whose length is not that of the table's slots:
// reported (it is then written again from what was read).
bool SlotFileLengthWrong(const char* path, uint32_t entrySize, uint8_t slots)
{
    // A missing file is not damage, as on a first start. The short read in ReadAppOptionFiles
    // causes it to be written without a report.
    if (!FileExists(path))
        return false;
    const int64_t size = FileGetSize(path);
    if (size == static_cast<int64_t>(slots) * entrySize)
        return false;
    char action[64];
    std::snprintf(action, sizeof action, "the whole entries read, written for %d slots", slots);
    ReportDamagedFile(path, "length", action);
    return true;
}

void ReadAppOptionFiles()
{
    const uint8_t n = GetAppCount();
    // All three lengths are checked up front. This is the only way a file that is too long gets
    // noticed, because the reads below stop at the table's size and succeed.
    const bool optionsLength = SlotFileLengthWrong(kOptionsFile, kOptionsSize, n);
    const bool statusLength = SlotFileLengthWrong(kStatusFile, 1, n);
    const bool remoteLength = SlotFileLengthWrong(kRemoteFile, sizeof(AppRemoteOptions), n);
    std::vector<char> options(static_cast<size_t>(n) * kOptionsSize);
    const uint32_t gotOptions = FileRead(kOptionsFile, options.data(), static_cast<uint32_t>(options.size()));
    bool badOptions = false;
    // Only whole entries are taken over. Slots behind them keep what their arrays already held,
    // and the rewrite below puts those values into the file.
    for (uint32_t s = 0; s < gotOptions / kOptionsSize; ++s) {
        char* entry = options.data() + s * kOptionsSize;
        // An option text no writer leaves is not handed to an app.
        if (!PlainText(entry, kOptionsSize)) {
            // Only the faulty entry is emptied; the other slots keep their options.
            std::memset(entry, 0, kOptionsSize);
            badOptions = true;
        }
        std::memcpy(qxtable::Options(static_cast<uint8_t>(s)), entry, kOptionsSize);
        qxtable::Options(static_cast<uint8_t>(s))[64] = 0;
    }
    if (badOptions)
        ReportDamagedFile(kOptionsFile, "text", "bad option texts cleared");
    if (gotOptions < options.size() || badOptions || optionsLength)
        qxtable::WriteOptionsFile();

    std::vector<uint8_t> status(n);
    const uint32_t gotStatus = FileRead(kStatusFile, status.data(), n);
    // Any byte value is accepted for a status.
    for (uint32_t s = 0; s < gotStatus; ++s)
        qxtable::Status(static_cast<uint8_t>(s)) = status[s];
    if (gotStatus < n || statusLength)
        qxtable::WriteStatusFile();

    std::vector<AppRemoteOptions> remote(n);
    const uint32_t size = n * static_cast<uint32_t>(sizeof(AppRemoteOptions));
    const uint32_t gotRemote = FileRead(kRemoteFile, remote.data(), size);
    for (uint32_t s = 0; s < gotRemote / sizeof(AppRemoteOptions); ++s)
        qxtable::Remote(static_cast<uint8_t>(s)) = remote[s];
    // The System app's default is set only when not even one whole entry could be read. A file
    // that is short but holds entry 0 keeps that entry and is just filled up. With 254 slots the
    // full size is 1016 bytes.
    if (gotRemote < size) {
        // A new file: the System app's entry is {1, 0}.
        if (gotRemote < sizeof(AppRemoteOptions) && n > 0) {
            qxtable::Remote(0).bytes[0] = 1;
            qxtable::Remote(0).bytes[1] = 0;
        }
        qxtable::WriteRemoteOptionsFile();
    } else if (remoteLength) {
        // The file was longer than the table, so writing the arrays cuts it to one entry per slot.
        qxtable::WriteRemoteOptionsFile();
    }
}

// ---- Register views ---------------------------------------------------------------------------------

int AppTableGetTypeNow(uint8_t index, uint8_t* out)
{
    if (out == nullptr || (index != 0 && !InRange(index)))
        return 0;
    *out = index == 0 ? GetAppCount() : qxtable::Record(SlotOf(index)).type;
    return 1;
}

int AppTableSetTypeByte(uint8_t index, uint8_t type)
{
    // Slot 0 (index 1) is the System app: its row is not for hosts to change.
    if (index <= 1 || !InRange(index))
        return 0;
    // This changes the row in memory only: no app starts or stops. AppTableSaveRow carries the row
    // to the file, and AppTableSetType is the call that starts an app.
    qxtable::Record(SlotOf(index)).type = type;
    return 1;
}

int AppTableSetType(uint8_t index, uint8_t type, uint8_t flags)
{
    // For index 0 the type argument carries the new number of slots, not an app type.
    if (index == 0) {
        ResizeAppTableFile(type);
        return 1;
    }
    if (!InRange(index))
        return 0;
    const uint8_t slot = SlotOf(index);
    // Local copies again, so the start does not read its arguments from the slot it is changing.
    AppTableRecord r = qxtable::Record(slot);
    r.text[sizeof r.text - 1] = 0;
    char options[65];
    std::memcpy(options, qxtable::Options(slot), sizeof options);
    options[64] = 0;
    const bool started = StartAppInSlot(slot, type, r.text, options, false, flags);
    // Emptying a slot leaves no started app, so StartAppInSlot's answer cannot show success there.
    // The slot's row having become empty counts instead. The || binds tighter than the ?:, so both
    // cases yield 1.
    return started || (type == kEmptyAppType && qxtable::Record(slot).type == kEmptyAppType) ? 1 : 0;
}

int AppTableGetRowText(uint8_t index, char* out65)
{
    if (out65 == nullptr || (index != 0 && !InRange(index)))
        return 0;
    // The table's own row text is its slot count in decimal, such as "254".
    if (index == 0) {
        std::memset(out65, 0, 65);
        std::snprintf(out65, 65, "%d", GetAppCount());
    } else {
        CopyText65(out65, qxtable::Record(SlotOf(index)).text);
    }
    return 65;
}

int AppTableSetRowText(uint8_t index, const char* text)
{
    // Index 1 is refused as in AppTableSetTypeByte, which keeps hosts from changing the System
    // app's row. Reading and saving that row stay possible.
    if (text == nullptr || index <= 1 || !InRange(index))
        return 0;
    CopyText65(qxtable::Record(SlotOf(index)).text, text);
    return 65;
}

int AppTableSaveRow(uint8_t index)
{
    if (!InRange(index))
        return 0;
    const uint8_t slot = SlotOf(index);
    AppTableRecord r = qxtable::Record(slot);
    r.text[sizeof r.text - 1] = 0;
    // The file record has 66 bytes, but the register view answers 65, the length of the text
    // field.
    return WriteAppTableRecord(slot, &r) == kRecordSize ? 65 : 0;
}

int AppTableGetOptions(uint8_t index, char* out65)
{
    if (out65 == nullptr || !InRange(index))
        return 0;
    CopyText65(out65, qxtable::Options(SlotOf(index)));
    return 65;
}

int AppTableSetOptions(uint8_t index, const char* text)
{
    if (text == nullptr || !InRange(index))
        return 0;
    // Memory only, until AppTableSaveOptions patches the file. Index 1 is allowed here, unlike for
    // row texts.
    CopyText65(qxtable::Options(SlotOf(index)), text);
    return 65;
}

int AppTableSaveOptions(uint8_t index)
{
    if (!InRange(index))
        return 0;
    const uint8_t slot = SlotOf(index);
    // Example: index 3 is slot 2, offset 130, so the file must hold at least 195 bytes or the
    // answer is 0.
    return PatchFile(kOptionsFile, slot * kOptionsSize, qxtable::Options(slot), kOptionsSize) ? 65 : 0;
}

// Takes a slot number, not a register index, and so tests against the count directly. options65
// must not be the slot's own option field, because CopyText65 clears that before reading.
int SetSlotOptions(const char* options65, uint8_t slot)
{
    if (options65 == nullptr || slot >= GetAppCount())
        return 0;
    CopyText65(qxtable::Options(slot), options65);
    return 65;
}

int AppTableGetRemoteOptions(uint8_t index, AppRemoteOptions* out)
{
    if (out == nullptr || !InRange(index))
        return 0;
    *out = qxtable::Remote(SlotOf(index));
    return 4;
}

int AppTableSetRemoteOptions(uint8_t index, const AppRemoteOptions* in)
{
    if (in == nullptr || !InRange(index))
        return 0;
    qxtable::Remote(SlotOf(index)) = *in;
    return 4;
}

int AppTableSaveRemoteOptions(uint8_t index)
{
    if (!InRange(index))
        return 0;
    const uint8_t slot = SlotOf(index);
    return PatchFile(kRemoteFile, slot * static_cast<uint32_t>(sizeof(AppRemoteOptions)), &qxtable::Remote(slot),
                     sizeof(AppRemoteOptions))
               ? 4
               : 0;
}

int AppTableCheckRemoteOption1(uint8_t, uint8_t)
{
    return 0;
}

int AppTableGetStatus(uint8_t index, uint8_t* out)
{
    if (out == nullptr || !InRange(index))
        return 0;
    *out = qxtable::Status(SlotOf(index));
    return 1;
}

int AppTableSetStatus(uint8_t index, uint8_t value)
{
    // 0 marks a start under way or failed, and is not a value to be set from outside.
    if (!InRange(index) || value == 0)
        return 0;
    const uint8_t slot = SlotOf(index);
    if (value == qxtable::Status(slot))
        return 0;
    const uint8_t system = FindAppSlot(0, 0);
    // FindAppSlot answers the slot count when it finds nothing, so that is tested before the
    // result is used as a slot.
    if (system >= GetAppCount() || GetApp(system) == nullptr || GetApp(slot) == nullptr)
        return 0;
    qxtable::Status(slot) = value;
    return 1;
}

int AppTableSaveStatus(uint8_t index)
{
    if (!InRange(index))
        return 0;
    const uint8_t slot = SlotOf(index);
    // Status entries are one byte each, so the slot number is also the file offset.
    return PatchFile(kStatusFile, slot, &qxtable::Status(slot), 1) ? 1 : 0;
}

int AppTableGetAppText(uint8_t index, char* out)
{
    if (out == nullptr || !InRange(index))
        return 0;
    CqxBaseApp* app = GetApp(SlotOf(index));
    // No buffer size is passed on to GetText, so the caller must provide room for the longest text
    // the app can return.
    if (app == nullptr || !app->GetText(out))
        return 0;
    // The terminator is counted: "abc" answers 4 and an empty text 1, which keeps an empty text
    // apart from the 0 for no app.
    return static_cast<int>(std::strlen(out)) + 1;
}

int AppTableSetAppText(uint8_t index, const char* text)
{
    if (text == nullptr || !InRange(index))
        return 0;
    CqxBaseApp* app = GetApp(SlotOf(index));
    return app ? app->SetText(text) : 0;
}

NVX_String AppTableGetNameString(uint8_t index)
{
    char name[65] = {};
    // Zero and negative answers both mean that there is no name to show.
    if (AppTableGetName(index, name, true) <= 0)
        return NVX_String();
    return NVX_String(name);
}

// ---- Event records ---------------------------------------------------------------------------------

void AddEventLogRecord(uint16_t app, uint16_t a, const char* text, uint16_t c, uint16_t d, const char oldValue[65],
                       const char newValue[65])
{
    const uint8_t system = FindAppSlot(0, 0);
    // Without a type 0 record the lookup answers the slot count, and the event is dropped
    // silently. The same happens when the record exists but its app is not live.
    if (system >= GetAppCount())
        return;
    if (GetApp(system) == nullptr)
        return;
    // Zeroing the record first gives defined bytes to the fields not set here and to old or new
    // values passed as null.
    EventLogRecord r{};
    std::snprintf(r.text, sizeof r.text, "%s", text ? text : "");
    r.appNo = app;
    // The parameters do not follow the order of the fields: d is the value size, c the value type
    // and a the field.
    r.valueSize = d;
    r.valueType = c;
    r.field = a;
    // The whole field is copied as raw bytes, not up to a NUL, so a caller must pass a full
    // 65-byte buffer and not a shorter string.
    if (oldValue)
        std::memcpy(r.oldValue, oldValue, sizeof r.oldValue);
    if (newValue)
        std::memcpy(r.newValue, newValue, sizeof r.newValue);
    AppRegisterSet(system, 27, 0, &r, sizeof r);
}
