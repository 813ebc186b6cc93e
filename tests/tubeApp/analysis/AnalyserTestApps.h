// Stand-ins for the apps a meter run takes its analysis from, shared by the
// analysis tests and the layout scenario:
//   - TestAnalyserApp: a gas-analyser master (11), chromatograph client (61)
//     or gas-analyser slave (14) serving the stream, the stamps and the 44
//     analysis values of its analysis, with reads that can be made to fail;
//   - TestRemoteApp (114): a remote I/O app that answers remote register
//     requests for one analyser of its remote unit.
#pragma once

#include <cstring>
#include <functional>
#include <mutex>

#include "commApp/RemoteRegRequest.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/qxApp.h"
#include "tubeApp/tubeApp/TubeAnalysis.h"

namespace qx::tubetest {

// The analysis an analyser holds, read as its registers.
class AnalyserData {
public:
    explicit AnalyserData(uint8_t type) : m_type(type) {}

    uint8_t Type() const { return m_type; }
    uint8_t ValueArray() const { return m_type == kAnalyserSlaveType ? kSlaveValueArray : kMasterValueArray; }
    uint8_t StampArray() const { return m_type == kAnalyserSlaveType ? kSlaveStampArray : kMasterStampArray; }

    // A new analysis of a stream: value i is base + i / 4 (42 the stream,
    // 43 the stamp as a float).
    void SetAnalysis(uint8_t stream, uint32_t stamp, float base)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        for (int i = 0; i < kAnalyserValueCount; ++i)
            values[i] = base + static_cast<float>(i) / 4.0f;
        values[kAnalyserStreamIndex] = stream;
        values[43] = static_cast<float>(stamp);
        stamps[stream - 1] = stamp;
    }

    // The register's type and size (0 for one it does not have).
    int Type(uint8_t array, uint16_t index) const
    {
        if (array == ValueArray() && index < kAnalyserValueCount)
            return index == kAnalyserStreamIndex && streamAsByte ? RegTypeUCHAR : RegTypeFLOAT;
        if (array == StampArray() && index < 4)
            return RegTypeULONG;
        return RegTypeInvalid;
    }
    int Size(uint8_t array, uint16_t index) const
    {
        const int t = Type(array, index);
        return t == RegTypeUCHAR ? 1 : t == RegTypeInvalid ? 0 : 4;
    }
    // Reads one register into out (capacity bytes); 0 when it fails.
    int Read(uint8_t array, uint16_t index, void* out, uint32_t capacity)
    {
        if (onRead)
            onRead(array, index);
        std::lock_guard<std::mutex> l(m_mutex);
        ++reads;
        if (array == ValueArray() && index < kAnalyserValueCount) {
            if (static_cast<int>(index) == failValue)
                return 0;
            if (index == kAnalyserStreamIndex && streamAsByte) {
                const uint8_t s = static_cast<uint8_t>(values[index]);
                return RegPut(out, RegAccess(capacity), &s, 1);
            }
            return RegPut(out, RegAccess(capacity), &values[index], 4);
        }
        if (array == StampArray() && index < 4) {
            if (failStamp)
                return 0;
            return RegPut(out, RegAccess(capacity), &stamps[index], 4);
        }
        return 0;
    }

    float values[kAnalyserValueCount] = {};
    uint32_t stamps[4] = {};
    int failValue = -1;        // the value index whose reads fail
    bool failStamp = false;
    bool streamAsByte = false; // the slave's stream as a byte register
    int reads = 0;
    // Called before each read (outside the data's lock).
    std::function<void(uint8_t array, uint16_t index)> onRead;

private:
    uint8_t m_type;
    std::mutex m_mutex;
};

class TestAnalyserApp : public CqxApp {
public:
    TestAnalyserApp(uint8_t type, uint8_t slot, char* row, char* options) : CqxApp(slot, row, options), data(type)
    {
        m_type = type;
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        const int t = data.Type(array, index);
        return t != RegTypeInvalid ? t : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        const int n = data.Size(array, index);
        return n != 0 ? n : CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        return data.Read(array, index, out, access.size);
    }
    void WriteConfig() override {}

    AnalyserData data;
};

// A remote I/O app whose remote unit has one analyser app (in remoteSlot).
class TestRemoteApp : public CqxApp {
public:
    TestRemoteApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
    {
        m_type = kRemoteIoAppType;
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return IsRequest(array, index) ? RegTypePointer : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        return IsRequest(array, index) ? static_cast<int>(sizeof(RemoteRegRequest)) : CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (!IsRequest(array, index))
            return CqxApp::RegisterGet(array, index, out, access);
        RemoteRegRequest r;
        if (access.FromHost() || access.size < sizeof r)
            return 0;
        std::memcpy(&r, out, sizeof r);
        if (r.marker != kRemoteRegRequestMarker || !IsRegisterNull(&r.local))
            return 0;
        ++requests;
        const uint8_t type = r.remote.app == remoteSlot ? data.Type() : 255;
        const uint8_t expected = r.appType;
        r.appType = type;
        int n = static_cast<int>(sizeof r);
        if (r.readBuffer != nullptr) {
            n = type != 255 && type == expected && !unreachable
                    ? data.Read(r.remote.array, r.remote.index, r.readBuffer, r.readCapacity)
                    : 0;
        } else if (type == 255 || unreachable) {
            n = 0;
        }
        r.result = n;
        std::memcpy(out, &r, sizeof r);
        return n;
    }
    void WriteConfig() override {}

    uint8_t remoteSlot = 3;
    bool unreachable = false;
    AnalyserData data{kAnalyserMasterType};
    int requests = 0;

private:
    static bool IsRequest(uint8_t array, uint16_t index)
    {
        return array == kRemoteRequestArray && index == kRemoteRequestIndex;
    }
};

inline void RegisterAnalyserTestApps()
{
    for (uint8_t type : {kAnalyserMasterType, kAnalyserSlaveType, kAnalyserClientType})
        RegisterAppClass(type, [](uint8_t t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new TestAnalyserApp(t, slot, row, options);
        });
    RegisterAppClass(kRemoteIoAppType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new TestRemoteApp(slot, row, options);
    });
}

inline void UnregisterAnalyserTestApps()
{
    for (uint8_t type : {kAnalyserMasterType, kAnalyserSlaveType, kAnalyserClientType, kRemoteIoAppType})
        RegisterAppClass(type, nullptr);
}

}  // namespace qx::tubetest
