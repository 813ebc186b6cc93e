// The simulated IEC runtime (support/iec_runtime_sim.py) in a test root:
// installed at ROOT/Flash/App/IsaBin/ISaGRAF, ports moved by an offset of
// the test's own, knobs under ROOT/dev/iec/.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iecApp/ixlRemote/IXLMessageDispatcher.h"
#include "osal/osal_process.h"
#include "osal/osal_root.h"
#include "support/MessagingPorts.h"
#include "support/TempRoot.h"

namespace qx::test {

inline std::string IecSimSource()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../support/iec_runtime_sim.py";
}

// Waits (up to 20 s) until ready() holds.
inline bool WaitUntil(const std::function<bool()>& ready)
{
    for (int i = 0; i < 2000; ++i) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

// True once the process has ended (a zombie), without reaping it.
inline bool HasEnded(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(in, all);
    const size_t p = all.rfind(')');
    return all.empty() || (p != std::string::npos && p + 2 < all.size() && all[p + 2] == 'Z');
}

class IecSim {
public:
    explicit IecSim(const TempRoot& root) : root_(root)
    {
        offset_ = ReserveOffset();
        std::ifstream src(IecSimSource());
        std::stringstream text;
        text << src.rdbuf();
        root.write("/Flash/App/IsaBin/ISaGRAF", text.str());
        ::chmod(root.host("/Flash/App/IsaBin/ISaGRAF").c_str(), 0755);
        OSAL_makeDirs(root.host("/dev/iec"));
    }
    ~IecSim() { Stop(); }
    int offset() const { return offset_; }
    void Knob(const std::string& name, const std::string& value) const { root_.write("/dev/iec/" + name, value); }
    void Unknob(const std::string& name) const { ::unlink(root_.host("/dev/iec/" + name).c_str()); }
    std::string Log() const { return root_.read("/dev/iec/requests.log"); }
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(Log());
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    // Started by the test itself (the app starts its own). A simulator
    // that ends before it is ready lost a port to another socket of the
    // machine (the ports lie in the ephemeral range): it starts again on
    // other ports.
    bool Start()
    {
        const std::string exe = root_.host("/Flash/App/IsaBin/ISaGRAF");
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::string a0 = exe;
            char* argv[] = {a0.data(), nullptr};
            OSAL_PROCESS_INFORMATION info{};
            if (OSAL_createProcess(exe.c_str(), argv, nullptr, nullptr, nullptr, &info, nullptr) != 0)
                return false;
            pid_ = info.dwProcessId;
            if (WaitUntil([&] { return root_.exists("/dev/iec/requests.log") || HasEnded(pid_); }) &&
                root_.exists("/dev/iec/requests.log"))
                return true;
            Stop();
            offset_ = ReserveOffset();
        }
        return false;
    }
    void Stop()
    {
        if (pid_ <= 0)
            return;
        OSAL_terminateProcess(pid_, 0, 5);
        int code = 0, sig = 0;
        WaitUntil([&] { return OSAL_checkChildProcessStatus(pid_, &code, &sig) != 0; });
        pid_ = 0;
    }

private:
    // The simulator's ports (manager, kernels and the apps' routers of
    // resources 0-11) bind only when the app starts it, long after a probe:
    // the offset is held for the test process (PickMessagingOffset).
    int ReserveOffset()
    {
        const int offset = PickMessagingOffset({50000, 50100, 50101, 50106, 50107, 50123});
        OSAL_makeDirs(root_.host("/dev/messaging"));
        root_.write("/dev/messaging/port_offset", std::to_string(offset) + "\n");
        return offset;
    }

    const TempRoot& root_;
    int offset_ = 0;
    int pid_ = 0;
};

}  // namespace qx::test
