// The backup script: its built-in text, preparation and writing.
#include <string>
#include <vector>

#include "osal/osal_file.h"
#include "osal/osal_thread.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/Backup.h"
#include "qxFile/qxFile.h"
#include "qxFile/qxFileInternal.h"
#include "qxLog/SystemLog.h"

const wchar_t* const kBackupScriptPath = L"\\qxData\\qxbackup\\qxbackup.sh";
const wchar_t* const kBackupDir = L"\\qxbackup";
const wchar_t* const kBackupMirrorPath = L"\\mmcData\\qxData";

namespace {

constexpr int kAttributeTries = 6;

// A word for the shell that stays one word whatever it holds.
std::string ShellQuote(const std::string& s)
{
    std::string r = "'";
    for (char c : s) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

std::string Host(const wchar_t* devicePath)
{
    return HostPath(NVX_String(devicePath));
}

// The body after the variables. Commands: no argument, "backup" and "stop"
// mirror the data tree; "newLog" first keeps the previous log; "backupEx"
// is the mirroring itself (run at normal scheduling by "backup"); "start"
// restores the data tree from the mirror; "delete" empties both.
const char* const kScriptBody = R"SH(
# Waits for a background job, at most 45 s; a job that takes longer is
# interrupted. A job that failed leaves its status in errors.
waitFor() {
    job=$1
    n=0
    while [ -d "/proc/$job" ]; do
        n=$((n + 1))
        if [ "$n" -ge 450 ]; then
            TEND=$(date)
            echo "Timed out, killing $job : $TEND"
            kill -2 "$job" 2>/dev/null
            break
        fi
        sleep 0.1
    done
    wait "$job"
    rc=$?
    if [ "$rc" -ne 0 ]; then
        errors=$rc
    fi
}

finish() {
    for job in $bgjobs; do
        waitFor "$job"
    done
    bgjobs=""
}

restore() {
    if [ -d "$dst" ]; then
        echo "Restoring $src from $dst"
        mkdir -p "$src"
        rm -rf "${src:?}"/* "${src:?}"/.[!.]* "${src:?}"/..?*
        (cd "$dst" && tar cf - .) | (cd "$src" && tar xpf -)
        errors=$?
    else
        echo "$dst not found: cold boot, $src is left as it is"
        mkdir -p "$dst"
    fi
}

backupex() {
    prev=$(pwd)
    cd / || exit 1
    if [ "$prio" -ne 0 ]; then
        renice -n "$prio" -p "$mypid" >/dev/null 2>&1
    fi
    mkdir -p "${bklog%/*}"
    sync -f "$dst" 2>/dev/null || sync
    rsync=/usr/bin/rsync
    [ -x "$rsync" ] || rsync=rsync
    "$rsync" -ar --delete-delay --inplace --no-whole-file --stats "$src/" "$dst/" >>"$bklog" 2>&1 &
    bgjobs="$bgjobs $!"
    finish
    { sync -f "$dst" 2>/dev/null || sync; } &
    bgjobs="$bgjobs $!"
    finish
    date >>"$bklog"
    cd "$prev" || true
    if [ "$errors" -gt 0 ]; then
        echo "Exit with errors $errors" >>"$bklog"
    fi
}

backup() {
    if command -v chrt >/dev/null 2>&1; then
        chrt -o 0 /bin/sh "$0" backupEx
    else
        /bin/sh "$0" backupEx
    fi
    errors=$?
}

newlog() {
    mkdir -p "${bkOld%/*}"
    if [ -f "$bklog" ]; then
        mv -f "$bklog" "$bkOld"
    fi
    backup
}

remove() {
    if [ -d "$dst" ]; then
        rm -rf "${dst:?}"/* "${dst:?}"/.[!.]* "${dst:?}"/..?*
        rm -rf "${src:?}"/* "${src:?}"/.[!.]* "${src:?}"/..?*
    else
        mkdir -p "$dst"
    fi
}

case "$1" in
    start) restore ;;
    backupEx) backupex ;;
    ""|backup|stop) backup ;;
    newLog) newlog ;;
    delete) remove ;;
    *) echo "Usage: $0 [start|backup|stop|newLog|delete|backupEx]" ;;
esac
exit $errors
)SH";

// The script as it is on disk, read without counting it as a change (a
// read is none). False when it is no regular file or cannot be read.
bool ReadScript(std::string* out)
{
    const std::string h = Host(kBackupScriptPath);
    const uint32_t a = OSAL_getFileAttributes(h.c_str());
    if (a == OSAL_INVALID_FILE_ATTRIBUTES || (a & (kFileAttrDirectory | OSAL_FILE_ATTRIBUTE_SYMLINK)) != 0)
        return false;
    const OSAL_FILE f =
        OSAL_createFile(h.c_str(), OSAL_ACCESS_READ, OSAL_SHARE_READ | OSAL_SHARE_WRITE, OSAL_OPEN_EXISTING, 0);
    if (!FileHandleValid(f))
        return false;
    out->clear();
    std::vector<char> piece(4096);
    bool ok = true;
    for (;;) {
        uint32_t n = 0;
        if (OSAL_readFile(f, piece.data(), static_cast<uint32_t>(piece.size()), &n) != OSAL_OK) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        out->append(piece.data(), n);
        if (out->size() > 65536)
            break;  // far longer than ours: different
    }
    OSAL_closeFile(f);
    return ok;
}

bool ScriptIsCurrent()
{
    std::string text;
    return ReadScript(&text) && text == BackupScriptText();
}

}  // namespace

std::string BackupScriptText()
{
    std::string s;
    s += "#! /bin/sh \n";
    s += "#Rescript 4.0 Written by the program before every pass: any other text is replaced\n";
    s += "src=" + ShellQuote(Host(kDataTreePrefix)) + "\n";
    s += "dst=" + ShellQuote(Host(kBackupMirrorPath)) + "\n";
    s += "bklog=" + ShellQuote(Host(L"\\tmp\\qxBackup.log")) + "\n";
    s += "bkOld=" + ShellQuote(Host(L"\\mmcData\\Logs\\qxBackup.old.log")) + "\n";
    // The mirroring runs at the top of the normal priorities on the device;
    // a workstation run leaves the host's priorities alone.
    s += std::string("prio=") + (OSAL_realtimeEnabled() ? "-20" : "0") + "\n";
    s += "errors=0\n";
    s += "mypid=$$\n";
    s += "bgjobs=\"\"\n";
    s += kScriptBody;
    return s;
}

bool BackupScriptWrite(const NVX_String& path)
{
    const std::string text = BackupScriptText();
    NVX_String p(path);
    if (!FileWriteAtomic(p, text.data(), static_cast<uint32_t>(text.size()), kFileAttrNormal | kFileAttrExecutable,
                         true))
        return false;
    PrintDebugString("qxBackup.sh written");
    return true;
}

bool BackupScriptEnsure()
{
    if (ScriptIsCurrent())
        return true;
    return BackupScriptWrite(NVX_String(kBackupScriptPath)) && ScriptIsCurrent();
}

bool BackupScriptPrepare()
{
    NVX_String script(kBackupScriptPath);
    if (!FileExists(script, true)) {
        NVX_String dir(kBackupDir);
        DirCreate(dir);
        CopyFromCold(NVX_String(kBackupDir), true);
    }
    // A script restored from the cold store or left in the data tree is
    // kept only when it is the program's own text.
    const bool current = BackupScriptEnsure();
    for (int i = 0; i < kAttributeTries; ++i)
        if (FileSetAttributes(script, kFileAttrExecutable, true))
            return current;
    QX_LOCATION();
    PrintDebugString("Setting OSAL_setFileAttributes of %s failed", script.Narrow().c_str());
    LogSystemEvent("ERROR: Failed to load back up process. Warm configuration wont be backup up.");
    return false;
}
