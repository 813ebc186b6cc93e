// The resource pool "IsaGraf" (the program's working directory is the data
// tree root, so the pool is \qxData\IsaGraf), the copy of a pool entry into
// the app's resource directory renumbered for its resource number, the
// runtime's files in /var/run/IsaGraf, and the installation manifests
// "pkg.qxma" in the flash's package area.
//
// Pool entry names and the configured resource name become path components:
// only one plain component of at most 64 characters is ever used, so no name
// reaches a directory outside the pool or the app's directory.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "iecApp/IecShared.h"
#include "iecApp/iecApp.h"
#include "iecApp/package/Package.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxFile/FilePath.h"
#include "qxFile/qxFile.h"

namespace {

constexpr const char* kPoolDir = "\\qxData\\IsaGraf";
constexpr const char* kRunDir = "\\var\\run\\IsaGraf";
constexpr const char* kSupportDir = "\\Flash\\App\\IsaBin";
constexpr const char* kManifestBase = "\\Flash\\AppData\\device_boot_ctrl\\qxma";
constexpr const char* kSupportFiles[] = {"isalnx.fcr", "isamsg.fcr", "isalnx.wng", "isamsg.wng"};
// Longest wait of SaveResourceToPool for the shared shutdown guard, in the same milliseconds as
// its sleep steps.
constexpr uint32_t kGuardMs = 20000;

bool DirThere(const std::string& p)
{
    NVX_String s(p.c_str());
    return DirExists(s, true);
}

bool MakeDir(const std::string& p)
{
    NVX_String s(p.c_str());
    return DirCreate(s, true);
}

bool RemoveDir(const std::string& p)
{
    NVX_String s(p.c_str());
    return DirDelete(s, true);
}

bool CopyOver(const std::string& from, const std::string& to)
{
    return FileCopyOverwrite(NVX_String(from.c_str()), NVX_String(to.c_str()));
}

// Names of a directory's entries (dirs or files), sorted without case.
std::vector<std::string> ListNames(const std::string& dir, bool dirs)
{
    std::vector<std::string> names;
    // The list DirList returns is owned and freed here. A null list reads as an empty directory,
    // so callers cannot tell the two apart.
    std::unique_ptr<CStringSort> list(DirList(NVX_String((dir + "\\*.*").c_str()), dirs, true));
    if (list)
        for (int i = 0; i < list->GetSize(); ++i)
            names.push_back(list->GetAt(i).Narrow());
    return names;
}

bool StartsWith(const std::string& s, const char* prefix)
{
    // Case counts, and a string shorter than the prefix does not match.
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Calls f for each app slot that holds an IEC app; the dynamic_cast passes over empty slots and
// apps of other classes. It takes no lock itself, so f must lock the app it is given.
template <class F>
void ForEachIecApp(F f)
{
    const uint8_t count = GetAppCount();
    for (uint8_t s = 0; s < count; ++s)
        if (auto* app = dynamic_cast<CiecApp*>(GetApp(s)))
            f(app);
}

}  // namespace

bool CiecApp::IsPlainResourceName(const char* name)
{
    if (name == nullptr)
        return false;
    // Looks at most one character past the limit, so a buffer without a terminator is not read
    // further and a name that is too long still shows as such.
    const size_t n = strnlen(name, kIecNameMax + 1);
    if (n == 0 || n > kIecNameMax)
        return false;
    // These would name the directory itself or its parent.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not taken for control
        // characters.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?')
            return false;
    }
    return true;
}

std::string CiecApp::ResourcePath() const
{
    return m_resourcePath;
}

bool CiecApp::PoolEntryExists(const char* name) const
{
    if (!IsPlainResourceName(name))
        return false;
    return DirThere(std::string(kPoolDir) + "\\" + name);
}

// Rebuilds the app's list of pool entries from the directory and finds the configured resource in
// it again. Everything happens under the app lock, as the names, states and count must fit each
// other. Entries beyond kIecPoolSize are left out.
void CiecApp::ScanResourcePool(uint32_t writeDelayMs)
{
    AppLockHold lock(this);
    m_poolCount = 0;
    // The states as used here: 0 present, 1 selected by this app, 2 directory gone, 254 delete
    // failed.
    std::memset(m_poolState, 0, sizeof m_poolState);
    std::memset(m_poolNames, 0, sizeof m_poolNames);
    int found = -1;
    for (const std::string& name : ListNames(kPoolDir, true)) {
        if (m_poolCount >= kIecPoolSize)
            break;
        // A longer name would be cut and then name another directory.
        if (!IsPlainResourceName(name.c_str())) {
            if (!name.empty())
                PrintDebugString("IEC-%d: resource %d: pool entry \"%.80s\" skipped (not one name of at most %d "
                                 "characters)",
                                 m_appNo, m_cfg.resourceNumber, name.c_str(), static_cast<int>(kIecNameMax));
            continue;
        }
        // 65 is 64 characters and the terminator; the check above has already refused a name that
        // would be cut.
        std::snprintf(m_poolNames[m_poolCount], 65, "%s", name.c_str());
        if (m_cfg.resourceName[0] != 0 && name == m_cfg.resourceName)
            found = m_poolCount;
        ++m_poolCount;
    }
    if (m_poolCount > 0) {
        m_poolChanged.store(true);
        ScheduleWriteCfg(this, writeDelayMs);
    }
    // The selection is found by name because its index can move. With "Main" and "Pump" in the
    // pool, Pump is entry 1; once "Alarm" is added it is entry 2, and poolEntry must follow.
    if (found >= 0) {
        m_cfg.poolEntry = found;
        m_poolState[found] = 1;
        MarkConfigDirty();
    } else if (m_cfg.resourceName[0] != 0 || m_desiredState.load() == 5) {
        PrintDebugString("Resource %d: configured with resource named \"%s\" @%d, but its not in the pool",
                         m_cfg.resourceNumber, m_cfg.resourceName, m_cfg.poolEntry);
    }
}

// Tells whether no IEC app has this entry's resource selected. Names are compared, not indexes,
// because each app keeps a list of its own that may date from another scan. On the way it
// refreshes the entry states of all the apps it visits. An index outside the list counts as free,
// so callers check the range themselves.
bool CiecApp::IsPoolEntryFree(int index)
{
    if (index < 0 || index >= kIecPoolSize)
        return true;
    // The name is copied under the lock and the lock dropped before the walk, so this app's lock
    // is not held by this block while another app's is awaited.
    std::string wanted;
    {
        AppLockHold lock(this);
        wanted = m_poolNames[index];
    }
    bool free = true;
    ForEachIecApp([&](CiecApp* app) {
        // Bounded: two apps asking at once must not wait for each other.
        AppLockHold lock(app, app == this ? kLockWaitForever : 2000);
        for (int i = 0; i < kIecPoolSize; ++i) {
            if (app->m_poolNames[i][0] == 0)
                continue;
            const bool exists = app->PoolEntryExists(app->m_poolNames[i]);
            // A vanished directory that has come back returns to 0, and an entry without its
            // directory becomes 2. State 1 is left alone, so a selection survives even when its
            // pool directory is gone. A 254 stays while the directory exists.
            if (exists && app->m_poolState[i] == 2)
                app->m_poolState[i] = 0;
            else if (!exists && app->m_poolState[i] != 1)
                app->m_poolState[i] = 2;
            if (app->m_poolState[i] == 1 && !wanted.empty() && wanted == app->m_poolNames[i])
                free = false;
        }
    });
    return free;
}

bool CiecApp::IsSelectedResourceInPool() const
{
    const int e = m_cfg.poolEntry;
    // Index and name must agree, since a rescan can put another resource at the same index.
    // Comparing 65 characters takes in the terminator, so "Pump" does not match "Pump2".
    return e >= 0 && e < kIecPoolSize && m_cfg.resourceName[0] != 0 &&
           std::strncmp(m_cfg.resourceName, m_poolNames[e], 65) == 0;
}

// Makes a pool entry the app's resource: name and path first, then the file copy, and only after
// that the selected state, the symbol file and the request for kernel state 5. SetPoolEntry checks
// beforehand that the kernel state allows a change and that nothing is selected yet; this method
// does not.
void CiecApp::SelectPoolResource(int index)
{
    if (index < 0 || index >= kIecPoolSize || !IsPlainResourceName(m_poolNames[index])) {
        SetStatusText("Invalid resource requested, refresh list?");
        return;
    }
    // A copy of its own, because CopyResourceFiles lets go of the app's lock while it works and a
    // rescan may then rewrite m_poolNames.
    const std::string name = m_poolNames[index];
    std::snprintf(m_cfg.resourceName, sizeof m_cfg.resourceName, "%s", name.c_str());
    m_resourcePath = m_dir + "\\" + name;
    // With skipPoolCopy set nothing is copied, and the resource runs from what is already in the
    // app's directory.
    if (m_cfg.skipPoolCopy == 0 &&
        !CopyResourceFiles(std::string(kPoolDir) + "\\" + name, m_resourcePath, false)) {
        PrintDebugString("Resource %d: could not copy resource files from %s/%s to %s", m_cfg.resourceNumber,
                         "IsaGraf", name.c_str(), m_resourcePath.c_str());
        // After a failed copy the entry is not marked as selected, and state 1 is requested in
        // place of 5.
        SetDesiredKernelState(1);
        return;
    }
    m_cfg.poolEntry = index;
    // Clearing all states first keeps at most one entry selected per app.
    std::memset(m_poolState, 0, sizeof m_poolState);
    m_poolState[index] = 1;
    // Must match the name CopyResourceFiles gives the file: resource 18 is hex 012, so the pool's
    // IDS00101 is copied as IDS01201 and named so here.
    std::snprintf(m_cfg.symbolFile, sizeof m_cfg.symbolFile, "%s%sIDS%03x01", m_resourcePath.c_str(), "\\",
                  m_cfg.resourceNumber & 0xfff);
    if (SetDesiredKernelState(5))
        MarkConfigDirty();
}

// Handles a request on one pool entry: 1 selects it, 255 deletes it, and other values only flush a
// pending configuration change. The result is 0 for an index out of range or when a resource is
// already selected; other refusals show in the status text alone.
int CiecApp::SetPoolEntry(int index, uint8_t value)
{
    int result = 1;
    if (index < 0 || index >= kIecPoolSize) {
        SetStatusText("Invalid resource requested, refresh list?");
        return 0;
    }
    const int desired = m_desiredState.load();
    if (value == 1) {
        // Only desired states 0 and 1 let a selection through. -1 is tested on its own to give the
        // clearing in progress its own message.
        if (desired == -1) {
            SetStatusText("Can't change resource while clearActiveResource in progress.");
            PrintDebugString("Can't change resource while clearActiveResource in progress");
        } else if (desired < -1 || desired > 1) {
            SetStatusText("Resource cannot be changed or deleted while resource running.");
            PrintDebugString("Cannot change resource in state %s", KernelStateName(desired));
        } else if (m_cfg.resourceName[0] != 0) {
            SetStatusText("There is already a selected resource.");
            result = 0;
        } else {
            SelectPoolResource(index);
            m_wait.store(10000);
            MarkConfigDirty();
        }
    } else if (value == 255) {
        if (!IsPoolEntryFree(index))
            SetStatusText("Resource still in use by at least one resource!");
        else if (DeletePoolResource(index))
            MarkConfigDirty();
    }
    // The flag is cleared only once the write is scheduled, so after a failure the change stays
    // pending and the next call tries again.
    if (m_configDirty.load()) {
        if (ScheduleWriteCfg(this, 100))
            m_configDirty.store(false);
        else
            PrintDebugString("Resource %d: Failed to schedule a config file write", m_cfg.resourceNumber);
    }
    return result;
}

// In bank A the manifest directory of "Pump" ends in \qxma\A\App\IsaGraf\IsaGraf\Pump.
std::string CiecApp::ManifestDir(const std::string& name) const
{
    char bank[4] = {};
    GetAppBankLetter(bank);
    return std::string(kManifestBase) + "\\" + bank + "\\App\\IsaGraf\\IsaGraf\\" + name;
}

// Removes an entry's pool directory and, where there is one, its manifest directory. It looks only
// at this app's own states; SetPoolEntry asks IsPoolEntryFree first to cover the other apps.
bool CiecApp::DeletePoolResource(int index)
{
    if (index < 0 || index >= kIecPoolSize)
        return false;
    const uint8_t st = m_poolState[index];
    // A selected entry is refused, and one whose directory is already gone (2) counts as deleted.
    if (st == 1 || st == 2 || m_poolNames[index][0] == 0)
        return st == 2;
    const std::string name = m_poolNames[index];
    bool ok = true;
    if (!IsPlainResourceName(name.c_str())) {
        ok = false;
    } else {
        const std::string pool = std::string(kPoolDir) + "\\" + name;
        const std::string manifest = ManifestDir(name);
        SetStatusText("");
        if (DirThere(pool) && DirThere(manifest)) {
            // The pool directory goes first; if that fails, the manifest is not touched and still
            // describes the resource that remains.
            if (!RemoveDir(pool) || !RemoveDir(manifest)) {
                SetStatusText("Unable to delete resource and installation manifest");
                PrintDebugString("Unable to delete resource from App Pool : %s or Manifest : %s", pool.c_str(),
                                 manifest.c_str());
                ok = false;
            }
        } else if (!DirThere(pool)) {
            SetStatusText("Requested Resource Delete could not Find Resource, Rescan?");
            PrintDebugString("Resource path does not exist; App Pool : %s or Manifest : %s", pool.c_str(),
                             manifest.c_str());
            ok = false;
        } else if (!RemoveDir(pool)) {
            SetStatusText("No Installation Manifest was found for the deleted resource");
            PrintDebugString("Unable to delete resource from App Pool : %s s", pool.c_str());
            ok = false;
        }
    }
    if (!ok)
        m_poolState[index] = 254;
    return ok;
}

// Copies a resource between the pool and an app's directory, in either direction, renaming its
// files for the resource number of the destination. ISPf files and the runtime's support files go
// to the run directory instead. The first failed resource file stops the copy and leaves the
// earlier ones in place. A source without files copies nothing and returns true.
bool CiecApp::CopyResourceFiles(const std::string& source, const std::string& destination, bool toPool)
{
    SetStatusText("Copying Resource Files");
    if (!DirThere(kPoolDir) && !MakeDir(kPoolDir)) {
        SetStatusText("Failed to create 'IsaGraf' directory");
        return false;
    }
    // Other threads are not held up for the copy.
    const int holds = AccessUnlockAll(this, nullptr);
    bool ok = true;
    const std::vector<std::string> names = ListNames(source, false);
    if (!names.empty()) {
        // MakeDir may fail merely because the directory exists, so only a directory that is still
        // not there counts as an error.
        if (!MakeDir(destination) && !DirThere(destination)) {
            SetStatusText("Failed to create resource storage directory");
            ok = false;
        }
        // Pool files carry number 1, whichever app they came from. Resource 18 saves IDS01201 as
        // IDS00101, and resource 5 would later fetch that as IDS00501.
        const unsigned number = toPool ? 1u : static_cast<unsigned>(m_cfg.resourceNumber & 0xfff);
        for (size_t i = 0; ok && i < names.size(); ++i) {
            const std::string& n = names[i];
            if (n.empty() || n[0] == '.')
                continue;
            // Must come before the ISP test below, which these names would also pass. They keep
            // their own name, with no renumbering.
            if (StartsWith(n, "ISPf")) {
                MakeDir(kRunDir);
                if (!CopyOver(source + "\\" + n, std::string(kRunDir) + "\\" + n)) {
                    PrintDebugString("Resource %d: copy network conf file from %s to %s failed, errno=%d: %s",
                                     m_cfg.resourceNumber, (source + "\\" + n).c_str(), kRunDir, errno,
                                     std::strerror(errno));
                    SetStatusText("Error copying ISPfxxxx comms file");
                    ok = false;
                }
            } else if (n.size() > 4 && (StartsWith(n, "IDS") || StartsWith(n, "ISP"))) {
                char renamed[16];
                // First three characters, three hex digits, last two characters: eight in all, as
                // number is at most fff.
                std::snprintf(renamed, sizeof renamed, "%.3s%03x%s", n.c_str(), number, n.substr(n.size() - 2).c_str());
                if (!CopyOver(source + "\\" + n, destination + "\\" + renamed)) {
                    PrintDebugString("Resource %d: copy file failed for resource %s/%s to %s", m_cfg.resourceNumber,
                                     source.c_str(), n.c_str(), destination.c_str());
                    SetStatusText("Error copying resource file(s)");
                    ok = false;
                }
            }
        }
        if (ok) {
            MakeDir(kRunDir);
            // A support file that cannot be copied does not fail the resource; the results are not
            // looked at.
            for (const char* f : kSupportFiles)
                CopyOver(std::string(kSupportDir) + "\\" + f, std::string(kRunDir) + "\\" + f);
        }
    }
    if (holds > 0)
        AccessRelock(this, holds, nullptr);
    return ok;
}

// Puts the app's selected resource back into the pool when its directory there is missing, the
// reverse of the copy SelectPoolResource makes. A directory already there is left as it is, with
// no comparison of its files.
bool CiecApp::SaveResourceToPool()
{
    std::string name;
    {
        // Held for the name only; the wait for the guard below may last 20 seconds.
        AppLockHold lock(this);
        name = m_cfg.resourceName;
    }
    if (name.empty() || !IsPlainResourceName(name.c_str()))
        return false;
    m_resourcePath = m_dir + "\\" + name;
    const std::string pool = std::string(kPoolDir) + "\\" + name;
    if (DirThere(pool))
        return true;
    MakeDir(pool);
    IecShared& s = Shared();
    std::unique_lock<std::recursive_mutex> g(s.shutdownGuard, std::defer_lock);
    // Polled every 10 ms so that the wait has an end. Once taken, the guard is held until the
    // method returns, and so for the whole copy.
    for (uint32_t waited = 0; !g.try_lock(); waited += 10) {
        if (waited >= kGuardMs) {
            PrintDebugString("IEC-%d: resource %d: failed to get lock to copy resource files back to pool", m_appNo,
                             m_cfg.resourceNumber);
            return false;
        }
        OSAL_sleep(10);
    }
    CopyResourceFiles(m_resourcePath, pool, true);
    return true;
}

// Deletes from \IsaGraf the files that share a name with one in the app's resource directory. That
// directory serves only as the list of names and keeps its files; the name test matches the one
// CopyResourceFiles uses for resource files.
void CiecApp::RemoveStaleRuntimeFiles()
{
    if (!IsPlainResourceName(m_cfg.resourceName))
        return;
    const std::string path = m_dir + "\\" + m_cfg.resourceName;
    for (const std::string& n : ListNames(path, false)) {
        if (n.size() <= 4 || !(StartsWith(n, "ISPf") || StartsWith(n, "IDS") || StartsWith(n, "ISP")))
            continue;
        const std::string stale = "\\IsaGraf\\" + n;
        if (FileGetAttributes(stale.c_str()) != 0)
            FileDelete(stale.c_str());
    }
}

int CiecApp::GetAppBankLetter(char* out4) const
{
    // Set first, so that out4 is an empty string on every failure return.
    out4[0] = 0;
    uint8_t rec[65] = {};
    // The letter is the third byte, so a shorter answer holds none.
    if (AppRegisterGet(0, 0, 98, rec, sizeof rec) < 3)
        return 0;
    if (rec[2] != 'A' && rec[2] != 'B')
        return 0;
    out4[0] = static_cast<char>(rec[2]);
    out4[1] = 0;
    return 4;
}

// Writes the installation manifest of a pool resource, describing the files in its pool directory,
// to the place where DeletePoolResource looks for it. A manifest that already exists is kept as it
// is.
void CiecApp::WriteResourceManifest(const std::string& name)
{
    if (!IsPlainResourceName(name.c_str()))
        return;
    const std::string dir = ManifestDir(name);
    if (!DirThere(dir))
        MakeDir(dir);
    const std::string file = dir + "\\pkg.qxma";
    NVX_String filePath(file.c_str());
    if (FileExists(filePath, true))
        return;
    const std::string rel = "IsaGraf\\" + name;
    const std::string extra = "Owner:App/IsaGraf;DirPath:IsaGraf/" + name +
                              ";UpdateMode:Overlay;SubCatState:Preserve;Description:" + name + ";";
    int result = 0;
    // The package tree belongs to this method from here on, and pkgRelease below frees it whether
    // or not the file could be opened.
    PackageNode* root = pkgCreateFromDirectory(std::string(kPoolDir) + "\\" + name, rel, rel, "", extra, &result);
    if (root == nullptr)
        return;
    PrintDebugString("Creating IEC Pacakge Manifest file %s", file.c_str());
    OSAL_FILE f = FileCreate(filePath, kFileAttrNormal, true);
    if (!FileHandleValid(f)) {
        PrintDebugString("Open Failed \"%s\"", file.c_str());
    } else {
        uint8_t buffer[100];
        uint32_t done = 0, count = 0;
        // Reads on from offset done until a read brings nothing: 250 bytes arrive as 100, 100, 50
        // and 0.
        while (pkgRead(root, done, 1, buffer, sizeof buffer, &count) == 0) {
            // The count is checked before the write, which would otherwise read past the end of
            // buffer.
            if (count > sizeof buffer || FileWrite(f, buffer, count) != count)
                break;
            done += count;
            if (count == 0)
                break;
        }
        FileClose(f);
    }
    pkgRelease(&root);
}
