// Files by handle and by path, the open-file tracker and replacing writes.
#include "qxFile/qxFile.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "osal/osal_debug.h"
#include "osal/osal_file.h"
#include "osal/osal_sync.h"
#include "osal/osal_time.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/DosAttributes.h"
#include "qxFile/qxFileInternal.h"
#include "qxLog/SystemLog.h"

namespace qxfile {

// The ending of the hidden file a replacing write fills before it is renamed. ClaimTemp spells the
// same ending as a narrow literal and cuts its length off the name, so the two must change
// together.
const wchar_t* const kReplaceSuffix = L".qxtmp";

// Turns a caller's path into the full device path. With mapping on, path is overwritten with the
// mapped result even when the mapping fails; with noMap it is only normalized into full and path
// stays as given. Callers that must keep their path use ResolveCopy.
bool Resolve(NVX_String& path, bool noMap, NVX_String* full)
{
    if (noMap)
        return NormalizePath(path, full);
    const bool ok = MapPathInto(FileTree::Data, path, full);
    // The path overloads that take a reference hand this result back, so a caller sees where in
    // the data tree its path landed.
    path = *full;
    return ok;
}

// Same result as Resolve, but the path is const and is not rewritten.
bool ResolveCopy(const NVX_String& path, bool noMap, NVX_String* full)
{
    return noMap ? NormalizePath(path, full) : MapPathInto(FileTree::Data, path, full);
}

// An empty host path counts as a file that does not exist, so callers have one value to test for
// both cases.
uint32_t Attributes(const NVX_String& full)
{
    const std::string h = HostPath(full);
    if (h.empty())
        return OSAL_INVALID_FILE_ATTRIBUTES;
    return OSAL_getFileAttributes(h.c_str());
}

bool IsDir(const NVX_String& full)
{
    const uint32_t a = Attributes(full);
    // The invalid value has to be ruled out first: it is a marker, not a set of bits, and testing
    // the directory bit on it could make a missing path look like a directory.
    return a != OSAL_INVALID_FILE_ATTRIBUTES && (a & kFileAttrDirectory) != 0;
}

// Joins with exactly one added backslash when dir lacks one: "a" and "b" give "a\b", and "a\" and
// "b" give the same. An empty dir also gets the backslash, so "b" becomes "\b".
NVX_String Child(const NVX_String& dir, const NVX_String& name)
{
    NVX_String r(dir);
    if (r.IsEmpty() || r.GetAt(r.GetLength() - 1) != L'\\')
        r += L'\\';
    r += name;
    return r;
}

NVX_String EntryName(const WIN32_FIND_DATA& data)
{
    return NVX_String(data.cFileNameA);
}

// The entries for the directory itself and its parent, which a directory walk has to skip so that
// it looks at the contents alone.
bool IsDotEntry(const WIN32_FIND_DATA& data)
{
    return std::strcmp(data.cFileNameA, ".") == 0 || std::strcmp(data.cFileNameA, "..") == 0;
}

// Recognizes the names ReplacePaths and ClaimTemp build, numbered ones included: ".a.txt.qxtmp"
// and ".a.txt.1.qxtmp" both match.
bool IsReplaceLeftover(const NVX_String& name)
{
    const NVX_String suffix(kReplaceSuffix);
    // The length test asks for at least one character between the leading dot and the suffix. The
    // suffix has 6 characters, so ".a.qxtmp" with 8 passes, while "..qxtmp" with 7 does not.
    return name.GetAt(0) == L'.' && name.GetLength() > suffix.GetLength() + 1 &&
           name.Right(suffix.GetLength()) == suffix;
}

}  // namespace qxfile

using namespace qxfile;

namespace {

// ---- Open-file tracker ---------------------------------------------------------
//
// Every handle the layer opened, with what FileClose must do for it. The
// backup's count of open files follows the entries.

struct OpenEntry {
    // Decides how FileClose ends the handle: a plain close, or Commit, which moves the new file
    // over its target.
    bool replace = false;
    // Set by MarkFailed once a write, seek or resize on the handle went wrong, and not cleared
    // again. Commit then drops the new file, so a later write that succeeds cannot make an
    // incomplete file replace the target.
    bool failed = false;
    // Host paths of the new file and of the file it is to replace. Both stay empty for a handle
    // that is not a replacing write.
    std::string tempHost;
    std::string targetHost;
    std::string target;  // the device path of the file (a replacing write's target)
};

// Once per fault and once at its end, in the debug log and the System log.
void ReportStoreFault(const char* target, bool recovered)
{
    // The path is cut at 100 characters, so the longest message, 13 + 100 + 25 characters and the
    // terminator, fits the 160 bytes.
    char line[160];
    if (recovered)
        std::snprintf(line, sizeof line, "Stored %.100s again", target);
    else
        std::snprintf(line, sizeof line, "Cannot store %.100s: storage full or failing", target);
    PrintDebugString("%s", line);
    LogSystemEvent(line);
}

// Writes that did not reach the storage, counted per thread (a caller
// tells by the count whether its own writes went through).
thread_local uint32_t t_storeFailures = 0;

// A set of device paths shared by threads.
class PathSet {
public:
    PathSet() { OSAL_criticalsection_initialize(&cs_); }
    // True when the path was not in the set.
    bool Insert(const std::string& path)
    {
        OSAL_criticalsection_enter(&cs_);
        const bool added = paths_.insert(path).second;
        OSAL_criticalsection_leave(&cs_);
        return added;
    }
    // True when the path was in the set.
    bool Erase(const std::string& path)
    {
        OSAL_criticalsection_enter(&cs_);
        // The set is empty as long as nothing has gone wrong, and the size test then saves the
        // lookup.
        const bool was = !paths_.empty() && paths_.erase(path) != 0;
        OSAL_criticalsection_leave(&cs_);
        return was;
    }
    bool Has(const std::string& path)
    {
        OSAL_criticalsection_enter(&cs_);
        const bool has = paths_.count(path) != 0;
        OSAL_criticalsection_leave(&cs_);
        return has;
    }

private:
    OSAL_CRITICAL_SECTION cs_;
    std::set<std::string> paths_;
};

// The targets whose last replacing write failed: reported once until one
// is stored again.
class StoreFaults {
public:
    // Counts each failure for the calling thread but logs just the first one of a target, so a
    // full storage does not flood the log with the same line at every retry.
    void Failed(const std::string& target)
    {
        ++t_storeFailures;
        if (failed_.Insert(target))
            ReportStoreFault(target.c_str(), false);
    }
    // Called after each replacing write that got through. Erase is true just when the target had
    // failed before, so ordinary writes log nothing, and the next failure is reported afresh.
    void Stored(const std::string& target)
    {
        if (failed_.Erase(target))
            ReportStoreFault(target.c_str(), true);
    }

private:
    PathSet failed_;
};

// Callers reach the one shared instance here; the static's initialization is thread-safe, so the
// first use may come from more than one thread.
StoreFaults& Faults()
{
    static StoreFaults* f = new StoreFaults;  // never destroyed: writes may come late at exit
    return *f;
}

// Holds the entry of each open handle and the names of new files in use, both under one lock. Add
// and Take keep the map in step with BackupGuard: Add enters the handle itself, while the caller
// of Take has to leave it when the file is finished.
class Tracker {
public:
    Tracker() { OSAL_criticalsection_initialize(&cs_); }

    void Add(OSAL_FILE f, OpenEntry e)
    {
        OSAL_criticalsection_enter(&cs_);
        // An entry under the same number means its descriptor was closed
        // behind the layer's back and reused: end its count.
        const bool stale = open_.count(f) != 0;
        open_[f] = std::move(e);
        OSAL_criticalsection_leave(&cs_);
        // The stale handle had entered the guard once, and its own FileClose can no longer balance
        // that because the entry is replaced. Both guard calls come after the lock is released, so
        // the guard is not called with the tracker locked.
        if (stale)
            BackupGuard::Leave(f);
        BackupGuard::Enter(f);
    }

    // Moves the entry out and removes it in one step, so of two threads closing the same handle
    // one gets it and the other gets false. The guard is left untouched here; FileClose and
    // FileDiscard leave it once the descriptor is closed.
    bool Take(OSAL_FILE f, OpenEntry* out)
    {
        OSAL_criticalsection_enter(&cs_);
        auto it = open_.find(f);
        const bool found = it != open_.end();
        if (found) {
            *out = std::move(it->second);
            open_.erase(it);
        }
        OSAL_criticalsection_leave(&cs_);
        return found;
    }

    // A handle without an entry is ignored, so WriteChecked can call this without knowing how the
    // file was opened.
    void MarkFailed(OSAL_FILE f)
    {
        OSAL_criticalsection_enter(&cs_);
        auto it = open_.find(f);
        if (it != open_.end())
            it->second.failed = true;
        OSAL_criticalsection_leave(&cs_);
    }

    // The new file of a replacing write: the plain hidden name, or, while
    // another write of the same file has that one, a numbered one beside it,
    // so two writers never write into one new file. Held until Release.
    std::string ClaimTemp(const std::string& plain)
    {
        // Looking for a free name and inserting it happen under one lock; otherwise two threads
        // could both find the same name unused.
        OSAL_criticalsection_enter(&cs_);
        std::string name = plain;
        const std::string suffix = ".qxtmp";
        // Cuts the suffix so the number goes before it: "/d/.a.txt.qxtmp" has the stem
        // "/d/.a.txt", and a second writer gets "/d/.a.txt.1.qxtmp", a third "/d/.a.txt.2.qxtmp".
        // The plain name must therefore end in the suffix.
        const std::string stem = plain.substr(0, plain.size() - suffix.size());
        for (uint32_t n = 1; temps_.count(name) != 0; ++n)
            name = stem + "." + std::to_string(n) + suffix;
        temps_.insert(name);
        OSAL_criticalsection_leave(&cs_);
        return name;
    }

    // Comes after the new file was renamed or deleted. Released earlier, the name could go to
    // another writer whose file would then be the one moved or removed.
    void ReleaseTemp(const std::string& name)
    {
        OSAL_criticalsection_enter(&cs_);
        temps_.erase(name);
        OSAL_criticalsection_leave(&cs_);
    }

    // Returns a copy, since the entry may be taken by another thread as soon as the lock is
    // released. Empty for an unknown handle.
    std::string TargetOf(OSAL_FILE f)
    {
        OSAL_criticalsection_enter(&cs_);
        auto it = open_.find(f);
        std::string t = it != open_.end() ? it->second.target : std::string();
        OSAL_criticalsection_leave(&cs_);
        return t;
    }

    // Lets CopyFull set attributes on the new file by path while its handle is still open. Empty
    // for an unknown handle or one that is not a replacing write.
    std::string TempOf(OSAL_FILE f)
    {
        OSAL_criticalsection_enter(&cs_);
        auto it = open_.find(f);
        std::string t = it != open_.end() ? it->second.tempHost : std::string();
        OSAL_criticalsection_leave(&cs_);
        return t;
    }

    uint32_t Count()
    {
        OSAL_criticalsection_enter(&cs_);
        const auto n = static_cast<uint32_t>(open_.size());
        OSAL_criticalsection_leave(&cs_);
        return n;
    }

private:
    OSAL_CRITICAL_SECTION cs_;
    std::map<OSAL_FILE, OpenEntry> open_;
    std::set<std::string> temps_;
};

Tracker& Open()
{
    static Tracker t;
    return t;
}

constexpr uint32_t kAccessRW = OSAL_ACCESS_READ | OSAL_ACCESS_WRITE;
constexpr uint32_t kShareRW = OSAL_SHARE_READ | OSAL_SHARE_WRITE;

// The hidden file beside full that a replacing write goes to; false when
// full names no file.
bool ReplacePaths(const NVX_String& full, NVX_String* parent, NVX_String* temp)
{
    // Splits at the last backslash: "\d\a.txt" gives the parent "\d" and the new file
    // "\d\.a.txt.qxtmp". A path without a backslash or ending in one is refused.
    const int slash = full.ReverseFind(L'\\');
    const NVX_String name = full.Mid(slash + 1);
    if (slash < 0 || name.IsEmpty())
        return false;
    *parent = full.Left(slash);
    *temp = *parent + L"\\." + name + kReplaceSuffix;
    return true;
}

// Opens a new file beside the target and tracks it as a replacing write; the target itself is not
// touched until FileClose reaches Commit. On failure the claimed name is given back and the
// failure is counted, so the caller has nothing to clean up.
OSAL_FILE CreateReplaceFull(const NVX_String& full, uint32_t attributes, bool createParents)
{
    NVX_String parent, temp;
    if (!ReplacePaths(full, &parent, &temp))
        return OSAL_INVALID_FILE;
    OpenEntry e;
    e.replace = true;
    e.targetHost = HostPath(full);
    e.target = full.Narrow();
    const size_t slash = e.targetHost.rfind('/');
    // Without a slash there is no directory to put the new file in. Nothing has been claimed yet,
    // so recording the failure is enough.
    if (slash == std::string::npos) {
        Faults().Failed(e.target);
        return OSAL_INVALID_FILE;
    }
    // The new file beside the target as the host names it: no second walk
    // of the path for a name that does not exist yet.
    e.tempHost = Open().ClaimTemp(e.targetHost.substr(0, slash + 1) + "." + e.targetHost.substr(slash + 1) +
                                  NVX_String(kReplaceSuffix).Narrow());
    // May run twice, hence the entry is copied into the tracker and not moved. The operation stays
    // entered in the guard until Add has entered the handle, so there is no moment between the two
    // when the backup's count misses this file.
    const auto create = [&] {
        BackupGuard::Enter(kBackupOpCreateFile);
        BackupGuard::WaitIdle();
        const OSAL_FILE f =
            OSAL_createFile(e.tempHost.c_str(), kAccessRW, kShareRW, OSAL_CREATE_ALWAYS, attributes);
        if (FileHandleValid(f))
            Open().Add(f, e);
        BackupGuard::Leave(kBackupOpCreateFile);
        return f;
    };
    OSAL_FILE f = create();
    // The parents only when the file could not be made (they exist almost
    // always: no directory call per write).
    if (!FileHandleValid(f) && createParents && !parent.IsEmpty() && DirCreate(parent, true))
        f = create();
    // Both tries have failed. The claim has to go, or later writes of this target would be pushed
    // to numbered names.
    if (!FileHandleValid(f)) {
        Open().ReleaseTemp(e.tempHost);
        Faults().Failed(e.target);
    }
    return f;
}

}  // namespace

// ---- Batched replacing writes ----------------------------------------------------------

struct FileSyncBatch::Entry {
    // One closed but not yet renamed write. The batch owns the entry from Hold to the end of
    // Finish, and PendingRenames keeps a bare pointer to it until Rename takes it out.
    std::string tempHost;
    std::string targetHost;
    std::string target;
    // The caller's number for the write, handed back by Finish when the write did not reach its
    // target.
    uint32_t tag = 0;
    bool superseded = false;  // a later write of the target came first
};

namespace {

// The batch joined by the current thread, or null when replacing writes are stored at once. Being
// per thread, a batch on one thread does not change how files close on another.
thread_local FileSyncBatch* t_batch = nullptr;
thread_local uint32_t t_batchTag = 0;

// The newest batched write of each target not renamed yet. A write of the
// same target closed later supersedes it; the check and the rename of a
// batched write are one step under the lock, so an older content never
// lands over a newer one.
class PendingRenames {
public:
    // Makes e the newest write of its target. If two writes of one file are held, the first is
    // marked superseded and the second takes the slot, so the first is dropped at Finish whichever
    // batch it belongs to.
    void Hold(FileSyncBatch::Entry* e)
    {
        std::lock_guard<std::mutex> g(m_);
        FileSyncBatch::Entry*& slot = latest_[e->targetHost];
        if (slot != nullptr)
            slot->superseded = true;
        slot = e;
        count_.store(latest_.size());
    }
    // A write of the target that is stored now (not batched).
    void Supersede(const std::string& targetHost)
    {
        // Lets writes outside a batch skip the lock while no batched write is waiting, which is
        // why the count is kept beside the map as an atomic.
        if (count_.load() == 0)
            return;
        std::lock_guard<std::mutex> g(m_);
        auto it = latest_.find(targetHost);
        if (it == latest_.end())
            return;
        // The entry is marked and taken out of the map but not freed: its batch still holds it and
        // will delete its new file in Finish.
        it->second->superseded = true;
        latest_.erase(it);
        count_.store(latest_.size());
    }
    enum class Outcome { Renamed, Superseded, Failed };
    // Renames the batched write over its target unless a later one came
    // first; synced: its new file is on the storage.
    Outcome Rename(FileSyncBatch::Entry* e, bool synced)
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = latest_.find(e->targetHost);
        // The slot is cleared only if it still points to this entry, since a later write may own
        // it by now. It must be cleared before returning, whatever the outcome, because Finish
        // deletes the entry right after.
        if (it != latest_.end() && it->second == e) {
            latest_.erase(it);
            count_.store(latest_.size());
        }
        // Checked before synced: a write that a newer one has replaced is no failure, even if its
        // own data did not reach the storage.
        if (e->superseded)
            return Outcome::Superseded;
        if (!synced)
            return Outcome::Failed;
        return OSAL_moveFile(e->tempHost.c_str(), e->targetHost.c_str()) == OSAL_OK ? Outcome::Renamed
                                                                                     : Outcome::Failed;
    }

private:
    std::mutex m_;
    std::map<std::string, FileSyncBatch::Entry*> latest_;
    std::atomic<size_t> count_{0};
};

// One list for all batches, because a later write of the same target may come from another batch
// or from none.
PendingRenames& PendingTargets()
{
    static PendingRenames* p = new PendingRenames;  // never destroyed: writes may come late at exit
    return *p;
}

// The new file of one write on the storage (the batch's sync failed).
bool SyncHostFile(const std::string& host)
{
    const OSAL_FILE f = OSAL_createFile(host.c_str(), kAccessRW, kShareRW, OSAL_OPEN_EXISTING, kFileAttrNormal);
    if (!FileHandleValid(f))
        return false;
    // The file is closed even when the flush failed, and either failure makes the result false.
    bool ok = OSAL_flushFile(f) == OSAL_OK;
    ok = OSAL_closeFile(f) == OSAL_OK && ok;
    return ok;
}

// Ends a replacing write whose entry was already taken from the tracker. The order is flush,
// close, rename: the content is on the storage before the target's name points to it, so the
// target holds either the old content or the whole new one. In each path that ends here the claim
// is released last.
bool Commit(OSAL_FILE f, const OpenEntry& e)
{
    // An incomplete file must not replace the target. The new file is thrown away without a flush,
    // and the old content stays.
    if (e.failed) {
        OSAL_closeFile(f);
        OSAL_deleteFile(e.tempHost.c_str());
        Open().ReleaseTemp(e.tempHost);
        Faults().Failed(e.target);
        return false;
    }
    // Inside a batch the flush is left to Finish, which syncs many files at once. The true
    // returned here therefore means only that the write was accepted; whether it was stored shows
    // in the tags Finish returns.
    if (t_batch != nullptr) {
        if (OSAL_closeFile(f) != OSAL_OK) {
            OSAL_deleteFile(e.tempHost.c_str());
            Open().ReleaseTemp(e.tempHost);
            Faults().Failed(e.target);
            return false;
        }
        // The new file keeps its name (and its claim) until the batch ends.
        t_batch->Hold(e.tempHost, e.targetHost, e.target, t_batchTag);
        return true;
    }
    // A failed flush does not skip the close, or the descriptor would leak; the result is false if
    // either call fails.
    bool ok = OSAL_flushFile(f) == OSAL_OK;
    ok = OSAL_closeFile(f) == OSAL_OK && ok;
    if (ok) {
        BackupGuard::WaitIdle();
        // Comes before the rename: a batched older write that is still waiting is cancelled first,
        // so it cannot be renamed over this newer content afterwards.
        PendingTargets().Supersede(e.targetHost);
        ok = OSAL_moveFile(e.tempHost.c_str(), e.targetHost.c_str()) == OSAL_OK;
    }
    if (!ok)
        OSAL_deleteFile(e.tempHost.c_str());
    Open().ReleaseTemp(e.tempHost);
    if (ok)
        Faults().Stored(e.target);
    else
        Faults().Failed(e.target);
    return ok;
}

// Writes all of buffer or marks the handle failed.
uint32_t WriteChecked(OSAL_FILE file, const void* buffer, uint32_t length)
{
    uint32_t n = 0;
    // A short write counts as a failure too, even when the call itself reports success. The return
    // value still tells how many bytes went out.
    if (OSAL_writeFile(file, buffer, length, &n) != OSAL_OK || n != length)
        Open().MarkFailed(file);
    return n;
}

bool HostExists(const std::string& host)
{
    return !host.empty() && OSAL_getFileAttributes(host.c_str()) != OSAL_INVALID_FILE_ATTRIBUTES;
}

}  // namespace

namespace qxfile {

// Opens an existing file by full path and tracks it; a missing file is not created. Writes through
// this handle change the file in place, unlike those of CreateReplaceFull.
OSAL_FILE OpenFull(const NVX_String& full, bool readOnly)
{
    const std::string h = HostPath(full);
    if (h.empty())
        return OSAL_INVALID_FILE;
    const OSAL_FILE f = OSAL_createFile(h.c_str(), readOnly ? OSAL_ACCESS_READ : kAccessRW, kShareRW,
                                        OSAL_OPEN_EXISTING, kFileAttrNormal);
    if (FileHandleValid(f)) {
        OpenEntry e;
        // Kept so that a damage report that has just the handle can name the file, through
        // TargetOf.
        e.target = full.Narrow();
        Open().Add(f, std::move(e));
    }
    return f;
}

bool DeleteFileFull(const NVX_String& full)
{
    const std::string h = HostPath(full);
    if (h.empty())
        return false;
    const uint32_t a = OSAL_getFileAttributes(h.c_str());
    // A file that is not there counts as deleted, so repeating a delete succeeds.
    if (a == OSAL_INVALID_FILE_ATTRIBUTES)
        return true;
    BackupGuard::Enter(kBackupOpDeleteFile);
    BackupGuard::WaitIdle();
    // A link is removed itself; its target (maybe outside the tree) keeps
    // its attributes.
    if ((a & OSAL_FILE_ATTRIBUTE_SYMLINK) == 0)
        OSAL_setFileAttributes(h.c_str(), kFileAttrNormal);
    const bool ok = OSAL_deleteFile(h.c_str()) == OSAL_OK;
    BackupGuard::Leave(kBackupOpDeleteFile);
    // Done after the delete succeeded; if it fails the file is still there and so are its stored
    // attributes.
    if (ok)
        ForgetDosAttributes(full);
    return ok;
}

}  // namespace qxfile

// To learn whether its own writes were stored, a caller compares the value before and after: 3
// before and 4 after means one failed. Batched writes that fail in Finish count for the thread
// that runs Finish.
uint32_t FileStoreFailures()
{
    return t_storeFailures;
}

namespace {

// The files reported damaged in this process.
PathSet& Damaged()
{
    static PathSet* d = new PathSet;  // never destroyed: readers may run late at exit
    return *d;
}

// Maps the path first, so that different spellings that map to one file share one report. A null
// path gives an empty key, which ReportDamaged ignores.
std::string DamageKey(const char* path)
{
    return path != nullptr ? MapDataPath(path).Narrow() : std::string();
}

// Insert is both the test and the mark, so when several threads find the same damage, one of them
// logs it. Nothing removes a path from the set: a file is reported once in the life of the
// process.
void ReportDamaged(const std::string& key, const char* problem, const char* action)
{
    if (key.empty() || !Damaged().Insert(key))
        return;
    char line[200];
    std::snprintf(line, sizeof line, "Damaged file %.100s (%.30s): %.60s", key.c_str(), problem ? problem : "",
                  action ? action : "");
    PrintDebugString("%s", line);
    LogSystemEvent(line);
}

}  // namespace

void ReportDamagedFile(const char* path, const char* problem, const char* action)
{
    ReportDamaged(DamageKey(path), problem, action);
}

// Uses the path noted when the handle was opened. A handle with no entry or no noted path gives an
// empty key and no report.
void ReportDamagedFile(OSAL_FILE file, const char* problem, const char* action)
{
    ReportDamaged(Open().TargetOf(file), problem, action);
}

// An empty key is not stored by ReportDamaged, so a null path is answered with false.
bool FileReportedDamaged(const char* path)
{
    return Damaged().Has(DamageKey(path));
}

// Measures the free space at each call and logs just the changes. Replacing writes do not ask this
// themselves; the caller decides what to refuse.
bool StorageTakesWrites()
{
    // 0 not known yet, 1 room, 2 full.
    static std::atomic<int> state{0};
    const int64_t free = OSAL_getFreeSpace(HostPath(NVX_String(kDataTreePrefix)).c_str());
    // A negative value means the space could not be read. That counts as room, so a failed query
    // does not stop the writes.
    const bool room = free < 0 || free >= kStoreRoomBytes;
    const int now = room ? 1 : 2;
    // The exchange hands each change of state to one thread, so calls at the same time do not log
    // it twice.
    const int before = state.exchange(now);
    // A first call that finds room changes 0 to 1 and stays silent; a first call that finds the
    // storage full changes 0 to 2 and is logged. After that, both 1 to 2 and 2 to 1 are logged.
    if (before != now && (before != 0 || !room)) {
        char line[128];
        if (room)
            std::snprintf(line, sizeof line, "Storage has room again: host writes are taken");
        else
            std::snprintf(line, sizeof line, "Storage full (%lld bytes free): host writes are refused",
                          static_cast<long long>(free));
        PrintDebugString("%s", line);
        LogSystemEvent(line);
    }
    return room;
}

// ---- Files by handle --------------------------------------------------------------

OSAL_FILE FileOpen(NVX_String& path, FileFlag noMap)
{
    NVX_String full;
    if (!Resolve(path, noMap, &full))
        return OSAL_INVALID_FILE;
    return OpenFull(full);
}

OSAL_FILE FileOpen(const char* path)
{
    NVX_String p(path);
    return FileOpen(p);
}

OSAL_FILE FileOpenRead(NVX_String& path, FileFlag noMap)
{
    NVX_String full;
    if (!Resolve(path, noMap, &full))
        return OSAL_INVALID_FILE;
    return OpenFull(full, true);
}

// Resolves a temporary, as the caller's text cannot take the mapped path back.
OSAL_FILE FileOpenRead(const char* path)
{
    NVX_String full;
    if (!ResolveCopy(NVX_String(path), false, &full))
        return OSAL_INVALID_FILE;
    return OpenFull(full, true);
}

OSAL_FILE FileOpen(const NVX_String& dir, const NVX_String& file)
{
    NVX_String p = JoinDirFile(dir, file);
    return FileOpen(p);
}

OSAL_FILE FileOpen(const char* dir, const char* file)
{
    return FileOpen(NVX_String(dir), NVX_String(file));
}

// Makes an empty file and any missing parent directories. A file that exists is opened and cut to
// length 0, so it keeps the attributes it has and the attributes argument applies to a new file
// alone. The old content is gone at once; FileCreateReplace keeps it until the close.
OSAL_FILE FileCreate(NVX_String& path, uint32_t attributes, FileFlag noMap)
{
    NVX_String full;
    if (!Resolve(path, noMap, &full))
        return OSAL_INVALID_FILE;
    const int slash = full.ReverseFind(L'\\');
    if (slash < 0)
        return OSAL_INVALID_FILE;
    // A slash at position 0 means the file lies directly in the root, which has no parent to
    // create.
    if (slash > 0) {
        NVX_String parent = full.Left(slash);
        if (!DirCreate(parent, true))
            return OSAL_INVALID_FILE;
    }
    OSAL_FILE f = OpenFull(full);
    if (FileHandleValid(f)) {
        BackupGuard::WaitIdle();
        if (OSAL_truncateFile(f, 0) != OSAL_OK) {
            // FileClose and not a bare close, since OpenFull has already put the handle in the
            // tracker and the guard.
            FileClose(f);
            return OSAL_INVALID_FILE;
        }
        return f;
    }
    const std::string h = HostPath(full);
    // Entered before the file is made and left after Add, as in CreateReplaceFull, so the creation
    // and the open handle follow each other in the guard without a gap.
    BackupGuard::Enter(kBackupOpCreateFile);
    BackupGuard::WaitIdle();
    f = OSAL_createFile(h.c_str(), kAccessRW, kShareRW, OSAL_CREATE_ALWAYS, attributes);
    if (FileHandleValid(f))
        Open().Add(f, OpenEntry{});
    BackupGuard::Leave(kBackupOpCreateFile);
    if (FileHandleValid(f))
        ForgetDosAttributes(full);  // a new file has none of an old one's
    return f;
}

OSAL_FILE FileCreate(const char* path, uint32_t attributes)
{
    NVX_String p(path);
    return FileCreate(p, attributes);
}

OSAL_FILE FileCreate(const NVX_String& dir, const NVX_String& file, uint32_t attributes)
{
    NVX_String p = JoinDirFile(dir, file);
    return FileCreate(p, attributes);
}

// Creates or empties the file, then reserves size bytes from its start. A size of 0 or less makes
// FileAllocate fail, and the handle is closed and an invalid one returned; the file itself stays
// behind.
OSAL_FILE FileCreateAllocated(NVX_String& path, int64_t size, uint32_t reserved)
{
    OSAL_FILE f = FileCreate(path, kFileAttrNormal);
    if (!FileHandleValid(f))
        return OSAL_INVALID_FILE;
    if (!FileAllocate(f, size, reserved)) {
        FileClose(f);
        return OSAL_INVALID_FILE;
    }
    return f;
}

OSAL_FILE FileCreateAllocated(const char* path, int64_t size, uint32_t reserved)
{
    NVX_String p(path);
    return FileCreateAllocated(p, size, reserved);
}

// Ends a tracked handle and sets the caller's variable to invalid, so a second close of that
// variable returns false. For a replacing write this is the moment the target changes, so its
// result has to be checked.
bool FileClose(OSAL_FILE& file)
{
    if (!FileHandleValid(file))
        return false;
    const OSAL_FILE f = file;
    file = OSAL_INVALID_FILE;
    OpenEntry e;
    // The entry is taken before the descriptor is closed. Once closed, its number may be given to
    // a file another thread opens, and that file's entry must not be the one removed.
    if (!Open().Take(f, &e)) {
        QX_LOCATION();
        PrintDebugString("FileClose: handle %d is not open in the file layer", f);
        return false;
    }
    const bool ok = e.replace ? Commit(f, e) : OSAL_closeFile(f) == OSAL_OK;
    // After Commit, so the backup's count includes the file until its rename is through.
    BackupGuard::Leave(f);
    return ok;
}

// Closes without storing: the new file of a replacing write is deleted and the target keeps its
// old content. For other handles it is a plain close, and what was already written stays written.
bool FileDiscard(OSAL_FILE& file)
{
    if (!FileHandleValid(file))
        return false;
    const OSAL_FILE f = file;
    file = OSAL_INVALID_FILE;
    OpenEntry e;
    if (!Open().Take(f, &e))
        return false;
    const bool ok = OSAL_closeFile(f) == OSAL_OK;
    if (e.replace) {
        OSAL_deleteFile(e.tempHost.c_str());
        Open().ReleaseTemp(e.tempHost);
        // Given up after a write the storage did not take.
        if (e.failed)
            Faults().Failed(e.target);
    }
    BackupGuard::Leave(f);
    return ok;
}

uint32_t FileRead(OSAL_FILE file, void* buffer, uint32_t length, int64_t offset)
{
    if (!FileHandleValid(file) || buffer == nullptr)
        return 0;
    // An offset of -1 means from the current position, so repeated calls read on through the file;
    // any other value seeks first.
    if (offset != -1 && OSAL_setFilePointer(file, offset, 0, nullptr) != OSAL_OK)
        return 0;
    uint32_t n = 0;
    // The count is the whole answer: end of file and a failed read both show as fewer bytes than
    // asked for, down to 0.
    OSAL_readFile(file, buffer, length, &n);
    return n;
}

uint32_t FileWrite(OSAL_FILE file, const void* buffer, uint32_t length, int64_t offset)
{
    if (!FileHandleValid(file) || buffer == nullptr)
        return 0;
    if (offset != -1 && OSAL_setFilePointer(file, offset, 0, nullptr) != OSAL_OK) {
        // The data would be missing from the file, so the handle is marked just as for a failed
        // write. A replacing write then cannot be committed even if its later writes succeed.
        Open().MarkFailed(file);
        return 0;
    }
    BackupGuard::WaitIdle();
    return WriteChecked(file, buffer, length);
}

uint32_t FileAppend(OSAL_FILE file, const void* buffer, uint32_t length)
{
    if (!FileHandleValid(file) || buffer == nullptr)
        return 0;
    // Origin 2 is the end of the file, so the data goes behind the existing content wherever the
    // position was before.
    if (OSAL_setFilePointer(file, 0, 2, nullptr) != OSAL_OK) {
        Open().MarkFailed(file);
        return 0;
    }
    BackupGuard::WaitIdle();
    return WriteChecked(file, buffer, length);
}

bool FileSeek(OSAL_FILE file, int64_t offset, int origin)
{
    return FileHandleValid(file) && OSAL_setFilePointer(file, offset, origin, nullptr) == OSAL_OK;
}

int64_t FileTell(OSAL_FILE file)
{
    return FileHandleValid(file) ? OSAL_getFilePointer(file) : -1;
}

// Invalid handles and failed queries give 0, the same as an empty file; a caller that must tell
// them apart has to check the handle first.
int64_t FileGetSize(OSAL_FILE file)
{
    if (!FileHandleValid(file))
        return 0;
    const int64_t n = OSAL_getFileSize(file);
    return n < 0 ? 0 : n;
}

bool FileTruncate(OSAL_FILE file, int64_t size)
{
    // The end of file is set at the current position, so the seek must come first. Afterwards the
    // position stays at size.
    if (!FileHandleValid(file) || size < 0 || OSAL_setFilePointer(file, size, 0, nullptr) != OSAL_OK)
        return false;
    BackupGuard::WaitIdle();
    if (OSAL_setEndOfFile(file) != OSAL_OK) {
        Open().MarkFailed(file);
        return false;
    }
    return true;
}

bool FileAllocate(OSAL_FILE file, int64_t length, uint32_t /*reserved*/)
{
    if (!FileHandleValid(file))
        return false;
    BackupGuard::WaitIdle();
    const int64_t size = OSAL_getFileSize(file);
    // The new space starts at the present end: a file of 1000 bytes with length 500 asks for 500
    // bytes from offset 1000. A length of 0 or less is a failure and marks the handle, so a
    // replacing write is then not stored.
    if (size < 0 || length <= 0 || OSAL_allocateFile(file, size, length) != OSAL_OK) {
        Open().MarkFailed(file);
        return false;
    }
    return true;
}

// Copies the whole source, from its start, to the end of destination. Both positions are moved and
// not restored, and both handles stay open.
bool FileAppendFrom(OSAL_FILE destination, OSAL_FILE source)
{
    if (!FileHandleValid(destination) || !FileHandleValid(source))
        return false;
    if (OSAL_setFilePointer(destination, 0, 2, nullptr) != OSAL_OK ||
        OSAL_setFilePointer(source, 0, 0, nullptr) != OSAL_OK)
        return false;
    BackupGuard::WaitIdle();
    std::vector<uint8_t> piece(8192);
    // Stays false when the source has no bytes, so appending an empty file returns false.
    bool written = false;
    for (;;) {
        uint32_t n = 0;
        // 20000 bytes go over as 8192, 8192 and 3616; the next read gives 0 and ends the loop with
        // the result of the last piece.
        OSAL_readFile(source, piece.data(), static_cast<uint32_t>(piece.size()), &n);
        if (n == 0)
            break;
        // A piece that did not go out ends the copy: a later piece written
        // behind a gap would report a broken file as good.
        written = WriteChecked(destination, piece.data(), n) == n;
        if (!written)
            break;
    }
    return written;
}

// ---- Replacing writes ----------------------------------------------------------------

OSAL_FILE FileCreateReplace(NVX_String& path, uint32_t attributes, FileFlag noMap)
{
    NVX_String full;
    if (!Resolve(path, noMap, &full))
        return OSAL_INVALID_FILE;
    return CreateReplaceFull(full, attributes, true);
}

OSAL_FILE FileCreateReplace(const char* path, uint32_t attributes)
{
    NVX_String p(path);
    return FileCreateReplace(p, attributes);
}

// Replaces the whole file with data: create, write, close. If any step fails the target is as it
// was before. Null data is accepted with length 0 and gives an empty file. Inside a joined batch,
// true means held for Finish, not stored yet.
bool FileWriteAtomic(NVX_String& path, const void* data, uint32_t length, uint32_t attributes, FileFlag noMap)
{
    if (data == nullptr && length != 0)
        return false;
    OSAL_FILE f = FileCreateReplace(path, attributes, noMap);
    if (!FileHandleValid(f))
        return false;
    if (length != 0 && FileWrite(f, data, length) != length) {
        FileDiscard(f);
        return false;
    }
    return FileClose(f);
}

bool FileWriteAtomic(const char* path, const void* data, uint32_t length, uint32_t attributes)
{
    NVX_String p(path);
    return FileWriteAtomic(p, data, length, attributes);
}

namespace {

// Copies through a replacing write, so the destination appears complete and with its attributes
// already set, or not at all. Without overwrite an existing destination makes it fail. An
// attributes value of 0 takes over the source's own.
bool CopyFull(const NVX_String& source, const NVX_String& destination, bool overwrite, uint32_t attributes,
              bool createParents)
{
    NVX_String src, dst;
    if (!NormalizePath(source, &src) || !NormalizePath(destination, &dst))
        return false;
    const std::string srcHost = HostPath(src), dstHost = HostPath(dst);
    const uint32_t srcAttr = OSAL_getFileAttributes(srcHost.c_str());
    if (srcAttr == OSAL_INVALID_FILE_ATTRIBUTES || (srcAttr & kFileAttrDirectory) != 0)
        return false;
    if (!overwrite && HostExists(dstHost))
        return false;
    // Opened past the tracker, so it has to be closed with OSAL_closeFile; FileClose would refuse
    // a handle it has no entry for.
    const OSAL_FILE in = OSAL_createFile(srcHost.c_str(), OSAL_ACCESS_READ, kShareRW, OSAL_OPEN_EXISTING, 0);
    if (!FileHandleValid(in))
        return false;
    OSAL_FILE out = CreateReplaceFull(dst, kFileAttrNormal, createParents);
    if (!FileHandleValid(out)) {
        OSAL_closeFile(in);
        return false;
    }
    std::vector<uint8_t> buf(65536);
    bool ok = true;
    for (;;) {
        uint32_t n = 0;
        // A read error must be told apart from the end of the file here, or a copy cut short would
        // be stored as a good one. FileRead gives just a count, hence the direct call.
        if (OSAL_readFile(in, buf.data(), static_cast<uint32_t>(buf.size()), &n) != OSAL_OK) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (FileWrite(out, buf.data(), n) != n) {
            ok = false;
            break;
        }
    }
    OSAL_closeFile(in);
    const uint32_t keep = OSAL_FILE_ATTRIBUTE_READONLY | OSAL_FILE_ATTRIBUTE_EXECUTABLE | kFileAttrNormal;
    const uint32_t a = attributes != 0 ? attributes : (srcAttr & keep);
    // Set on the new file before the rename, so the destination is not seen with the wrong
    // attributes. It comes after the last write, as a read-only attribute could get in the way of
    // writing.
    ok = ok && OSAL_setFileAttributes(Open().TempOf(out).c_str(), a) == OSAL_OK;
    // Another writer may have made the destination meanwhile.
    if (!ok || (!overwrite && HostExists(dstHost))) {
        // The destination stays as it is. A failure counts as a storage fault just when a write
        // had marked the handle, not when the source could not be read or the destination had
        // appeared.
        FileDiscard(out);
        return false;
    }
    return FileClose(out);
}

}  // namespace

bool FileCopyAtomic(const NVX_String& fullSource, const NVX_String& fullDestination, bool overwrite,
                    uint32_t attributes)
{
    return CopyFull(fullSource, fullDestination, overwrite, attributes, true);
}

uint32_t FileOpenHandleCount()
{
    return Open().Count();
}

// ---- Files by path ---------------------------------------------------------------------

// One handle operation on the file at path, opened for it and closed after;
// 0 when the file cannot be opened.
template <class Op>
static auto OnOpenedFile(NVX_String& path, FileFlag noMap, Op op)
{
    // The file must exist already: by path, FileWrite and FileAppend change a file in place but do
    // not create one.
    OSAL_FILE f = FileOpen(path, noMap);
    if (!FileHandleValid(f))
        return decltype(op(f)){0};
    const auto n = op(f);
    FileClose(f);
    return n;
}

uint32_t FileRead(NVX_String& path, void* buffer, uint32_t length, int64_t offset, FileFlag noMap)
{
    return OnOpenedFile(path, noMap, [&](OSAL_FILE f) { return FileRead(f, buffer, length, offset); });
}

uint32_t FileRead(const char* path, void* buffer, uint32_t length, int64_t offset)
{
    NVX_String p(path);
    return FileRead(p, buffer, length, offset, false);
}

// Writes into the existing file without replacing it, so a write cut short leaves a mix of old and
// new bytes. FileWriteAtomic is the one that keeps the old content on failure.
uint32_t FileWrite(NVX_String& path, const void* buffer, uint32_t length, int64_t offset, FileFlag noMap)
{
    return OnOpenedFile(path, noMap, [&](OSAL_FILE f) { return FileWrite(f, buffer, length, offset); });
}

uint32_t FileWrite(const char* path, const void* buffer, uint32_t length, int64_t offset)
{
    NVX_String p(path);
    return FileWrite(p, buffer, length, offset, false);
}

uint32_t FileAppend(NVX_String& path, const void* buffer, uint32_t length, FileFlag noMap)
{
    return OnOpenedFile(path, noMap, [&](OSAL_FILE f) { return FileAppend(f, buffer, length); });
}

uint32_t FileAppend(const char* path, const void* buffer, uint32_t length)
{
    NVX_String p(path);
    return FileAppend(p, buffer, length);
}

int64_t FileGetSize(NVX_String& path, FileFlag noMap)
{
    return OnOpenedFile(path, noMap, [](OSAL_FILE f) { return FileGetSize(f); });
}

int64_t FileGetSize(const char* path)
{
    NVX_String p(path);
    return FileGetSize(p);
}

int64_t FileGetSize(const char* dir, const char* file)
{
    NVX_String p = JoinDirFile(NVX_String(dir), NVX_String(file));
    return FileGetSize(p);
}

// Asks for attributes of any kind, so a directory exists here as well as a file.
bool FileExists(NVX_String& path, FileFlag noMap)
{
    NVX_String full;
    return Resolve(path, noMap, &full) && Attributes(full) != OSAL_INVALID_FILE_ATTRIBUTES;
}

bool FileExists(const char* path)
{
    NVX_String p(path);
    return FileExists(p);
}

bool FileExists(const char* dir, const char* file)
{
    NVX_String p = JoinDirFile(NVX_String(dir), NVX_String(file));
    return FileExists(p);
}

uint32_t FileGetAttributes(NVX_String& path, FileFlag noMap)
{
    NVX_String full;
    if (!Resolve(path, noMap, &full))
        return 0;
    const uint32_t a = Attributes(full);
    // Turns the invalid marker into 0, so callers can test single bits without checking for a
    // missing file first.
    return a == OSAL_INVALID_FILE_ATTRIBUTES ? 0 : a;
}

uint32_t FileGetAttributes(const char* path)
{
    NVX_String p(path);
    return FileGetAttributes(p);
}

uint32_t FileGetAttributes(const char* dir, const char* file)
{
    NVX_String p = JoinDirFile(NVX_String(dir), NVX_String(file));
    return FileGetAttributes(p);
}

bool FileSetAttributes(NVX_String& path, uint32_t attributes, FileFlag noMap)
{
    NVX_String full;
    if (!Resolve(path, noMap, &full))
        return false;
    BackupGuard::WaitIdle();
    return OSAL_setFileAttributes(HostPath(full).c_str(), attributes) == OSAL_OK;
}

bool FileSetAttributes(const char* path, uint32_t attributes)
{
    NVX_String p(path);
    return FileSetAttributes(p, attributes);
}

bool FileDelete(NVX_String& path, FileFlag noMap)
{
    NVX_String full;
    return Resolve(path, noMap, &full) && DeleteFileFull(full);
}

bool FileDelete(const char* path)
{
    NVX_String p(path);
    return FileDelete(p);
}

bool FileDelete(const char* dir, const char* file)
{
    NVX_String p = JoinDirFile(NVX_String(dir), NVX_String(file));
    return FileDelete(p);
}

bool FileMove(NVX_String& from, NVX_String& to, FileFlag noMap)
{
    NVX_String a, b;
    // Both paths are resolved before either result is tested, so with mapping on both arguments
    // are rewritten even if the first one fails.
    const bool okFrom = Resolve(from, noMap, &a);
    const bool okTo = Resolve(to, noMap, &b);
    if (!okFrom || !okTo)
        return false;
    BackupGuard::Enter(kBackupOpMoveFile);
    BackupGuard::WaitIdle();
    const bool ok = OSAL_moveFile(HostPath(a).c_str(), HostPath(b).c_str()) == OSAL_OK;
    BackupGuard::Leave(kBackupOpMoveFile);
    // The stored attributes follow the file after the move has succeeded; done earlier, a failed
    // move would leave them under a name without the file.
    if (ok)
        MoveDosAttributes(a, b);
    return ok;
}

bool FileMove(const char* from, const char* to)
{
    NVX_String a(from), b(to);
    return FileMove(a, b);
}

// The source is mapped into the data tree, the destination is only normalized. An existing
// destination file is not overwritten. Unless destinationIsFile is set, destination names a
// directory, which is created if missing, and the file keeps its name.
bool FileCopy(const NVX_String& source, const NVX_String& destination, FileFlag destinationIsFile)
{
    NVX_String src, dst;
    if (!MapPathInto(FileTree::Data, source, &src) || !NormalizePath(destination, &dst))
        return false;
    if (!destinationIsFile) {
        if (!IsDir(dst)) {
            BackupGuard::WaitIdle();
            if (!DirCreateTree(dst))
                return false;
        }
        const int slash = src.ReverseFind(L'\\');
        NVX_String joined(dst);
        // Drops a closing backslash, because the part taken from src brings its own: "\d\" and
        // "\s\a.txt" give "\d" + "\a.txt".
        if (joined.GetAt(joined.GetLength() - 1) == L'\\')
            joined = joined.Left(joined.GetLength() - 1);
        joined += src.Mid(slash);
        if (!NormalizePath(joined, &dst))
            return false;
    }
    BackupGuard::WaitIdle();
    return CopyFull(src, dst, false, 0, false);
}

bool FileCopy(const char* source, const char* destination, FileFlag destinationIsFile)
{
    return FileCopy(NVX_String(source), NVX_String(destination), destinationIsFile);
}

// Copies file under the same name into destinationDir. Here both sides are mapped, and the
// directory has to exist already, as no parents are created.
bool FileCopy(const NVX_String& dir, const NVX_String& file, const NVX_String& destinationDir)
{
    NVX_String src, dst;
    if (!MapPathInto(FileTree::Data, JoinDirFile(dir, file), &src) ||
        !MapPathInto(FileTree::Data, JoinDirFile(destinationDir, file), &dst))
        return false;
    BackupGuard::WaitIdle();
    return CopyFull(src, dst, false, 0, false);
}

// Neither path is mapped, so full paths are expected. The old destination remains if the copy
// fails.
bool FileCopyOverwrite(const NVX_String& source, const NVX_String& destination)
{
    BackupGuard::WaitIdle();
    return CopyFull(source, destination, true, 0, false);
}

bool FileCopyOverwrite(const char* source, const char* destination)
{
    return FileCopyOverwrite(NVX_String(source), NVX_String(destination));
}

// Compares sizes first, then the content in step from both handles. A file that cannot be opened
// makes the result false, and two empty files are equal.
bool FileCompare(const NVX_String& dir, const NVX_String& file1, const NVX_String& file2)
{
    OSAL_FILE a = FileOpen(dir, file1);
    OSAL_FILE b = FileOpen(dir, file2);
    bool same = FileHandleValid(a) && FileHandleValid(b) && FileGetSize(a) == FileGetSize(b);
    if (same) {
        uint8_t pa[100], pb[100];
        for (;;) {
            const uint32_t na = FileRead(a, pa, sizeof pa);
            const uint32_t nb = FileRead(b, pb, sizeof pb);
            // Comparing the counts first keeps memcmp within bytes both reads have filled. Two
            // files of 250 bytes are compared as 100, 100 and 50, and the read of 0 that follows
            // ends the loop.
            if (na != nb || std::memcmp(pa, pb, na) != 0) {
                same = false;
                break;
            }
            if (na == 0)
                break;
        }
    }
    // Reached on each path; FileClose just returns false for a handle that did not open.
    FileClose(a);
    FileClose(b);
    return same;
}

bool FileCompare(const char* dir, const char* file1, const char* file2)
{
    return FileCompare(NVX_String(dir), NVX_String(file1), NVX_String(file2));
}

// Goes through local time before splitting the value into date and time, so the seconds stand for
// the local clock. Times before the Unix epoch give 0, the value FileGetWriteTime also uses for no
// time.
uint32_t FileTimeToSeconds(const _FILETIME& time)
{
    _FILETIME local{};
    OSAL_fileTimeToLocalFileTime(&time, &local);
    const int64_t ns = OSAL_fileTimeToUnixNs(&local);
    if (ns < 0)
        return 0;
    OSAL_DateTime t{};
    OSAL_epochToDateTime(ns / 1000000000LL, &t);
    return DateTimeToSeconds(t);
}

uint32_t FileGetWriteTime(const NVX_String& path)
{
    NVX_String full;
    if (!MapPathInto(FileTree::Data, path, &full))
        return 0;
    const std::string h = HostPath(full);
    const uint32_t a = OSAL_getFileAttributes(h.c_str());
    if (a == OSAL_INVALID_FILE_ATTRIBUTES)
        return 0;
    if ((a & kFileAttrDirectory) == 0) {
        _FILETIME ft{};
        return OSAL_getFileTime(h.c_str(), &ft) == OSAL_OK ? FileTimeToSeconds(ft) : 0;
    }
    // For a directory the answer is the newest write time among its direct entries, not its own.
    // Subdirectories count with their own time but are not searched; an empty directory gives 0.
    uint32_t newest = 0;
    WIN32_FIND_DATA fd{};
    OSAL_DIR d = OSAL_findFirstFile((h + "/*").c_str(), &fd);
    if (d != nullptr) {
        do {
            if (IsDotEntry(fd))
                continue;
            const uint32_t s = FileTimeToSeconds(fd.ftLastWriteTime);
            if (s > newest)
                newest = s;
        } while (OSAL_findNextFile(d, &fd));
        OSAL_findClose(d);
    }
    return newest;
}

uint32_t FileGetWriteTime(const char* path)
{
    return FileGetWriteTime(NVX_String(path));
}

// ---- FileSyncBatch ---------------------------------------------------------------------

FileSyncBatch::Join::Join(FileSyncBatch& batch, uint32_t tag) : m_outer(t_batch), m_outerTag(t_batchTag)
{
    t_batch = &batch;
    t_batchTag = tag;
}

FileSyncBatch::Join::~Join()
{
    // Puts back what was set before, so Joins can be nested. They have to end in reverse order and
    // on the thread that made them, as the variables are per thread.
    t_batch = m_outer;
    t_batchTag = m_outerTag;
}

void FileSyncBatch::Hold(const std::string& tempHost, const std::string& targetHost, const std::string& target,
                         uint32_t tag)
{
    auto* e = new Entry{tempHost, targetHost, target, tag, false};
    std::lock_guard<std::mutex> g(m_lock);
    m_entries.push_back(e);
    // Still under the batch's lock, so Finish cannot take and delete the entry before
    // PendingTargets knows it. The lock order is batch first, then pending list; Finish gives up
    // the batch's lock before it calls Rename.
    PendingTargets().Hold(e);
}

size_t FileSyncBatch::Pending() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_entries.size();
}

// Puts the held writes on the storage and renames them over their targets. Returns the tags of
// those that failed, each tag once; an empty list means none failed. Superseded writes are not
// reported, as the newer write answers for the target.
std::vector<uint32_t> FileSyncBatch::Finish()
{
    std::vector<Entry*> entries;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Takes the whole list in one step, so the slow sync runs without the lock, and writes
        // held meanwhile wait for the next Finish.
        entries.swap(m_entries);
    }
    std::vector<uint32_t> failedTags;
    if (entries.empty())
        return failedTags;
    // One sync for every new file; should it fail, each file on its own.
    const bool synced = OSAL_syncfs() == OSAL_OK;
    for (Entry* e : entries) {
        const bool onStorage = synced || SyncHostFile(e->tempHost);
        BackupGuard::WaitIdle();
        const auto outcome = PendingTargets().Rename(e, onStorage);
        // Superseded and failed writes leave their new file behind, and it is removed here while
        // the name is still claimed.
        if (outcome != PendingRenames::Outcome::Renamed)
            OSAL_deleteFile(e->tempHost.c_str());
        Open().ReleaseTemp(e->tempHost);
        if (outcome == PendingRenames::Outcome::Renamed) {
            Faults().Stored(e->target);
        } else if (outcome == PendingRenames::Outcome::Failed) {
            Faults().Failed(e->target);
            if (std::find(failedTags.begin(), failedTags.end(), e->tag) == failedTags.end())
                failedTags.push_back(e->tag);
        }
        // Rename has taken the entry out of the pending list if it was still there, so no pointer
        // to it remains.
        delete e;
    }
    return failedTags;
}
