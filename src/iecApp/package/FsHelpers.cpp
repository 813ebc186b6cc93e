/*
 * Carries out file operations and runs outside tools on program paths, converting each path to
 * host form shortly before the OSAL call. The tree helpers list a directory through fsFindFirst,
 * form child paths with Join, still in program form, and recurse only into entries that are not
 * links. Tools are launched by Start and polled by WaitChild, in the calling thread for
 * fsRunCommand and in a detached one for fsUntarInBackground.
 */
#include "iecApp/package/FsHelpers.h"

#include <sys/stat.h>

#include <thread>

#include "osal/osal_device.h"
#include "osal/osal_process.h"
#include "osal/osal_root.h"
#include "osal/osal_time.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Adds a separator only when dir does not end in one: "a" and "b" give "a\b", as do "a\" and "b".
// An empty dir gives "\b".
std::string Join(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && IsSeparator(dir.back()))
        return dir + name;
    return dir + "\\" + name;
}

// An entry can carry both the directory and the symlink attribute; the second test keeps recursion
// from entering a linked directory.
bool IsDirEntry(const WIN32_FIND_DATA& d)
{
    return (d.dwFileAttributes & OSAL_FILE_ATTRIBUTE_DIRECTORY) && !(d.dwFileAttributes & OSAL_FILE_ATTRIBUTE_SYMLINK);
}

// Waits for a child started here; the exit status, 128 + signal, or -1.
int WaitChild(int32_t pid, const std::string& watchPath, uint64_t limit, bool* overLimit)
{
    for (;;) {
        int code = 0;
        int sig = 0;
        const int r = OSAL_checkChildProcessStatus(pid, &code, &sig);
        if (r < 0)
            return -1;
        // A child ended by signal 9 answers 137. Negative exit codes fold into -1, so they cannot
        // be mistaken for kFsOutputOverLimit.
        if (r > 0)
            return sig != 0 ? 128 + sig : (code < 0 ? -1 : code);
        // The size is sampled once per pass, so the file can grow beyond the limit before the tool
        // is stopped. A tool that ends before the next sample reports its own status.
        if (limit != 0 && !watchPath.empty()) {
            struct stat st {};
            if (::stat(watchPath.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > limit) {
                // The loop goes on after the stop request, so the child's end is still collected
                // by the status check above. overLimit must not be null when a limit is given.
                OSAL_terminateProcess(pid, 0, 5);
                *overLimit = true;
            }
        }
        OSAL_sleep(1);
    }
}

int32_t Start(std::vector<std::string>& words, const std::string& hostOutput)
{
    // argv points into the strings of words, so these must stay unchanged until the process is
    // created. words must hold at least the program name, which is argv[0].
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    OSAL_STARTUPINFO startup;
    startup.outputPath = hostOutput.empty() ? nullptr : hostOutput.c_str();
    OSAL_PROCESS_INFORMATION info{};
    if (OSAL_createProcess(argv[0], argv.data(), nullptr, nullptr, &startup, &info, nullptr) != 0)
        return -1;
    return info.dwProcessId;
}

}  // namespace

std::string fsPlatformPath(const std::string& path)
{
    std::string p = path;
    for (char& c : p)
        if (c == '\\')
            c = '/';
    return OSAL_rootPath(p);
}

std::string fsTrim(const std::string& text, const char* set)
{
    // With set " ", "  a b " has b = 2 and e = 4, giving the three characters "a b"; inner blanks
    // stay. A text made only of characters from set gives "".
    const size_t b = text.find_first_not_of(set);
    if (b == std::string::npos)
        return "";
    const size_t e = text.find_last_not_of(set);
    return text.substr(b, e - b + 1);
}

std::string fsToBackslashes(const std::string& path)
{
    std::string p = path;
    for (char& c : p)
        if (c == '/')
            c = '\\';
    return p;
}

uint32_t fsGetAttributes(const std::string& path)
{
    const uint32_t a = OSAL_getFileAttributes(fsPlatformPath(path).c_str());
    // A missing entry and one without attribute bits both give 0; fsExists tells them apart.
    return a == OSAL_INVALID_FILE_ATTRIBUTES ? 0 : a;
}

bool fsExists(const std::string& path)
{
    return OSAL_getFileAttributes(fsPlatformPath(path).c_str()) != OSAL_INVALID_FILE_ATTRIBUTES;
}

bool fsIsDirectory(const std::string& path)
{
    const uint32_t a = OSAL_getFileAttributes(fsPlatformPath(path).c_str());
    return a != OSAL_INVALID_FILE_ATTRIBUTES && (a & OSAL_FILE_ATTRIBUTE_DIRECTORY);
}

bool fsIsLink(const std::string& path)
{
    return S_ISLNK(OSAL_getFileMode(fsPlatformPath(path).c_str()));
}

bool fsIsRealDirectory(const std::string& path) { return fsIsDirectory(path) && !fsIsLink(path); }

bool fsMakeDirs(std::string& path)
{
    path = fsTrim(path, " \t");
    if (path.empty())
        return false;
    // The added separator makes the loop reach the last level too. For "\a\b" it visits "\a" and
    // then "\a\b"; starting at 1 skips the empty level before a leading separator.
    std::string p = path;
    if (!IsSeparator(p.back()))
        p += '\\';
    for (size_t i = 1; i < p.size(); ++i) {
        if (!IsSeparator(p[i]))
            continue;
        const std::string level = p.substr(0, i);
        // Parents come first, since a level can only be created inside an existing one. Levels
        // already made stay when a later one fails.
        if (!fsIsDirectory(level) && OSAL_createDir(fsPlatformPath(level).c_str()) != 0)
            return false;
    }
    return true;
}

OSAL_FILE fsCreateFile(const std::string& path, uint32_t attributes)
{
    const size_t s = path.find_last_of('\\');
    if (s != std::string::npos) {
        // A separate string, because fsMakeDirs trims its argument in place. For "\name" it is
        // empty and there is nothing to create.
        std::string dir = path.substr(0, s);
        if (!dir.empty() && !fsMakeDirs(dir))
            return OSAL_INVALID_FILE;
    }
    return OSAL_createFile(fsPlatformPath(path).c_str(), OSAL_ACCESS_READ | OSAL_ACCESS_WRITE,
                           OSAL_SHARE_READ | OSAL_SHARE_WRITE, OSAL_CREATE_ALWAYS, attributes);
}

bool fsRemoveFile(const std::string& path)
{
    const std::string host = fsPlatformPath(path);
    // An entry that is already missing counts as success, so removal can be repeated.
    if (OSAL_getFileAttributes(host.c_str()) == OSAL_INVALID_FILE_ATTRIBUTES)
        return true;
    // Attributes are reset so that a read-only mark does not stand in the way of deletion. Links
    // are left out, as only the link itself is to go.
    if (!S_ISLNK(OSAL_getFileMode(host.c_str())))
        OSAL_setFileAttributes(host.c_str(), OSAL_FILE_ATTRIBUTE_NORMAL);
    return OSAL_deleteFile(host.c_str()) == 0;
}

OSAL_DIR fsFindFirst(const std::string& dir, WIN32_FIND_DATA* data)
{
    return OSAL_findFirstFile(fsPlatformPath(Join(dir, "*.*")).c_str(), data);
}

bool fsClearDirectory(const std::string& dir)
{
    WIN32_FIND_DATA d{};
    OSAL_DIR h = fsFindFirst(dir, &d);
    if (!h)
        return true;
    // Names are gathered and the listing closed before anything is deleted, so the removals cannot
    // disturb a scan in progress.
    std::vector<std::string> names;
    do {
        names.push_back(d.cFileNameA);
    } while (OSAL_findNextFile(h, &d));
    OSAL_findClose(h);
    for (const auto& n : names) {
        const std::string p = Join(dir, n);
        // Results of single removals are not passed on: this function answers true regardless, and
        // fsRemoveTree reports the outcome of its final OSAL_removeDir.
        if (fsIsRealDirectory(p))
            fsRemoveTree(p);
        else
            fsRemoveFile(p);
    }
    return true;
}

bool fsRemoveTree(const std::string& dir)
{
    // Refuses links, plain files and missing paths, so unlike fsRemoveFile it answers false for
    // something already gone.
    if (!fsIsRealDirectory(dir))
        return false;
    fsClearDirectory(dir);
    return OSAL_removeDir(fsPlatformPath(dir).c_str()) == 0;
}

// True means the source could be listed; failures of single entries do not change the answer.
// Existing files in the destination are overwritten, and entries found only there remain.
bool fsCopyTree(const std::string& source, const std::string& destination, bool handleLinks)
{
    WIN32_FIND_DATA d{};
    OSAL_DIR h = fsFindFirst(source, &d);
    if (!h)
        return false;
    // fsMakeDirs may trim this copy, and the child paths below are then built from the trimmed
    // text.
    std::string dest = destination;
    if (!fsIsDirectory(dest))
        fsMakeDirs(dest);
    do {
        const std::string from = Join(source, d.cFileNameA);
        const std::string to = Join(dest, d.cFileNameA);
        const std::string hostFrom = fsPlatformPath(from);
        const bool link = S_ISLNK(OSAL_getFileMode(hostFrom.c_str()));
        if (IsDirEntry(d)) {
            // Passing false makes handleLinks count for the top level only: further down, links to
            // files go through OSAL_copyFile, while links to directories are still recreated as
            // links.
            fsCopyTree(from, to, false);
        } else if (link && (handleLinks || (d.dwFileAttributes & OSAL_FILE_ATTRIBUTE_DIRECTORY))) {
            // the link itself; a link to a directory is never followed
            const std::string hostTo = fsPlatformPath(to);
            // A symbolic link cannot be created over an existing name, so an earlier entry is
            // deleted first.
            OSAL_deleteFile(hostTo.c_str());
            OSAL_createSymbolicLink(OSAL_readSymbolicLink(hostFrom.c_str()).c_str(), hostTo.c_str());
        } else {
            OSAL_copyFile(hostFrom.c_str(), fsPlatformPath(to).c_str(), OSAL_COPY_OVERWRITE);
        }
    } while (OSAL_findNextFile(h, &d));
    OSAL_findClose(h);
    return true;
}

uint32_t fsTreeSize(const std::string& dir)
{
    WIN32_FIND_DATA d{};
    OSAL_DIR h = fsFindFirst(dir, &d);
    if (!h)
        return 0;
    // A link adds its own size, not its target's, and a directory adds only what its entries hold.
    uint32_t sum = 0;
    do {
        const std::string p = Join(dir, d.cFileNameA);
        if (IsDirEntry(d))
            sum += fsTreeSize(p);
        else if (d.dwFileAttributes & OSAL_FILE_ATTRIBUTE_SYMLINK)
            sum += OSAL_getSymbolicLinkSize(fsPlatformPath(p).c_str());
        else
            sum += d.nFileSizeLow;
    } while (OSAL_findNextFile(h, &d));
    OSAL_findClose(h);
    return sum;
}

bool fsIsDirectoryEmpty(const std::string& path)
{
    // A missing path or a plain file counts as empty. For a directory, one listed entry is enough
    // to answer false.
    if (!fsIsDirectory(path))
        return true;
    WIN32_FIND_DATA d{};
    OSAL_DIR h = fsFindFirst(path, &d);
    if (!h)
        return true;
    OSAL_findClose(h);
    return false;
}

bool fsMountByLabel(const std::string& mountPoint, const std::string& label)
{
    std::string mp = mountPoint;
    // The mount point is created before the label is looked up, so it exists afterwards even when
    // the label does not.
    if (!fsIsDirectory(mp))
        fsMakeDirs(mp);
    const std::string device = "/dev/disk/by-label/" + label;
    if (OSAL_isDirectory(OSAL_devPath(("disk/by-label/" + label).c_str()).c_str()) != 0)
        return true;
    std::string line = "mount " + device + " " + fsPlatformPath(mp);
    // "BOOT" is recorded without type or options, as "mount /dev/disk/by-label/BOOT <host path>";
    // other labels are recorded as ext4 with these options.
    if (label != "BOOT")
        line += " -t ext4 -o rw,relatime,discard,errors=continue,data=journal,journal_checksum";
    OSAL_devRecord("process/mount.log", line.c_str());
    return true;
}

bool fsUnmount(const std::string& mountPoint)
{
    OSAL_devRecord("process/mount.log", ("umount " + fsPlatformPath(mountPoint)).c_str());
    return true;
}

int fsRunCommand(std::vector<std::string> words, std::initializer_list<size_t> pathWords, const FsRunOutput& output)
{
    if (words.empty())
        return -1;
    // words is a by-value copy, so the caller's texts stay in program form. Indexes beyond the
    // last word are ignored.
    for (size_t i : pathWords)
        if (i < words.size())
            words[i] = fsPlatformPath(words[i]);
    const std::string hostOutput = output.path.empty() ? "" : fsPlatformPath(output.path);
    const int32_t pid = Start(words, hostOutput);
    if (pid <= 0)
        return -1;
    bool over = false;
    const int status = WaitChild(pid, hostOutput, output.limit, &over);
    // The limit takes precedence over the exit status, which would otherwise show only how the
    // stopped tool ended. Without an output path the limit has no effect.
    return over ? kFsOutputOverLimit : status;
}

bool fsUntarInBackground(const std::string& archive, const std::string& directory, int32_t* pid, bool removeArchive)
{
    // Both paths are converted here because Start passes the words on unchanged; words[3] is later
    // the host path to delete.
    std::vector<std::string> words{"tar", "-x", "-f", fsPlatformPath(archive), "-C", fsPlatformPath(directory)};
    const int32_t child = Start(words, "");
    // Written on failure too, so *pid can be -1; the archive is then left in place.
    if (pid)
        *pid = child;
    if (child <= 0)
        return false;
    // The archive goes once tar has ended: a watcher thread, since forking
    // this threaded process to run our own code in the child is unsafe.
    std::thread([child, host = words[3], removeArchive] {
        bool over = false;
        // Limit 0 turns off the size check, so this only waits for tar to end. The thread outlives
        // this call, which is why its captures are copies.
        WaitChild(child, "", 0, &over);
        // The exit status is not consulted: when asked for, removal happens however tar ended.
        if (removeArchive)
            OSAL_deleteFile(host.c_str());
    }).detach();
    return true;
}
