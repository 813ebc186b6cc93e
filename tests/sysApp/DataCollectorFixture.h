// A device with collected apps (recording apps of the collected types in
// the slots the test names), its own messaging port offset, and a payload
// generator in Python (dc_peer.py, on python3-zmq) that runs a list of
// steps against the collector and prints what it received.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataCollectorPeer.h"
#include "SysTableFixture.h"
#include "support/MessagingPorts.h"
#include "sysApp/DataCollector.h"

namespace qx::test {

// A recording app whose name can be changed (System register 0.4).
class NamedRecorder : public RecorderApp {
public:
    using RecorderApp::RecorderApp;
    // Has the signature RegisterAppClass() takes, so the app table can create this class by type
    // number.
    static CqxBaseApp* Make(uint8_t type, uint8_t slot, char* rowText65, char* options65)
    {
        return new NamedRecorder(type, slot, rowText65, options65);
    }
    int GetName(char* out65) override
    {
        std::lock_guard<std::mutex> g(m_);
        // An empty name_ means that no name was set, and the base class answers. A new object
        // starts this way, which is why a name is lost at a restart.
        if (name_.empty())
            return RecorderApp::GetName(out65);
        std::snprintf(out65, 65, "%s", name_.c_str());
        return static_cast<int>(name_.size());
    }
    int SetName(const char* text) override
    {
        std::lock_guard<std::mutex> g(m_);
        // Cutting at 64 characters leaves room for the closing zero in the 65-byte buffers of
        // GetName(), so the length returned there is the length written.
        name_ = std::string(text).substr(0, 64);
        // One more than the stored length, so "Renamed" gives 8 and even an empty text gives a
        // value above 0.
        return static_cast<int>(name_.size()) + 1;
    }

private:
    std::mutex m_;
    std::string name_;
};

// A recording app that also serves registers: each set value has a
// register type and its bytes; writes to a set register change it (a
// Pointer register is never written here, the dispatch refuses hosts).
class MapApp : public NamedRecorder {
public:
    using NamedRecorder::NamedRecorder;
    static CqxBaseApp* Make(uint8_t type, uint8_t slot, char* rowText65, char* options65)
    {
        return new MapApp(type, slot, rowText65, options65);
    }
    void Put(uint8_t array, uint16_t index, int type, const void* bytes, size_t n)
    {
        // This locks MapApp's own m_, which hides the private one of NamedRecorder: registers and
        // name have separate locks.
        std::lock_guard<std::mutex> g(m_);
        // An existing register is replaced as a whole, type and width included. Tests use this to
        // change a value while the device runs.
        regs_[{array, index}] = {type, std::string(static_cast<const char*>(bytes), n)};
    }
    template <typename T>
    void Value(uint8_t array, uint16_t index, int type, T v)
    {
        // The width stored is sizeof(T), and nothing compares it with the type number. The caller
        // must match them, as with int32_t for type 5 or double for type 19.
        Put(array, index, type, &v, sizeof v);
    }
    void Text(uint8_t array, uint16_t index, const std::string& text)
    {
        // A text register holds 65 bytes whatever the length of its text: at most 64 characters,
        // padded with zeros.
        char buf[65] = {};
        std::snprintf(buf, sizeof buf, "%s", text.c_str());
        Put(array, index, 8, buf, sizeof buf);
    }
    std::string Bytes(uint8_t array, uint16_t index)
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = regs_.find({array, index});
        // Returns a copy taken under the lock; a register that was never set gives an empty
        // string.
        return it == regs_.end() ? std::string() : it->second.bytes;
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = regs_.find({array, index});
        return it == regs_.end() ? RegTypeInvalid : it->second.type;
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = regs_.find({array, index});
        if (it == regs_.end())
            return 0;
        return RegPut(out, access, it->second.bytes.data(), static_cast<uint32_t>(it->second.bytes.size()));
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        // The base class sees each write first, also one to a register that is not in the map. It
        // is called before the lock is taken, so m_ is not held during the call.
        NamedRecorder::RegisterSet(array, index, in, access);
        std::lock_guard<std::mutex> g(m_);
        auto it = regs_.find({array, index});
        // The stored bytes take the length of the write while the type stays. A write to an
        // unknown register adds no entry but still returns its size.
        if (it != regs_.end())
            it->second.bytes.assign(static_cast<const char*>(in), access.size);
        return static_cast<int>(access.size);
    }

private:
    struct Reg {
        int type;
        std::string bytes;
    };
    std::mutex m_;
    std::map<std::pair<uint8_t, uint16_t>, Reg> regs_;
};

class DataCollectorTest : public SysDeviceTest<RegOrigin::Internal> {
protected:
    static constexpr const char* kLog = "/mmcData/Logs/dc-test.log";
    // MakeApps() registers MapApp for these types and TearDown() removes it again. A type used by
    // Rows() must be listed here, or App() cannot find a MapApp in its slot.
    static constexpr uint8_t kTypes[] = {4, 5, 7, 8, 10, 56, 59, 68, 107};

    DataCollectorTest() : SysDeviceTest(kLog, 5000) {}

    virtual std::vector<TableRow> Rows() const
    {
        // The position in the list is the slot number, so the first app lands in slot 4.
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
        // Times() is shared by the collectors of the whole process, so it is saved before the
        // first change and put back in TearDown().
        saved_ = CDataCollector::Times();
        CDataCollector::Times().startOptions = "delay=0";
        CDataCollector::Times().peerSilenceMs = silenceMs;
        CDataCollector::Times().waitMs = 100;
        // The offset moves the three ports together, and RunPeer() gets the same number so that
        // the peer finds them. Zero means that no free set was found.
        offset = PickMessagingOffset({CDataCollector::kRequesterPort, CDataCollector::kDataPort,
                                      CDataCollector::kConfigPort});
        ASSERT_NE(offset, 0);
        Start();
    }
    void TearDown() override
    {
        // The collector reads apps and timings, so it goes first, then the device, then the class
        // registrations and the saved timings.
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
            RegisterAppClass(t, &MapApp::Make);
        // The table is written only when there is none, so a test can stop the device, store an
        // edited table and start again with it.
        if (!root.exists("/qxData/appTable.cfg"))
            root.write("/qxData/appTable.cfg", TableBytes(Rows(), Slots()));
        // The classes must be registered by now, since ReadAppTable() creates the apps from the
        // type numbers of the table.
        AppManager = new CqxApp(1);
        ASSERT_TRUE(StartWriteCfgService());
        ASSERT_TRUE(ReadAppTable(AppManager));
    }
    // A collector of the test's own, served by the test's thread.
    CDataCollector& Collector()
    {
        // Made on first use, so a test can reset it and get a new one that loads its state from
        // the files. EXPECT is used because ASSERT cannot stand in a function that returns a
        // value.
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
    // Gives null for a slot without an app or with one that is not a MapApp.
    MapApp* App(uint8_t slot) { return dynamic_cast<MapApp*>(GetApp(slot)); }
    size_t FileSize(const char* devicePath) const { return root.read(devicePath).size(); }
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        // The search goes on one character after each hit, so overlapping matches count too: "aa"
        // is found twice in "aaa".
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
