// A device with collected apps (recording apps of the collected types in
// the slots the test names), its own messaging port offset, and a payload
// generator in Python (dc_peer.py, on python3-zmq) that runs a list of
// steps against the collector and prints what it received.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SysTableFixture.h"
#include "support/MessagingPorts.h"
#include "sysApp/DataCollector.h"

namespace qx::test {

// The peer as a child process; its output is read on a thread of its own.
class DcPeer {
public:
    DcPeer(int offset, const std::string& steps)
    {
        std::string dir = __FILE__;
        dir = dir.substr(0, dir.rfind('/'));
        const std::string cmd =
            "/usr/bin/python3 " + dir + "/dc_peer.py " + std::to_string(offset) + " " + steps + " 2>&1";
        thread_ = std::thread([this, cmd] {
            FILE* f = popen(cmd.c_str(), "r");
            if (f != nullptr) {
                char buf[4096];
                size_t n;
                while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                    out_.append(buf, n);
                pclose(f);
            }
            done_.store(true);
        });
    }
    ~DcPeer() { Join(); }
    bool Done() const { return done_.load(); }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // The output lines, after Join.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(out_);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    const std::string& Output() const { return out_; }

private:
    std::thread thread_;
    std::atomic<bool> done_{false};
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

// A recording app whose name can be changed (System register 0.4).
class NamedRecorder : public RecorderApp {
public:
    using RecorderApp::RecorderApp;
    static CqxBaseApp* Make(uint8_t type, uint8_t slot, char* rowText65, char* options65)
    {
        return new NamedRecorder(type, slot, rowText65, options65);
    }
    int GetName(char* out65) override
    {
        std::lock_guard<std::mutex> g(m_);
        if (name_.empty())
            return RecorderApp::GetName(out65);
        std::snprintf(out65, 65, "%s", name_.c_str());
        return static_cast<int>(name_.size());
    }
    int SetName(const char* text) override
    {
        std::lock_guard<std::mutex> g(m_);
        name_ = std::string(text).substr(0, 64);
        return static_cast<int>(name_.size()) + 1;
    }

private:
    std::mutex m_;
    std::string name_;
};

class DataCollectorTest : public SysDeviceTest<RegOrigin::Internal> {
protected:
    static constexpr const char* kLog = "/mmcData/Logs/dc-test.log";
    static constexpr uint8_t kTypes[] = {4, 5, 8, 10};

    DataCollectorTest() : SysDeviceTest(kLog, 5000) {}

    virtual std::vector<TableRow> Rows() const
    {
        return {{0, ""},
                {kEmptyAppType, ""},
                {kEmptyAppType, ""},
                {kEmptyAppType, ""},
                {4, "Dir = \\Meter-1"},
                {5, "Dir = \\Meter-2"},
                {4, "Dir = \\Meter-3"}};
    }
    virtual size_t Slots() const { return 10; }

    void SetUp() override
    {
        saved_ = CDataCollector::Times();
        CDataCollector::Times().startOptions = "delay=0";
        CDataCollector::Times().peerSilenceMs = silenceMs;
        CDataCollector::Times().waitMs = 100;
        offset = PickMessagingOffset({CDataCollector::kRequesterPort, CDataCollector::kDataPort,
                                      CDataCollector::kConfigPort});
        ASSERT_NE(offset, 0);
        Start();
    }
    void TearDown() override
    {
        collector.reset();
        Stop();
        for (uint8_t t : kTypes)
            RegisterAppClass(t, nullptr);
        CDataCollector::Times() = saved_;
    }
    void MakeApps() override
    {
        DrainSystemLog();
        for (uint8_t t : kTypes)
            RegisterAppClass(t, &NamedRecorder::Make);
        if (!root.exists("/qxData/appTable.cfg"))
            root.write("/qxData/appTable.cfg", TableBytes(Rows(), Slots()));
        AppManager = new CqxApp(1);
        ASSERT_TRUE(StartWriteCfgService());
        ASSERT_TRUE(ReadAppTable(AppManager));
    }
    // A collector of the test's own, served by the test's thread.
    CDataCollector& Collector()
    {
        if (collector == nullptr) {
            collector = std::make_unique<CDataCollector>();
            EXPECT_TRUE(collector->Valid());
            EXPECT_TRUE(collector->InitDataCollector());
        }
        return *collector;
    }
    std::vector<std::string> Serve(const std::string& steps)
    {
        CDataCollector& c = Collector();
        return RunPeer(offset, steps, [&] { c.DataCollectorPass(); });
    }
    size_t FileSize(const char* devicePath) const { return root.read(devicePath).size(); }
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    int offset = 0;
    // How long an exchange waits for a silent peer (set before SetUp).
    uint32_t silenceMs = 1500;
    std::unique_ptr<CDataCollector> collector;

private:
    CDataCollector::Timing saved_;
};

}  // namespace qx::test
