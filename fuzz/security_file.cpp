// The port-security file "\Shared\qxsrf.cfg" from a card (any version,
// CRC, users, rights), upgraded and loaded by the first security session
// as CSecurity does at start, then log-ins and access checks against what
// was loaded: every user of a file that loaded logs in with the name (in
// any case) and password of the file, a wrong password never does.
//
// Input: u8 flags (bit 0: the file is new to the device; bit 1: loaded
// again by the Session Timer's pass), u8 app, u8 array, u16 index, then
// the file's bytes.
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <utime.h>

#include "FuzzSupport.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/RegisterTypes.h"
#include "qxLog/SystemLog.h"
#include "qxSecurity/Security.h"
#include "qxSecurity/SecurityFile.h"

namespace {

constexpr const char* kHost = "/qxData/Shared/qxsrf.cfg";
// The file's write time: the same as the last one unless the input makes
// it new, so that what the session remembers of the last file never
// depends on how fast the inputs came.
time_t g_fileTime = 1700000000;

using qx::fuzz::DrainSystemLog;

std::vector<uint8_t> ReadHostFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    // The Session Timer ends at once; its pass is called here instead.
    AppExiting.store(1);
    // The device has seen a file of this write time: an input's file is
    // new to it only when the input says so, from the first input on.
    qx::fuzz::WriteRootFile(kHost, nullptr, 0);
    const std::string host = qx::fuzz::FuzzRoot() + kHost;
    utimbuf times{g_fileTime, g_fileTime};
    utime(host.c_str(), &times);
    { CSecurity first; }
    DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const uint8_t flags = data[0];
    const Register reg{data[1], data[2], static_cast<uint16_t>(data[3] | (data[4] << 8))};
    qx::fuzz::RemoveRootPath("/qxData");
    qx::fuzz::WriteRootFile(kHost, data + 5, size - 5);
    if ((flags & 1) != 0)
        ++g_fileTime;
    const std::string host = qx::fuzz::FuzzRoot() + kHost;
    utimbuf times{g_fileTime, g_fileTime};
    utime(host.c_str(), &times);

    {
        CSecurity session;
        if ((flags & 2) != 0)
            CSecurity::SessionTimerPass();
        const bool valid = CSecurity::IsSecurityFileValid();
        // What the file holds now (an old version was upgraded in place)
        // as the module's reader sees it: loaded exactly when it parses.
        SecurityFileContent content;
        const std::vector<uint8_t> now = ReadHostFile(host);
        const bool parses = ParseSecurityFile(now.data(), static_cast<uint32_t>(now.size()), &content) ==
                            SecurityFileStatus::Ok;
        if (parses != valid)
            std::abort();
        for (uint32_t p = 0; p < kSecurityPortCount; ++p)
            CSecurity::GetPortOption(static_cast<SecurityPort>(p));
        if (valid && parses) {
            for (const SecurityUser& u : content.users) {
                if (u.name.empty())
                    continue;
                if (!session.Login(Upper(u.name).c_str(), u.password.c_str()))
                    std::abort();
                if (Upper(session.GetUserName()) != Upper(u.name))
                    std::abort();
                session.CheckAppAccess(reg.app, kSecurityRead);
                session.CheckRegisterAccess(reg, kSecurityWrite);
                session.GetRight(kRightSecurityAdmin);
                const std::string wrong = u.password + "x";
                bool other = false;
                for (const SecurityUser& v : content.users)
                    other = other || (Upper(v.name) == Upper(u.name) && v.password == wrong);
                if (!other && session.Login(u.name.c_str(), wrong.c_str()))
                    std::abort();
            }
        }
        // A host's log-in with the file's own bytes as name and password.
        const size_t half = (size - 5) / 2;
        session.Login(reinterpret_cast<const char*>(data + 5), static_cast<uint32_t>(std::min<size_t>(half, 32)),
                      reinterpret_cast<const char*>(data + 5 + half),
                      static_cast<uint32_t>(std::min<size_t>(size - 5 - half, 32)));
        session.CheckAppAccess(reg.app, kSecurityWrite);
        session.CheckRegisterAccess(reg, kSecurityRead);
        session.LogOut();
        CSecurity::FlushSecurityLogs();
    }
    DrainSystemLog();
    return 0;
}
