// Security tests: security files made in memory or by the qxsecurity tool,
// an app table whose System app keeps the security file's time and whose
// communication apps keep a port and a security mode, a fake wall clock,
// and the reader of "Security.log".
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "osal/osal_debug.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/RingFile.h"
#include "qxSecurity/Security.h"
#include "qxSecurity/SecurityFile.h"
#include "support/RingLogReader.h"
#include "support/TempRoot.h"

namespace qx::test {

// ---- Files --------------------------------------------------------------------------------------

inline SecurityRight AppRight(uint8_t app, uint16_t level) { return SecurityRight::OfApp(app, level); }
inline SecurityRight IdRight(uint16_t id, uint16_t level) { return SecurityRight::OfType(id, level); }
inline SecurityRight RegRight(uint8_t app, uint8_t array, uint16_t index, uint16_t level)
{
    return SecurityRight::OfRegister(Register{app, array, index}, level);
}

inline std::vector<uint8_t> Unscrambled(std::vector<uint8_t> bytes)
{
    ScrambleSecurityBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// A version-3 file, unscrambled.
inline std::vector<uint8_t> PlainFile(const SecurityFileContent& c)
{
    return Unscrambled(BuildSecurityImage(c));
}

// The CRC set for the bytes as they are (when the file is long enough for
// one), then scrambled: a file whose later tests decide.
inline std::vector<uint8_t> Seal(std::vector<uint8_t> plain)
{
    uint16_t crc = 0;
    if (SecurityFileCrc(plain.data(), static_cast<uint32_t>(plain.size()), &crc)) {
        plain[33] = static_cast<uint8_t>(crc);
        plain[34] = static_cast<uint8_t>(crc >> 8);
    }
    ScrambleSecurityBuffer(plain.data(), static_cast<uint32_t>(plain.size()));
    return plain;
}

inline void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// A file of the version before 3 (no options of COM3 to COM8), scrambled.
inline std::vector<uint8_t> Version2File(const SecurityFileContent& c)
{
    std::vector<uint8_t> plain = PlainFile(c);
    plain.erase(plain.begin() + kSecurityHeaderSizeV2, plain.begin() + kSecurityHeaderSize);
    PutU32(plain, 0, kSecurityHeaderSizeV2);
    PutU32(plain, 8, 2);
    return Seal(plain);
}

inline std::string AsString(const std::vector<uint8_t>& b)
{
    return std::string(b.begin(), b.end());
}

// ---- Clock --------------------------------------------------------------------------------------

inline std::atomic<int64_t>& FakeNowNs()
{
    static std::atomic<int64_t> now{0};
    return now;
}
inline int64_t FakeWallClock()
{
    return FakeNowNs().load();
}
// Starts the fake wall clock at a whole second.
inline void UseFakeClock(int64_t seconds = 1700000000)
{
    FakeNowNs().store(seconds * 1000000000LL);
    OSAL_setWallClock(FakeWallClock);
}
inline void AdvanceClock(int64_t seconds)
{
    FakeNowNs().fetch_add(seconds * 1000000000LL);
}

// ---- Apps ---------------------------------------------------------------------------------------

// Slot 0: keeps register 9.17, the time of the loaded security file.
class FakeSystemApp : public CPlaceholderApp {
public:
    FakeSystemApp(uint8_t slot, char* row, char* options) : CPlaceholderApp(0, slot, row, options) {}
    int RegisterSize(uint8_t array, uint16_t) override { return array == 9 ? 4 : 0; }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array != 9 || index != 17)
            return 0;
        return RegPutValue(out, access, fileTime.load());
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess&) override
    {
        if (array != 9 || index != 17)
            return 0;
        uint32_t v = 0;
        std::memcpy(&v, in, sizeof v);
        fileTime.store(v);
        return 4;
    }
    std::atomic<uint32_t> fileTime{0};
};

// A communication app: port name 3.3, port type 0.22, protocol code 0.6
// and the own protocol's security mode 0.37, which stays 0 for a non-zero
// write while the security file is not valid.
class FakeCommApp : public CPlaceholderApp {
public:
    FakeCommApp(uint8_t type, uint8_t slot, char* row, char* options) : CPlaceholderApp(type, slot, row, options) {}
    int RegisterSize(uint8_t array, uint16_t) override { return array == 3 ? 65 : array == 0 ? 1 : 0; }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array == 3 && index == 3)
            return RegPut(out, access, portName, sizeof portName);
        if (array != 0)
            return 0;
        switch (index) {
        case 22:
            return RegPutValue(out, access, portType);
        case 6:
            return RegPutValue(out, access, protocol);
        case 37:
            return RegPutValue(out, access, securityMode);
        default:
            return 0;
        }
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess&) override
    {
        if (array != 0 || index != 37)
            return 0;
        uint8_t v = *static_cast<const uint8_t*>(in);
        if (v != 0 && !CSecurity::IsSecurityFileValid())
            v = 0;
        securityMode = v;
        return 1;
    }
    void SetPort(const char* name, uint8_t type, uint8_t code)
    {
        std::memset(portName, 0, sizeof portName);
        std::snprintf(portName, sizeof portName, "%s", name);
        portType = type;
        protocol = code;
    }
    char portName[65] = {};
    uint8_t portType = 0;
    uint8_t protocol = 2;
    uint8_t securityMode = 0;
};

inline CqxBaseApp* MakeFakeSystem(uint8_t, uint8_t slot, char* row, char* options)
{
    return new FakeSystemApp(slot, row, options);
}
inline CqxBaseApp* MakeFakeComm(uint8_t type, uint8_t slot, char* row, char* options)
{
    return new FakeCommApp(type, slot, row, options);
}

// ---- The security log ---------------------------------------------------------------------------------

// The entries of "\Security.log", oldest first, continuation lines joined.
inline std::vector<std::string> SecurityLogEntries(const TempRoot& root)
{
    return RingLogEntries(root.read("/qxData/Security.log"));
}

inline bool LogHas(const std::vector<std::string>& entries, const std::string& text)
{
    for (const std::string& e : entries)
        if (e == text)
            return true;
    return false;
}

inline int LogCount(const std::vector<std::string>& entries, const std::string& text)
{
    int n = 0;
    for (const std::string& e : entries)
        n += e == text ? 1 : 0;
    return n;
}

using LogRepeat = qx::test::LogRepeat;
inline LogRepeat ParseRepeat(const std::string& e) { return ParseLogRepeat(e); }
// The events of a text in the log, repeats counted: {records, events, refused}.
struct LogTally {
    int records = 0;
    uint32_t events = 0;
    uint32_t refused = 0;
};
inline LogTally Tally(const std::vector<std::string>& entries, const std::string& text)
{
    LogTally t;
    for (const std::string& e : entries) {
        const LogRepeat r = ParseRepeat(e);
        if (r.text != text)
            continue;
        ++t.records;
        t.events += r.count;
        t.refused += r.refused;
    }
    return t;
}

// ---- The fixture ------------------------------------------------------------------------------------

// A root with the default table (slot 0 the fake System app, slots 1-3
// fake communication apps) and the debug log captured. Start-up is not
// complete, so the Session Timer thread waits: tests run its passes.
class SecurityTest : public TempRootTest {
protected:
    static constexpr const char* kDebugLog = "/mmcData/Logs/test.log";

    void SetUp() override
    {
        DbgUseFile(kDebugLog);
        RegisterAppClass(0, MakeFakeSystem);
        for (uint8_t t : {3, 11, 14})
            RegisterAppClass(t, MakeFakeComm);
        AppManager = new CqxApp(1);
        StartDefaultApps(AppManager);
    }
    void TearDown() override
    {
        sessions.clear();
        CSecurity::FlushSecurityLogs();
        delete AppManager;
        AppManager = nullptr;
        for (uint8_t t : {0, 3, 11, 14})
            RegisterAppClass(t, nullptr);
        SetSecurityLogNotifier(nullptr);
        OSAL_setWallClock(nullptr);
        StartupDone.store(0);
        AppExiting.store(0);
        DbgUseFile(nullptr);
    }

    CSecurity* NewSession(const char* peer = "")
    {
        sessions.push_back(std::make_unique<CSecurity>());
        sessions.back()->SetPeer(peer);
        return sessions.back().get();
    }
    void WriteFile(const std::vector<uint8_t>& bytes) const { root.write("/qxData/Shared/qxsrf.cfg", AsString(bytes)); }
    // Moves the file's last-write time on, so that the next load finds it new.
    void TouchFile(int seconds) const
    {
        const std::string h = root.host("/qxData/Shared/qxsrf.cfg");
        struct stat st {};
        ASSERT_EQ(stat(h.c_str(), &st), 0);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        times[1].tv_sec += seconds;
        ASSERT_EQ(utimensat(AT_FDCWD, h.c_str(), times, 0), 0);
    }
    std::vector<std::string> Log()
    {
        CSecurity::FlushSecurityLogs();
        return SecurityLogEntries(root);
    }
    std::string DebugLog() const { return root.read(kDebugLog); }
    FakeSystemApp* System() { return dynamic_cast<FakeSystemApp*>(GetApp(0)); }
    FakeCommApp* Comm(uint8_t slot) { return dynamic_cast<FakeCommApp*>(GetApp(slot)); }
    CqxBaseApp* Start(uint8_t slot, uint8_t type, const char* row)
    {
        return StartAppInSlot(slot, type, row, "", true, 1) ? GetApp(slot) : nullptr;
    }

    std::vector<std::unique_ptr<CSecurity>> sessions;
};

}  // namespace qx::test
