// A device of real apps built from an app table in the fuzz root, for the
// targets that drive the own protocol against it: built once, then built
// anew from the data tree of the first build whenever an input changed it.
// No threads run: configuration writes are refused, and what the file
// thread does after a System app write is done at once.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/CommLock.h"
#include "osal/osal_debug.h"
#include "osal/osal_device.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "qxSecurity/Security.h"
#include "sysApp/SysAppLibrary.h"
#include "sysApp/sysApp.h"

namespace qx::fuzz {

inline int64_t FixedWallClock() { return 1700000000LL * 1000000000LL; }

// The start of a process of these targets: the fuzz root with the debug
// log on it, the fixed wall clock and the System and communication app
// classes.
inline void StartQxProcess()
{
    FuzzRoot();
    DbgUseFile("/mmcData/Logs/fuzz.log");
    OSAL_setWallClock(FixedWallClock);
    RegisterSysAppLibrary();
    RegisterCommAppLibrary();
}

// Configuration writes are not made (no file thread runs here): a write
// request is refused as without a service, so no app waits for one.
class NoConfigWrites : public WriteCfgService {
public:
    explicit NoConfigWrites(WriteCfgService* real) : real_(real) {}
    bool RegisterApp(CqxBaseApp* app) override { return real_ == nullptr || real_->RegisterApp(app); }
    bool Schedule(CqxBaseApp*, uint32_t) override { return false; }
    bool StopFileWrite(CqxBaseApp*) override { return false; }
    void UnregisterApp(CqxBaseApp* app) override
    {
        if (real_ != nullptr)
            real_->UnregisterApp(app);
    }
    void SystemLogQueued() override {}

private:
    WriteCfgService* real_;
};

inline void RefuseConfigWrites()
{
    static NoConfigWrites* service = nullptr;
    WriteCfgService* now = GetWriteCfgService();
    if (now != service) {
        delete service;
        service = new NoConfigWrites(now);
        SetWriteCfgService(service);
    }
    for (uint8_t s = 0; s < GetAppCount(); ++s)
        if (CqxBaseApp* app = GetApp(s)) {
            app->WritePending().store(0);
            if (app->GetWriteConfigEvent() != nullptr)
                OSAL_event_set(app->GetWriteConfigEvent());
        }
}

// What the file thread does soon after a write of the System app (it
// runs none here): the System app's configuration write, which also
// carries out the app changes the write queued (a new type in a slot).
// A slot made anew takes the device half a second: an input gets a few of
// the writes that queue such changes, further ones are refused as a busy
// device would.
class SystemAppWrites {
public:
    void NewInput() { typeWrites_ = 0; }
    bool Allowed(const Register& reg)
    {
        const bool queues = reg.array == 3 || reg.array == 6 || reg.array == 11 || reg.array == 20 ||
                            reg.array == 38 || reg.array == 41;
        return reg.app != 0 || !queues || ++typeWrites_ <= kTypeWritesPerInput;
    }
    static void Done(const Register& reg)
    {
        if (reg.app != 0)
            return;
        if (CsysApp* sys = GetSysApp()) {
            // As the file thread makes it: under the app's lock.
            if (AccessLock(sys, sys->GetLock(), true, kRegisterLockMs)) {
                sys->WriteConfig();
                AccessUnlock(sys, sys->GetLock(), true);
            }
        }
    }

private:
    static constexpr uint32_t kTypeWritesPerInput = 4;
    uint32_t typeWrites_ = 0;
};

inline void DrainLogs()
{
    CSecurity::FlushSecurityLogs();
    DrainSystemLog();
}

// One register read into a snapshot: the count, then the bytes read. A read
// longer than asked, or (textsEnd) a whole 65-byte text with no NUL, is a
// finding. The area holds the whole size asked (structures are larger than
// a plain register value).
inline void TakeRegister(std::string& out, uint8_t slot, uint8_t array, uint16_t index, uint32_t size,
                         bool textsEnd = true)
{
    std::vector<uint8_t> v(std::max<uint32_t>(size, kRegValueMax), 0);
    const int n = AppRegisterGet(slot, array, index, v.data(), size);
    if (n > static_cast<int>(size))
        std::abort();
    if (textsEnd && size == 65 && n > 0 && std::memchr(v.data(), 0, 65) == nullptr)
        std::abort();
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(reinterpret_cast<const char*>(v.data()), n > 0 ? static_cast<size_t>(n) : 0);
}

// The same, of the size the app gives the register.
inline void TakeWholeRegister(std::string& out, uint8_t slot, uint8_t array, uint16_t index, bool textsEnd = true)
{
    const int size = AppRegisterGetSize(slot, array, index);
    TakeRegister(out, slot, array, index, size > 0 ? static_cast<uint32_t>(size) : 0, textsEnd);
}

// The app's name into a snapshot; a whole 65-byte name with no NUL is a
// finding.
inline void TakeAppName(std::string& out, uint8_t slot)
{
    char text[65];
    std::memset(text, 0x5A, sizeof text);
    if (GetApp(slot)->GetName(text) > 0 && std::memchr(text, 0, sizeof text) == nullptr)
        std::abort();
    out += text;
}

// The targets of an app's files from a card: a process with no app
// threads; each input lays its files in a fresh data tree for a table of
// eight slots, and the device is taken down after it.
inline void StartAppFilesProcess()
{
    FuzzRoot();
    AppThreadsEnabled.store(0);
}

inline void BeginAppFiles()
{
    RemoveRootPath("/qxData");
    RemoveRootPath("/Flash");
}

inline void BuildAppTable()
{
    AppManager = new CqxApp(0);
    qxtable::Allocate(8);
}

inline void EndAppFiles()
{
    delete AppManager;
    AppManager = nullptr;
    StartupDone.store(0);
    AppExiting.store(0);
    DrainSystemLog();
}

// Chunks of the same file joined, each file written once.
template <size_t N>
void WriteJoinedFileChunks(const uint8_t* data, size_t size, const char* const (&files)[N])
{
    std::string bytes[N];
    for (const FileChunk& c : SplitFileChunks(data, size))
        bytes[c.file % N] += c.bytes;
    for (size_t f = 0; f < N; ++f)
        if (!bytes[f].empty())
            WriteRootFile(files[f], reinterpret_cast<const uint8_t*>(bytes[f].data()), bytes[f].size());
}

// The device path of an app's own directory.
inline std::string AppDataDir(uint8_t slot)
{
    std::string dir = GetApp(slot)->GetAppDir();
    for (char& c : dir)
        if (c == '\\')
            c = '/';
    return "/qxData" + dir;
}

// An app of a type started in a slot with the row "Dir = \App", its threads
// kept off afterwards; a start that fails is a finding.
template <class App>
App* StartAppInAppDir(uint8_t slot, uint8_t type)
{
    char row[65] = "Dir = \\App";
    if (!StartAppInSlot(slot, type, row, "", true, 1))
        std::abort();
    auto* app = dynamic_cast<App*>(GetApp(slot));
    if (app == nullptr)
        std::abort();
    AppThreadsEnabled.store(0);
    return app;
}

// The app the factory builds from its files, its configuration written as
// the file thread writes it, and the app built again from what it wrote:
// that one must give the same snapshot. `beforeWrite` runs on the first
// app just before its write.
template <class App, class Snapshot, class BeforeWrite>
App* RebuildFromOwnWrite(uint8_t slot, uint8_t type, Snapshot snapshot, BeforeWrite beforeWrite)
{
    App* app = StartAppInAppDir<App>(slot, type);
    const std::string first = snapshot();
    beforeWrite(app);
    app->WriteConfig();
    DeleteApp(slot, false, 0);
    app = StartAppInAppDir<App>(slot, type);
    if (snapshot() != first)
        std::abort();
    return app;
}

template <class App, class Snapshot>
App* RebuildFromOwnWrite(uint8_t slot, uint8_t type, Snapshot snapshot)
{
    return RebuildFromOwnWrite<App>(slot, type, snapshot, [](App*) {});
}

// The app of a slot deleted, its files laid anew by `lay`, and the app
// started again from them through the app table (no threads); a start
// that fails is a finding.
template <class App, class Lay>
App* RestartFromFiles(uint8_t slot, uint8_t type, Lay lay)
{
    DeleteApp(slot, false, 0);
    lay();
    if (!StartAppInSlot(slot, type, "", "", false, 1))
        std::abort();
    auto* app = dynamic_cast<App*>(GetApp(slot));
    if (app == nullptr)
        std::abort();
    return app;
}

inline void SetRegText(uint8_t app, uint8_t array, uint16_t index, const char* text)
{
    char area[65] = {};
    std::snprintf(area, sizeof area, "%s", text);
    AppRegisterSet(app, array, index, area, sizeof area);
}

// The files below a device path, by device path.
using DataTree = std::map<std::string, std::string>;

inline void ReadTree(const std::string& device, DataTree& out)
{
    const std::string host = FuzzRoot() + device;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = ::opendir(host.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..")
                    ReadTree(device + "/" + n, out);
            }
            ::closedir(d);
        }
        return;
    }
    std::string bytes;
    if (FILE* f = std::fopen(host.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            bytes.append(buf, n);
        std::fclose(f);
    }
    out[device] = bytes;
}

inline void RestoreTree(const std::string& device, const DataTree& tree)
{
    RemoveRootPath(device);
    for (const auto& [path, bytes] : tree)
        WriteRootFile(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Named files of a run's directory as a start left them, each of which
// must be there; every input lays them back and replaces the one its first
// byte names (modulo the count) with the rest of the input.
class KeptFiles {
public:
    template <size_t N>
    void Keep(const std::string& dir, const char* const (&files)[N])
    {
        for (const char* f : files) {
            const std::string path = dir + "/" + f;
            std::string bytes = ReadRootFile(path);
            if (bytes.empty())
                std::abort();
            paths_.push_back(path);
            files_[path] = std::move(bytes);
        }
    }
    void LayWithOne(const uint8_t* data, size_t size) const
    {
        for (const auto& [path, bytes] : files_)
            WriteRootFile(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        WriteRootFile(paths_[data[0] % paths_.size()], data + 1, size - 1);
    }

private:
    std::vector<std::string> paths_;
    DataTree files_;
};

// A run's directory as its cold start left it. Before each input the
// file the last one replaced is laid back, so are the files every start
// rewrites and those whose length a start changed (it re-lays logs of
// another record size); the temporary file a start may leave is removed.
class ColdRunDir {
public:
    // Every one of the files must be there.
    template <size_t N>
    void Keep(const std::string& dir, const char* const (&files)[N], std::initializer_list<const char*> rewritten,
              const char* temporary)
    {
        dir_ = dir;
        ReadTree(dir, tree_);
        for (const char* f : files)
            if (tree_.count(dir_ + "/" + f) == 0)
                std::abort();
        for (const char* r : rewritten)
            rewritten_.push_back(dir_ + "/" + r);
        temporary_ = dir_ + "/" + temporary;
    }
    // The directory laid back, then the file replaced by the bytes.
    void LayWithOne(const char* file, const uint8_t* data, size_t size)
    {
        for (const auto& [path, bytes] : tree_) {
            bool back = path == replaced_ || HostSize(path) != static_cast<int64_t>(bytes.size());
            for (const std::string& r : rewritten_)
                back = back || path == r;
            if (back)
                WriteRootFile(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
        if (HostSize(temporary_) >= 0)
            RemoveRootPath(temporary_);
        replaced_ = dir_ + "/" + file;
        WriteRootFile(replaced_, data, size);
    }

private:
    static int64_t HostSize(const std::string& devicePath)
    {
        struct stat st;
        return ::stat((FuzzRoot() + devicePath).c_str(), &st) == 0 ? st.st_size : -1;
    }

    std::string dir_;
    DataTree tree_;
    std::vector<std::string> rewritten_;
    std::string temporary_;
    std::string replaced_;
};

// The data tree as the first build of a device left it: every later build
// starts from it (a host's write may have changed files directly).
class FirstBuildTree {
public:
    // The device stopped and the tree of the first build laid back; false
    // before there is one (the caller lays the first, then calls Keep).
    bool Restore();
    void Keep()
    {
        if (!have_) {
            ReadTree("/qxData", tree_);
            have_ = true;
        }
    }

private:
    DataTree tree_;
    bool have_ = false;
};

struct TableRow {
    uint8_t type;
    const char* text;
};

// "\appTable.cfg" of the given rows, the other slots up to the count empty.
inline void WriteAppTable(std::initializer_list<TableRow> rows, size_t slots)
{
    std::string bytes;
    auto row = rows.begin();
    for (size_t s = 0; s < slots; ++s) {
        AppTableRecord r{};
        r.type = kEmptyAppType;
        if (row != rows.end()) {
            r.type = row->type;
            std::snprintf(r.text, sizeof r.text, "%s", row->text);
            ++row;
        }
        bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    WriteRootFile("/qxData/appTable.cfg", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A System app alone in slot 0 of a table of four, as the factory builds
// it (AppManager made by the caller).
inline CsysApp* StartSystemApp()
{
    qxtable::Allocate(4);
    char row[65] = "Dir =\\";
    StartAppInSlot(0, 0, row, "", true, 1);
    auto* sys = dynamic_cast<CsysApp*>(GetApp(0));
    if (sys == nullptr)
        std::abort();
    return sys;
}

inline void StopSystemApp()
{
    DeleteApp(0, false, 0);
    qxtable::Allocate(0);
}

// As the shutdown deletes the apps, without its waits for threads (none
// run here); threads an app may have started see the exit first.
inline void StopDevice()
{
    if (AppManager != nullptr) {
        AppExiting.store(1);
        for (int s = GetAppCount() - 1; s >= 0; --s)
            DeleteApp(static_cast<uint8_t>(s), false, 0);
        delete AppManager;
        AppManager = nullptr;
        if (OSAL_DRIVER tos = OSAL_driverOpen(OSAL_DEV_TOPOFSECOND, 0)) {
            OSAL_ioctl(tos, OSAL_IOCTL_TOS_STOP, nullptr, 0, nullptr, 0, nullptr);
            OSAL_driverClose(tos);
        }
    }
    StartupDone.store(0);
    AppExiting.store(0);
    DrainLogs();
}

inline bool FirstBuildTree::Restore()
{
    StopDevice();
    if (have_) {
        RestoreTree("/qxData", tree_);
        return true;
    }
    RemoveRootPath("/qxData");
    return false;
}

// Builds the apps of the table now in the data tree, started as the
// device starts them, with the security codes "1111" and "2222".
inline void StartDevice()
{
    OSAL_setLocalEpochSeconds(1700000000);
    AppManager = new CqxApp(0);  // no threads
    if (!ReadAppTable(AppManager))
        std::abort();
    AppManager->StartupComplete();
    RefuseConfigWrites();
    if (CsysApp* sys = GetSysApp())
        sys->SetStartupCompleteFlag(1);
    SetRegText(0, 0, 6, "1111");
    SetRegText(0, 0, 7, "2222");
}

}  // namespace qx::fuzz
