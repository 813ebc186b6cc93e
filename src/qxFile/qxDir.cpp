// Directories: creation, listings, deletion of trees, copies, cold store.
#include "qxFile/Backup.h"
#include "qxFile/qxFile.h"
#include "qxFile/DosAttributes.h"
#include "qxFile/qxFileInternal.h"

using namespace qxfile;

namespace {

// Calls fn(name, data) for every entry of the listing of a full pattern
// except "." and ".."; fn returns false to stop.
template <typename Fn>
void ForEachEntry(const NVX_String& fullPattern, Fn fn)
{
    // A pattern that cannot be turned into a host path, or a listing that does not open, simply
    // yields no entries. Callers therefore cannot tell a missing directory from an empty one here.
    const std::string h = HostPath(fullPattern);
    if (h.empty())
        return;
    WIN32_FIND_DATA fd{};
    OSAL_DIR d = OSAL_findFirstFile(h.c_str(), &fd);
    if (d == nullptr)
        return;
    do {
        // In a do-while loop, continue jumps to the condition, so skipping an entry still fetches
        // the next one.
        if (IsDotEntry(fd))
            continue;
        if (!fn(EntryName(fd), fd))
            break;
    } while (OSAL_findNextFile(d, &fd));
    OSAL_findClose(d);
}

bool IsLink(const WIN32_FIND_DATA& fd) { return (fd.dwFileAttributes & OSAL_FILE_ATTRIBUTE_SYMLINK) != 0; }
bool IsDirEntry(const WIN32_FIND_DATA& fd) { return (fd.dwFileAttributes & kFileAttrDirectory) != 0; }

// The length test keeps the bare root "\" from becoming an empty string.
NVX_String WithoutTrailingSep(const NVX_String& full)
{
    if (full.GetLength() > 1 && full.GetAt(full.GetLength() - 1) == L'\\')
        return full.Left(full.GetLength() - 1);
    return full;
}

enum class DeleteKind { Plain, All, Deploy };

// Works depth first: the contents go before the directory itself. Results of deleting the contents
// are not collected; the answer comes from the final step on this directory. Plain keeps entries
// whose names begin with '.', apart from the two kinds named below, while All and Deploy take
// everything.
bool DeleteTree(const NVX_String& fullIn, DeleteKind kind)
{
    const NVX_String full = WithoutTrailingSep(fullIn);
    const bool hidden = kind != DeleteKind::Plain;
    const uint32_t top = Attributes(full);
    // The invalid value is an error code and not a set of flags, so it is ruled out before the
    // link bit is tested. A path that is itself a link is removed as a file and its target is not
    // listed.
    if (top != OSAL_INVALID_FILE_ATTRIBUTES && (top & OSAL_FILE_ATTRIBUTE_SYMLINK) != 0)
        return DeleteFileFull(full);
    ForEachEntry(Child(full, L"*"), [&](const NVX_String& name, const WIN32_FIND_DATA& fd) {
        // The attribute table goes with its directory.
        if (name.GetAt(0) == L'.' && !hidden && !IsReplaceLeftover(name) && !IsDosAttributeTable(name))
            return true;
        const NVX_String child = Child(full, name);
        // A link is removed itself: following it could empty a directory
        // outside the tree.
        if (IsDirEntry(fd) && !IsLink(fd))
            DeleteTree(child, kind);
        else
            DeleteFileFull(child);
        return true;
    });
    // The top directories of these three trees are emptied but stay in place, and that counts as
    // success.
    if (IsTreeRoot(full, FileTree::Data) || IsTreeRoot(full, FileTree::Cold) || IsTreeRoot(full, FileTree::Root))
        return true;
    const std::string h = HostPath(full);
    int32_t code = 0;
    switch (kind) {
    case DeleteKind::Plain:
        // A plain delete outside the data tree gets code 0 and so skips the backup guard below.
        // The kind is passed down the recursion, and each directory removed enters the guard for
        // itself.
        code = TreeOfPath(full) == FileTree::Data ? kBackupOpDeleteDataDir : 0;
        break;
    case DeleteKind::All: code = kBackupOpDeleteDirAll; break;
    case DeleteKind::Deploy: code = kBackupOpDeleteDeployDir; break;
    }
    if (code == 0)
        return OSAL_removeDir(h.c_str()) == OSAL_OK;
    // Enter and Leave must pair up with the same code. The result is kept in a variable so that
    // Leave runs whether or not the removal worked.
    BackupGuard::Enter(code);
    BackupGuard::WaitIdle();
    const bool ok = OSAL_removeDir(h.c_str()) == OSAL_OK;
    BackupGuard::Leave(code);
    return ok;
}

}  // namespace

// ---- Existence and creation ----------------------------------------------------------

bool DirExists(NVX_String& path, FileFlag noMap)
{
    NVX_String full;
    return Resolve(path, noMap, &full) && IsDir(full);
}

bool DirExists(const char* path)
{
    // The main overload takes a non-const reference, so the narrow-string forms in this file work
    // on a local string and the caller's text stays as it was.
    NVX_String p(path);
    return DirExists(p);
}

bool DirCreateTree(const NVX_String& fullPath)
{
    NVX_String full;
    if (!NormalizePath(fullPath, &full))
        return false;
    // The added separator lets the last component be handled like the others, since a directory is
    // made at each separator after the first. For "\Flash\a" the text becomes "\Flash\a\", and the
    // loop stops at 6 and 8 to make "\Flash" and then "\Flash\a".
    full = WithoutTrailingSep(full) + L"\\";
    for (int i = 1; i < full.GetLength(); ++i) {
        if (full.GetAt(i) != L'\\')
            continue;
        const std::string h = HostPath(full.Left(i));
        if (OSAL_isDirectory(h.c_str()) == OSAL_OK)
            continue;
        // A failed creation is accepted if the directory exists by now, for instance because
        // another thread made it in between. On a real failure, the parents made so far are left
        // behind.
        if (OSAL_createDir(h.c_str()) != OSAL_OK && OSAL_isDirectory(h.c_str()) != OSAL_OK)
            return false;
    }
    return true;
}

// Unless noMap is set, path is replaced by the full path, and this happens before the result is
// looked at, so also when resolving fails. An empty or blank path is refused earlier and leaves
// the caller's string alone.
bool DirCreate(NVX_String& path, FileFlag noMap)
{
    NVX_String trimmed(path);
    trimmed.Trim();
    if (trimmed.IsEmpty())
        return false;
    NVX_String full;
    const bool ok = ResolveCopy(trimmed, noMap, &full);
    if (!noMap)
        path = full;
    if (!ok)
        return false;
    // An existing directory is answered here, without entering the backup guard, which makes
    // repeated calls cheap for the copy routines below.
    if (IsDir(full))
        return true;
    BackupGuard::Enter(kBackupOpCreateDir);
    BackupGuard::WaitIdle();
    const bool made = DirCreateTree(full);
    BackupGuard::Leave(kBackupOpCreateDir);
    return made;
}

bool DirCreate(const char* path)
{
    NVX_String p(path);
    return DirCreate(p);
}

// ---- Listings ----------------------------------------------------------------------------

OSAL_DIR FileFindFirst(NVX_String& pattern, WIN32_FIND_DATA* data, FileFlag noMap)
{
    NVX_String full;
    if (data == nullptr || !Resolve(pattern, noMap, &full))
        return nullptr;
    const std::string h = HostPath(full);
    OSAL_DIR d = OSAL_findFirstFile(h.c_str(), data);
    // The platform never lists "." and ".."; make sure of it here, as every
    // caller walks the listing without looking.
    while (d != nullptr && IsDotEntry(*data)) {
        if (!OSAL_findNextFile(d, data)) {
            OSAL_findClose(d);
            d = nullptr;
        }
    }
    return d;
}

OSAL_DIR FileFindFirst(const char* pattern, WIN32_FIND_DATA* data)
{
    NVX_String p(pattern);
    return FileFindFirst(p, data);
}

// A false answer does not close the search; the caller still has to do so.
bool FileFindNext(OSAL_DIR search, WIN32_FIND_DATA* data)
{
    if (search == nullptr || data == nullptr)
        return false;
    while (OSAL_findNextFile(search, data))
        if (!IsDotEntry(*data))
            return true;
    return false;
}

void FileFindClose(OSAL_DIR search)
{
    if (search != nullptr)
        OSAL_findClose(search);
}

// The directory is resolved first and the pattern is added to the full path, so the inner call is
// told not to map it again.
OSAL_DIR DirFindFirst(NVX_String& dir, WIN32_FIND_DATA* data, FileFlag noMap)
{
    NVX_String full;
    if (!Resolve(dir, noMap, &full))
        return nullptr;
    NVX_String pattern = Child(WithoutTrailingSep(full), L"*.*");
    return FileFindFirst(pattern, data, true);
}

OSAL_DIR DirFindFirst(const char* dir, WIN32_FIND_DATA* data)
{
    NVX_String p(dir);
    return DirFindFirst(p, data);
}

// Everything that is not a directory counts, including names that begin with '.', which DirList
// leaves out. A directory that cannot be resolved or listed gives 0.
uint32_t DirCountFiles(NVX_String& dir, FileFlag noMap)
{
    NVX_String full;
    if (!Resolve(dir, noMap, &full))
        return 0;
    uint32_t n = 0;
    ForEachEntry(Child(WithoutTrailingSep(full), L"*.*"), [&](const NVX_String&, const WIN32_FIND_DATA& fd) {
        if (!IsDirEntry(fd))
            ++n;
        return true;
    });
    return n;
}

uint32_t DirCountFiles(const char* dir)
{
    NVX_String p(dir);
    return DirCountFiles(p);
}

// A path that cannot be resolved or is no directory also counts as empty, so true does not prove
// that the directory exists. Hidden entries do make it non-empty.
bool DirIsEmpty(NVX_String& path, FileFlag noMap)
{
    NVX_String full;
    if (!Resolve(path, noMap, &full) || !IsDir(full))
        return true;
    bool empty = true;
    ForEachEntry(Child(WithoutTrailingSep(full), L"*"), [&](const NVX_String&, const WIN32_FIND_DATA&) {
        empty = false;
        // One entry settles the question, so the listing stops.
        return false;
    });
    return empty;
}

bool DirIsEmpty(const char* path)
{
    NVX_String p(path);
    return DirIsEmpty(p);
}

// The caller owns the returned list and must delete it. It is never null: a pattern that cannot be
// normalised gives an empty list. The dirs flag chooses between directories alone and files alone,
// and names beginning with '.' are left out of both.
CStringSort* DirList(const NVX_String& pattern, bool dirs, bool sorted)
{
    auto* list = new CStringSort;
    NVX_String full;
    if (!NormalizePath(pattern, &full))
        return list;
    ForEachEntry(full, [&](const NVX_String& name, const WIN32_FIND_DATA& fd) {
        if (name.GetAt(0) != L'.' && IsDirEntry(fd) == dirs)
            list->Add(name);
        return true;
    });
    if (sorted && list->GetSize() >= 2)
        list->Sort();
    return list;
}

CStringSort* DirList(const char* pattern, bool dirs, bool sorted)
{
    return DirList(NVX_String(pattern), dirs, sorted);
}

// Deletes the files that come first in the sort order until keep are left, so which ones go
// depends on their names and not on their dates. The answer counts the deletions that succeeded,
// which may be fewer than asked for.
uint32_t DirPrune(const NVX_String& pattern, uint32_t keep)
{
    CStringSort* list = DirList(pattern, false, false);
    const auto count = static_cast<uint32_t>(list->GetSize());
    NVX_String full;
    // Leaving when keep is at least count also protects the unsigned subtraction below from
    // wrapping.
    if (keep >= count || !NormalizePath(pattern, &full)) {
        delete list;
        return 0;
    }
    const NVX_String dir = full.Left(full.ReverseFind(L'\\'));
    BackupGuard::Enter(kBackupOpPruneFiles);
    BackupGuard::WaitIdle();
    const uint32_t n = count - keep;
    uint32_t deleted = 0;
    auto remove = [&](const NVX_String& name) {
        if (OSAL_deleteFile(HostPath(Child(dir, name)).c_str()) == OSAL_OK)
            ++deleted;
    };
    // With 5 files and keep 3, n is 2: the list is sorted and entries 0 and 1 go. With 4 files n
    // is 1, and the smallest name is taken without sorting.
    if (n > 1) {
        list->Sort();
        for (uint32_t i = 0; i < n; ++i)
            remove((*list)[static_cast<int>(i)]);
    } else {
        remove(list->GetMin());
    }
    BackupGuard::Leave(kBackupOpPruneFiles);
    delete list;
    return deleted;
}

uint32_t DirPrune(const char* pattern, uint32_t keep)
{
    return DirPrune(NVX_String(pattern), keep);
}

// ---- Deletion -------------------------------------------------------------------------------

bool DirDelete(NVX_String& path, FileFlag noMap)
{
    NVX_String full;
    return Resolve(path, noMap, &full) && DeleteTree(full, DeleteKind::Plain);
}

bool DirDelete(const char* path)
{
    NVX_String p(path);
    return DirDelete(p);
}

bool DirDeleteAll(NVX_String& path, FileFlag noMap)
{
    NVX_String full;
    return Resolve(path, noMap, &full) && DeleteTree(full, DeleteKind::All);
}

// Unlike the other deletions, this one maps path into the deploy tree. With mapping on, path is
// overwritten with the result even when the mapping fails.
bool DeployDirDelete(NVX_String& path, FileFlag noMap)
{
    NVX_String full;
    bool ok = false;
    if (noMap) {
        ok = NormalizePath(path, &full);
    } else {
        ok = MapPathInto(FileTree::Deploy, path, &full);
        path = full;
    }
    return ok && DeleteTree(full, DeleteKind::Deploy);
}

bool DirDeleteMatching(const NVX_String& dir, const NVX_String& text)
{
    NVX_String full;
    if (!NormalizePath(dir, &full))
        return false;
    full = WithoutTrailingSep(full);
    bool last = false;
    ForEachEntry(Child(full, L"*"), [&](const NVX_String& name, const WIN32_FIND_DATA&) {
        const NVX_String child = Child(full, name);
        if (child.Find(text.c_str()) >= 0)
            last = DeleteFileFull(child);
        return true;
    });
    return last;
}

// ---- Copies -----------------------------------------------------------------------------------

bool DirCopyFiles(const NVX_String& sourceDir, const NVX_String& destinationDir, const NVX_String& pattern,
                  bool move)
{
    NVX_String src, dst;
    if (!NormalizePath(sourceDir, &src) || !NormalizePath(destinationDir, &dst))
        return false;
    src = WithoutTrailingSep(src);
    dst = WithoutTrailingSep(dst);
    NVX_String fullPattern;
    if (!NormalizePath(Child(src, pattern), &fullPattern))
        return false;
    // The names are gathered before anything is copied, because a move deletes from the very
    // directory being listed.
    jxArray<NVX_String> names;
    ForEachEntry(fullPattern, [&](const NVX_String& name, const WIN32_FIND_DATA& fd) {
        if (name.GetAt(0) != L'.' && !IsDirEntry(fd))
            names.Add(name);
        return true;
    });
    // Nothing to copy is a success, and the destination directory is then not created.
    if (names.IsEmpty())
        return true;
    BackupGuard::Enter(kBackupOpCopyDirFiles);
    BackupGuard::WaitIdle();
    bool ok = IsDir(dst) || DirCreateTree(dst);
    // The first failed copy ends the loop. In a move each source file goes right after its own
    // copy, so files handled before the failure are already in the destination and no longer in
    // the source.
    for (int i = 0; ok && i < names.GetSize(); ++i) {
        const NVX_String from = Child(src, names[i]);
        if (!FileCopyAtomic(from, Child(dst, names[i]), true)) {
            ok = false;
            break;
        }
        if (move)
            DeleteFileFull(from);
    }
    // After a complete move the source directory goes too, but only if it is really empty:
    // subdirectories, hidden files or names outside the pattern keep it. DeleteTree may enter the
    // backup guard again inside the one held here.
    if (ok && move) {
        NVX_String probe(src);
        if (DirIsEmpty(probe, true))
            DeleteTree(src, DeleteKind::Plain);
    }
    BackupGuard::Leave(kBackupOpCopyDirFiles);
    return ok;
}

// ---- Cold store ---------------------------------------------------------------------------------

namespace {

bool ColdCopyFile(const NVX_String& from, const NVX_String& to)
{
    return FileCopyAtomic(from, to, true, kFileAttrNormal);
}

// The new cold store RebuildColdStore builds on this thread, and whether a
// copy into it failed.
struct ColdRedirect {
    NVX_String root;
    bool failed = false;
};
// Set only while fill() runs inside RebuildColdStore. Being thread-local, it leaves copies made by
// other threads pointed at the live store.
thread_local ColdRedirect* t_coldRedirect = nullptr;

const wchar_t* const kColdNewDir = L"\\Flash\\.qxCold-new";
const wchar_t* const kColdOldDir = L"\\Flash\\.qxCold-old";

bool CopyToColdStore(const NVX_String& dir, const wchar_t* pattern, bool recursive);

// The places of an app's directory in the data tree and in the cold store.
// dir is named as apps name it ("\AGA3-1"); a path already mapped into the
// data tree or the cold store (an app that mapped its string in place
// before the copy) names the same directory, never one inside the other
// tree ("\Flash\qxCold\qxData\AGA3-1").
bool ColdPair(const NVX_String& dir, NVX_String* data, NVX_String* cold)
{
    // If dir cannot be normalised or lies in neither tree, it is used as given. Otherwise the
    // tree's prefix is cut off first: "\qxData\AGA3-1" and "\Flash\qxCold\AGA3-1" both come down
    // to "\AGA3-1" and give the same pair.
    NVX_String rel(dir), full;
    if (NormalizePath(dir, &full)) {
        const FileTree t = TreeOfPath(full);
        if (t == FileTree::Data || t == FileTree::Cold)
            rel = full.Mid(NVX_String(TreePrefix(t)).GetLength());
    }
    return MapPathInto(FileTree::Data, rel, data) && MapPathInto(FileTree::Cold, rel, cold);
}

// Moves the entries of from whose names begin with '.' (replacing-file
// leftovers excepted) into the same places below to, at every level.
void MoveHiddenEntries(const NVX_String& from, const NVX_String& to)
{
    ForEachEntry(Child(from, L"*"), [&](const NVX_String& name, const WIN32_FIND_DATA& fd) {
        if (name.GetAt(0) == L'.') {
            // The order of the tests matters: the target directory is created only for an entry
            // that will be moved, and something already present under that name is not
            // overwritten. A hidden directory moves as a whole and is not entered.
            if (!IsReplaceLeftover(name) && Attributes(Child(to, name)) == OSAL_INVALID_FILE_ATTRIBUTES &&
                DirCreateTree(to))
                OSAL_moveFile(HostPath(Child(from, name)).c_str(), HostPath(Child(to, name)).c_str());
        } else if (IsDirEntry(fd) && !IsLink(fd)) {
            MoveHiddenEntries(Child(from, name), Child(to, name));
        }
        return true;
    });
}

// The new store in place of the live one, in one step where the file
// system can; else by two renames, the old store put back when the second
// fails. Answers where the old store lies afterwards, empty when the live
// store was not replaced.
NVX_String SwapColdStores(const NVX_String& live, const NVX_String& fresh, const NVX_String& old)
{
    const std::string hLive = HostPath(live), hFresh = HostPath(fresh), hOld = HostPath(old);
    BackupGuard::Enter(kBackupOpMoveFile);
    BackupGuard::WaitIdle();
    NVX_String former;
    if (OSAL_exchangePaths(hLive.c_str(), hFresh.c_str()) == OSAL_OK) {
        // After an exchange the old store lies under the path the new one had, so that path is
        // what the caller must clean up. After the two renames it lies under old instead.
        former = fresh;
    } else if (OSAL_moveFile(hLive.c_str(), hOld.c_str()) == OSAL_OK) {
        if (OSAL_moveFile(hFresh.c_str(), hLive.c_str()) == OSAL_OK)
            former = old;
        else
            OSAL_moveFile(hOld.c_str(), hLive.c_str());
    }
    BackupGuard::Leave(kBackupOpMoveFile);
    return former;
}

}  // namespace

bool CopyToCold(const NVX_String& dir, const wchar_t* pattern, bool recursive)
{
    const bool ok = CopyToColdStore(dir, pattern, recursive);
    // The failure is noted in the redirect as well, so a fill() that ignores this answer still
    // cannot get an incomplete store swapped in.
    if (!ok && t_coldRedirect != nullptr)
        t_coldRedirect->failed = true;
    return ok;
}

bool RebuildColdStore(const std::function<bool()>& fill)
{
    // A rebuild started from within fill() is refused, because the thread has only one redirect
    // pointer.
    if (!fill || t_coldRedirect != nullptr)
        return false;
    const NVX_String live(kColdTreePrefix), fresh(kColdNewDir), old(kColdOldDir);
    // Leftovers of a rebuild that was cut short.
    DeleteTree(fresh, DeleteKind::All);
    DeleteTree(old, DeleteKind::All);
    // The live store is created too if it is missing, since both the exchange and the first rename
    // need a directory at that path.
    if (!DirCreateTree(fresh) || !DirCreateTree(live)) {
        DeleteTree(fresh, DeleteKind::All);
        return false;
    }
    ColdRedirect redirect{fresh};
    // The pointer refers to a local object, so it is cleared as soon as fill() returns, before the
    // swap and any way out of the function.
    t_coldRedirect = &redirect;
    bool ok = fill();
    t_coldRedirect = nullptr;
    const NVX_String former = ok && !redirect.failed ? SwapColdStores(live, fresh, old) : NVX_String();
    // Either fill() reported failure, a copy failed or the swap did not happen. The half-built
    // store is dropped and the live one stays in use.
    if (former.IsEmpty()) {
        DeleteTree(fresh, DeleteKind::All);
        return false;
    }
    // CopyToColdStore skips names beginning with '.', so the new store lacks them. They have to be
    // brought over before the former store is deleted, or they would be lost.
    MoveHiddenEntries(former, live);
    DeleteTree(former, DeleteKind::All);
    return true;
}

namespace {

bool CopyToColdStore(const NVX_String& dir, const wchar_t* pattern, bool recursive)
{
    NVX_String src, dst;
    if (!ColdPair(dir, &src, &dst))
        return false;
    src = WithoutTrailingSep(src);
    dst = WithoutTrailingSep(dst);
    // During a rebuild the cold prefix is exchanged for the new store's root, so
    // "\Flash\qxCold\AGA3-1" becomes "\Flash\.qxCold-new\AGA3-1". The source stays in the data
    // tree.
    if (t_coldRedirect != nullptr)
        dst = t_coldRedirect->root + dst.Mid(NVX_String(kColdTreePrefix).GetLength());
    NVX_String fullPattern;
    if (!NormalizePath(Child(src, pattern ? pattern : L"*.*"), &fullPattern))
        return false;
    // Directories are made for the files that go into them: a pattern that
    // matches nothing leaves no empty folder in the cold store.
    bool ok = true;
    // A failure is remembered but does not stop the listing. In the copy line ok stands last, so
    // the copy is tried even after an earlier one failed.
    const auto copyInto = [&](const NVX_String& from, const NVX_String& toDir, const NVX_String& name) {
        if (!IsDir(toDir) && !DirCreateTree(toDir))
            ok = false;
        else
            ok = ColdCopyFile(Child(from, name), Child(toDir, name)) && ok;
    };
    ForEachEntry(fullPattern, [&](const NVX_String& name, const WIN32_FIND_DATA& fd) {
        if (name.GetAt(0) == L'.')
            return true;
        if (!IsDirEntry(fd)) {
            copyInto(src, dst, name);
            return true;
        }
        if (!recursive || IsLink(fd))
            return true;
        // One level: the subdirectory's files.
        const NVX_String subSrc = Child(src, name), subDst = Child(dst, name);
        // The caller's pattern selects entries of dir itself, subdirectory names included. Inside
        // a selected subdirectory all files not beginning with '.' are copied, and deeper
        // directories are passed over.
        ForEachEntry(Child(subSrc, L"*.*"), [&](const NVX_String& sub, const WIN32_FIND_DATA& sd) {
            if (sub.GetAt(0) != L'.' && !IsDirEntry(sd))
                copyInto(subSrc, subDst, sub);
            return true;
        });
        return true;
    });
    return ok;
}

}  // namespace

// Fills gaps in the data tree from the cold store; files already there win. In contrast to the
// copy into the store, recursive here goes down through all levels.
bool CopyFromCold(const NVX_String& dir, bool recursive)
{
    NVX_String src, dst;
    // The outputs are swapped compared with CopyToColdStore: the data place is the destination and
    // the cold place the source.
    if (!ColdPair(dir, &dst, &src))
        return false;
    src = WithoutTrailingSep(src);
    dst = WithoutTrailingSep(dst);
    bool ok = true;
    ForEachEntry(Child(src, L"*"), [&](const NVX_String& name, const WIN32_FIND_DATA& fd) {
        if (name.GetAt(0) == L'.')
            return true;
        if (IsDirEntry(fd)) {
            if (recursive && !IsLink(fd)) {
                // The subdirectory is made even if the cold one turns out to hold no files.
                // DirCreate takes a reference to a changeable string, hence the named variable.
                NVX_String sub = Child(dst, name);
                DirCreate(sub, true);
                // The subdirectory relative to the tree: dir + '\' + name.
                ok = CopyFromCold(Child(WithoutTrailingSep(NVX_String(dir)), name), true) && ok;
            }
            return true;
        }
        const NVX_String to = Child(dst, name);
        // Whatever has that name counts, a directory or link as much as a file.
        if (Attributes(to) != OSAL_INVALID_FILE_ATTRIBUTES)
            return true;  // an existing file is kept
        NVX_String parent(dst);
        DirCreate(parent, true);
        // The guard is held for one file at a time and not for the whole restore, so the recursive
        // calls above run outside it.
        BackupGuard::Enter(kBackupOpRestoreFromCold);
        BackupGuard::WaitIdle();
        if (!FileCopyAtomic(Child(src, name), to, false, kFileAttrNormal))
            ok = false;
        BackupGuard::Leave(kBackupOpRestoreFromCold);
        return true;
    });
    return ok;
}

// ---- Deploy copies -------------------------------------------------------------------------------

namespace {

// Entries of src matching pattern into dst (created when missing), each
// file written beside and renamed over the old one, counted under code.
bool DeployCopy(const NVX_String& src, const NVX_String& dst, const NVX_String& pattern, bool recursive,
                int32_t code)
{
    NVX_String fullPattern;
    if (!NormalizePath(Child(src, pattern), &fullPattern))
        return false;
    // The destination is made before the listing, so it exists afterwards even when the pattern
    // matches nothing, unlike in the copy to the cold store.
    if (!IsDir(dst)) {
        NVX_String d(dst);
        if (!DirCreate(d, true))
            return false;
    }
    bool ok = true;
    ForEachEntry(fullPattern, [&](const NVX_String& name, const WIN32_FIND_DATA& fd) {
        // Only leftovers of replaced files are passed over; other names beginning with '.' are
        // copied, which the cold store copies do not do.
        if (IsReplaceLeftover(name))
            return true;
        if (IsDirEntry(fd)) {
            // The same pattern is used at each level and also decides which subdirectories are
            // entered: with "*.ini", a directory named "conf" is not visited. A failure below is
            // kept in ok while the other entries go on.
            if (recursive && !IsLink(fd))
                ok = DeployCopy(Child(src, name), Child(dst, name), pattern, true, code) && ok;
            return true;
        }
        BackupGuard::Enter(code);
        BackupGuard::WaitIdle();
        ok = FileCopyAtomic(Child(src, name), Child(dst, name), true, kFileAttrNormal) && ok;
        BackupGuard::Leave(code);
        return true;
    });
    return ok;
}

// Maps the same dir into the deploy tree and the target tree, so the relative place is equal on
// both sides. A null pattern means "*.*", but an empty one is refused.
bool CopyDeployTo(FileTree tree, const NVX_String& dir, const wchar_t* pattern, bool recursive, int32_t code)
{
    const NVX_String pat(pattern ? pattern : L"*.*");
    // A name pattern only: a separator would list another directory.
    if (pat.IsEmpty() || pat.Find(L'\\') >= 0 || pat.Find(L'/') >= 0)
        return false;
    NVX_String src, dst;
    if (!MapPathInto(FileTree::Deploy, dir, &src) || !MapPathInto(tree, dir, &dst))
        return false;
    return DeployCopy(WithoutTrailingSep(src), WithoutTrailingSep(dst), pat, recursive, code);
}

}  // namespace

bool CopyDeployToFlash(const NVX_String& dir, const wchar_t* pattern, bool recursive)
{
    return CopyDeployTo(FileTree::Flash, dir, pattern, recursive, kBackupOpDeployToFlash);
}

bool CopyDeployToRoot(const NVX_String& dir, const wchar_t* pattern, bool recursive)
{
    return CopyDeployTo(FileTree::Root, dir, pattern, recursive, kBackupOpDeployToRoot);
}

bool CopyBackupDirToCold()
{
    // Takes the files at the top of the directory only. Called from within a rebuild's fill(), it
    // writes to the new store like other CopyToCold calls.
    return CopyToCold(NVX_String(kBackupDir), L"*.*", false);
}
