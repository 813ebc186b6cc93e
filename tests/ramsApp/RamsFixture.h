// A temporary root with the stub System app, a Holding Registers app in
// slot 5 (arrays 0 Float, 2 Uint16, 5 Byte and 10 Float64 give inputs and
// outputs) and an Alarm System app in slot 6, the device clock on a time
// the test moves, and passes run directly (no thread). Files the app reads
// back are built by the test from the layouts of docs/alarm-system.md.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../tubeApp/tubeApp/TubeFixture.h"
#include "commApp/CommAppLibrary.h"
#include "qxCommon/AppLock.h"
#include "ramsApp/ramsApp.h"

namespace qx::ramstest {

using qx::tubetest::At;

// Copies the raw memory of the value, so the bytes come out in the host's own order and with the
// struct's own packing. T has to be trivially copyable.
template <typename T>
std::string Bytes(const T& v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// The reverse of Bytes, taken at any byte offset. If fewer than sizeof(T) bytes remain, the result
// is a zeroed T instead of a failure, so a truncated file shows up as zeros in the test's
// comparison.
template <typename T>
T FromBytes(const std::string& s, size_t at = 0)
{
    T v{};
    // memcpy instead of a cast, because an offset such as 17 or 117 is not aligned for a uint32_t.
    if (at + sizeof v <= s.size())
        std::memcpy(&v, s.data() + at, sizeof v);
    return v;
}

class RamsTest : public qx::tubetest::TubeTest {
protected:
    static constexpr uint8_t kHold = 5;
    static constexpr uint8_t kAlarm = 6;
    static constexpr uint8_t kFloats = 0;
    static constexpr uint8_t kWords = 2;
    static constexpr uint8_t kBytes = 5;
    static constexpr uint8_t kDoubles = 10;
    static constexpr const char* kDir = "/qxData/Alarms/";

    void SetUp() override
    {
        TubeTest::SetUp();
        RegisterCommAppLibrary();
        // Static on the class, so it is set again for each test. This and the library registration
        // come ahead of the Start call in StartAlarms.
        CramsApp::SetFormatStamp(0);
    }
    void BeforeStartupComplete() override
    {
        ASSERT_TRUE(StartAppInSlot(kHold, 10, "", "", true, 1));
        ASSERT_TRUE(StartAppInSlot(kAlarm, 8, "", "delay=0", true, 1));
    }
    // Starts the table; the first pass loads the files.
    void StartAlarms(bool firstPass = true)
    {
        Start(0);
        ASSERT_EQ(GetAppType(kAlarm), 8);
        // Array 255 takes another array's number as its index. Here the two-byte count 20 goes in
        // for arrays 10 and 2 before the first pass runs.
        const uint16_t count = 20;
        ASSERT_EQ(AppRegisterSet(kHold, 255, kDoubles, &count, 2), 2);
        ASSERT_EQ(AppRegisterSet(kHold, 255, kWords, &count, 2), 2);
        if (firstPass)
            Pass();
    }
    // Null when slot 6 holds no CramsApp. Most helpers dereference the result directly, so
    // StartAlarms has to come first.
    static CramsApp* Alarms() { return dynamic_cast<CramsApp*>(GetApp(kAlarm)); }

    void Pass(int n = 1)
    {
        for (int k = 0; k < n; ++k) {
            // The clock moves before the pass, so each pass of the loop sees a time one second
            // later than the one before it.
            SetClock(now + 1);
            RunAlarmSystemPass();
        }
    }
    // What the file thread does after a request.
    static void Save() { Alarms()->WriteConfig(); }

    static void SetInput(uint16_t index, double v) { ASSERT_EQ(AppRegisterSet(kHold, kDoubles, index, &v, 8), 8); }
    // Reads the raw bytes and converts them by the register's own type, so one helper serves the
    // Float, Uint16, Byte and Float64 arrays alike.
    static double Held(uint8_t array, uint16_t index)
    {
        uint8_t buf[65] = {};
        AppRegisterGet(kHold, array, index, buf, sizeof buf);
        const int type = AppRegisterGetType(kHold, array, index);
        double v = 0;
        RegData_Double(type, &v, buf);
        return v;
    }

    // The template type sets the length of the write: Set<uint8_t> sends one byte, Set<float>
    // four. Callers compare the result with that size, so a deduced type of the wrong width fails
    // the check. T may be at most 65 bytes.
    template <typename T>
    static int Set(uint8_t array, uint16_t index, T v)
    {
        uint8_t buf[65] = {};
        std::memcpy(buf, &v, sizeof v);
        return AppRegisterSet(kAlarm, array, index, buf, sizeof v, RegOrigin::Host);
    }
    template <typename T>
    static T Get(uint8_t array, uint16_t index)
    {
        uint8_t buf[65] = {};
        const int n = AppRegisterGet(kAlarm, array, index, buf, sizeof buf, RegOrigin::Host);
        // A wrong length is recorded as a failure but the test goes on, with a value made from
        // whatever the zeroed buffer then holds.
        EXPECT_EQ(n, static_cast<int>(sizeof(T))) << int(array) << "." << index;
        T v{};
        std::memcpy(&v, buf, sizeof v);
        return v;
    }
    // A big register read (lists, the log).
    static std::string Read(uint8_t array, uint16_t index, uint32_t capacity = 600000)
    {
        std::string buf(capacity, '\0');
        const int n = AppRegisterGet(kAlarm, array, index, buf.data(), capacity, RegOrigin::Host);
        // Cut to the returned length, so the size of the string is the size of the answer. A
        // result of zero or less gives an empty string.
        return n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string();
    }

public:
    // The defaults make an enabled, logged definition that compares element 0 of the Float64 array
    // with the fixed limit 100 and has no output. A test changes just the fields it is about.
    struct Def {
        uint8_t compare = 1;
        float limit = 100;
        uint16_t input = 0;  // Float64 element of the holding app
        float setDelay = 0;
        uint8_t scale = 0;
        uint8_t unitMode = 0;
        uint8_t clearMode = 0;
        float clearDelay = 0;
        float deadband = 0;
        uint8_t priority = 150;
        uint8_t flags = kDefEnabled | kDefLogged;
        Register output{0, 0, 0};
        const char* name = "High level";
    };

protected:
    // Definition i set by registers as a host would.
    static void Define(uint32_t i, const Def& d)
    {
        const auto n = static_cast<uint16_t>(i);
        ASSERT_EQ(Set<uint8_t>(107, n, d.compare), 1);
        ASSERT_EQ(Set<uint16_t>(108, n, static_cast<uint16_t>(1000 + i)), 2);
        // The input is always in the Float64 array of slot 5; Def.input picks the element only.
        ASSERT_EQ(Set(110, n, Register{kHold, kDoubles, d.input}), 4);
        // Register 125 at 1 goes with the fixed limit that the next line writes to 126, in place
        // of a limit read from another register.
        ASSERT_EQ(Set<uint8_t>(125, n, 1), 1);
        ASSERT_EQ(Set<float>(126, n, d.limit), 4);
        ASSERT_EQ(Set(112, n, d.output), 4);
        ASSERT_EQ(Set<uint8_t>(115, n, d.clearMode), 1);
        ASSERT_EQ(Set<uint8_t>(116, n, d.unitMode), 1);
        ASSERT_EQ(Set<uint8_t>(118, n, d.scale), 1);
        ASSERT_EQ(Set<float>(117, n, d.setDelay), 4);
        ASSERT_EQ(Set<float>(145, n, d.deadband), 4);
        ASSERT_EQ(Set<float>(146, n, d.clearDelay), 4);
        ASSERT_EQ(Set<uint8_t>(123, n, d.priority), 1);
        // Zero filled and cut to 64 characters, because the name register takes all 65 bytes,
        // terminator included.
        char name[65] = {};
        std::snprintf(name, sizeof name, "%s", d.name);
        ASSERT_EQ(AppRegisterSet(kAlarm, 121, n, name, sizeof name, RegOrigin::Host), 65);
        // The flags carry the enabled bit and go last, so a new definition is enabled only once
        // its other fields are in place. When an existing definition is changed, its old flags
        // hold until this write.
        ASSERT_EQ(Set<uint8_t>(109, n, d.flags), 1);
    }
    static uint8_t State(uint32_t i) { return Alarms()->Definitions()[i].state; }

    std::string File(const std::string& name) const { return root.read(kDir + name); }
    void WriteFile(const std::string& name, const std::string& bytes) { root.write(kDir + name, bytes); }
    // The app type 8, then the version with its low byte first: version 8 gives 08 08 00.
    static std::string Header3(uint16_t version)
    {
        const uint8_t h[3] = {8, static_cast<uint8_t>(version & 0xFF), static_cast<uint8_t>(version >> 8)};
        return std::string(reinterpret_cast<const char*>(h), 3);
    }
};

}  // namespace qx::ramstest
