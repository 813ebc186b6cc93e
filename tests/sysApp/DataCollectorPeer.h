// The payload generator of the tests (dc_peer.py, on python3-zmq) as a
// child process that runs a list of steps against the collector and prints
// what it received, and helpers to read its lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/DeviceCommand.h"

namespace qx::test {

// The peer as a child process; its output is read on a thread of its own.
class DcPeer {
public:
    DcPeer(int offset, const std::string& steps)
    {
        std::string dir = __FILE__;
        dir = dir.substr(0, dir.rfind('/'));
        // A compiler cache may give the source path relative to the build
        // folder the compiler ran in; the tests run elsewhere.
        if (!dir.empty() && dir[0] != '/')
            dir = BuildDir() + "/" + dir;
        const std::string cmd =
            "/usr/bin/python3 " + dir + "/dc_peer.py " + std::to_string(offset) + " " + steps + " 2>&1";
        thread_ = std::thread([this, cmd] {
            FILE* f = popen(cmd.c_str(), "r");
            if (f != nullptr) {
                // read(), not fread(): lines are wanted as they come.
                char buf[4096];
                ssize_t n;
                while ((n = read(fileno(f), buf, sizeof buf)) > 0) {
                    std::lock_guard<std::mutex> g(lock_);
                    out_.append(buf, static_cast<size_t>(n));
                }
                pclose(f);
            }
            done_.store(true);
        });
    }
    ~DcPeer() { Join(); }
    bool Done() const { return done_.load(); }
    // Until a whole line `line` has come (false when the peer ended or ms passed).
    bool WaitForLine(const std::string& line, int ms)
    {
        for (int waited = 0; waited < ms; waited += 10) {
            {
                std::lock_guard<std::mutex> g(lock_);
                if (("\n" + out_).find("\n" + line + "\n") != std::string::npos)
                    return true;
            }
            if (done_.load())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // The output lines, after Join.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(Output());
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    std::string Output() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return out_;
    }

private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    mutable std::mutex lock_;
    std::string out_;
};

// Runs the peer while pass() serves it (each pass is at most a few seconds).
inline std::vector<std::string> RunPeer(int offset, const std::string& steps, const std::function<void()>& pass)
{
    DcPeer peer(offset, steps);
    for (int i = 0; i < 3000 && !peer.Done(); ++i)
        pass();
    peer.Join();
    return peer.Lines();
}

// The lines a peer printed for one step (between "step X" and the next step).
inline std::vector<std::string> StepLines(const std::vector<std::string>& lines, const std::string& step, int nth = 0)
{
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& l : lines) {
        if (l.rfind("step ", 0) == 0 || l == "end") {
            in = l == "step " + step && nth-- == 0;
            continue;
        }
        if (in)
            out.push_back(l);
    }
    return out;
}

// A field "key=value" of a peer line.
inline std::string Field(const std::string& line, const std::string& key)
{
    const std::string k = " " + key + "=";
    const size_t at = line.find(k);
    if (at == std::string::npos)
        return "<none>";
    const size_t from = at + k.size();
    return line.substr(from, line.find(' ', from) - from);
}

}  // namespace qx::test
