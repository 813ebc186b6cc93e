// A stand-in for a remote I/O app (type 114) that mirrors a Coriolis
// interface app of a remote unit: register 15.9999 takes the in-process
// requests (RemoteRegRequest) for the remote unit's arrays 100-113, the
// mirrored register 32.0 answers directly. Every request is kept.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "commApp/RemoteRegRequest.h"
#include "qxBaseApp/qxApp.h"

namespace qx::sucortest {

// Serves two kinds of read: the mirrored flow directly, and requests that arrive as a
// RemoteRegRequest in the output buffer and are answered in place. A request may read, write or do
// both, so remote writes come through RegisterGet as well, and RegisterSet takes nothing.
class RemoteIoStandIn : public CqxApp {
public:
    static constexpr uint8_t kMirroredArray = 32;

    RemoteIoStandIn(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = kRemoteIoAppType; }
    static uint32_t SizeOf(uint8_t array) { return array == 107 ? 1u : array == 108 ? 2u : 4u; }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        if (array == kRemoteRequestArray && index == kRemoteRequestIndex)
            return RegTypePointer;
        return array == kMirroredArray ? RegTypeFLOAT : RegTypeInvalid;
    }
    // Register 15.9999 reports size 0 although its type is a pointer; RegisterGet checks the size
    // of the request itself.
    int RegisterSize(uint8_t array, uint16_t) override { return array == kMirroredArray ? 4 : 0; }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (array == kMirroredArray)
            return RegPut(out, access, &m_flow, sizeof m_flow);
        // The size must match exactly before the buffer is treated as a RemoteRegRequest.
        if (array != kRemoteRequestArray || index != kRemoteRequestIndex || access.size != sizeof(RemoteRegRequest))
            return 0;
        auto* rq = static_cast<RemoteRegRequest*>(out);
        if (rq->marker != kRemoteRegRequestMarker || rq->kind != RemoteRequestKind::Value)
            return 0;
        // Copied before any field is changed, so Requests() shows the type and result as the
        // caller sent them. Requests for arrays outside 100-113 are kept too, although they answer
        // 0.
        m_requests.push_back(*rq);
        const uint8_t a = rq->remote.array;
        if (a < 100 || a > 113)
            return 0;
        // The reply always names the mirrored app's real type, so the expected one is saved first.
        // On a mismatch, say 58 expected and 53 mirrored, the caller gets 53 back with a full-size
        // return, but nothing is read or written and the result field stays as sent.
        const uint8_t expected = rq->appType;
        rq->appType = m_mirroredType;
        if (expected != m_mirroredType)
            return static_cast<int>(sizeof(RemoteRegRequest));
        const auto key = std::make_pair(a, rq->remote.index);
        if (rq->readBuffer != nullptr) {
            const uint32_t v = m_values.count(key) != 0 ? m_values[key] : 0u;
            // The copy is cut to the reader's capacity while the result reports the full width: a
            // capacity of 2 on array 110 copies two bytes and reports 4.
            const uint32_t n = rq->readCapacity < SizeOf(a) ? rq->readCapacity : SizeOf(a);
            std::memcpy(rq->readBuffer, &v, n);
            rq->result = static_cast<int32_t>(SizeOf(a));
        }
        // Runs after the read, so a request with both pointers gets the old value and leaves the
        // new one. The caller's buffer must hold SizeOf(a) bytes.
        if (rq->writeValue != nullptr) {
            uint32_t v = 0;
            std::memcpy(&v, rq->writeValue, SizeOf(a));
            m_values[key] = v;
            rq->result = static_cast<int32_t>(SizeOf(a));
        }
        return rq->result;
    }
    int RegisterSet(uint8_t, uint16_t, const void*, const RegAccess&) override { return 0; }
    void WriteConfig() override {}

    void SetFlow(float f)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_flow = f;
    }
    void Set(uint8_t array, uint16_t index, uint32_t v)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_values[{array, index}] = v;
    }
    void SetFloat(uint16_t index, float f)
    {
        uint32_t v = 0;
        std::memcpy(&v, &f, 4);
        Set(110, index, v);
    }
    uint32_t Value(uint8_t array, uint16_t index)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        const auto it = m_values.find({array, index});
        return it == m_values.end() ? 0u : it->second;
    }
    // Lets a test change the type the remote unit reports and so provoke the mismatch answer in
    // RegisterGet.
    void SetMirroredType(uint8_t t)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_mirroredType = t;
    }
    std::vector<RemoteRegRequest> Requests()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_requests;
    }

    static CqxBaseApp* Create(uint8_t, uint8_t slot, char* row, char* options)
    {
        return new RemoteIoStandIn(slot, row, options);
    }

private:
    std::mutex m_mutex;
    float m_flow = 0.0f;
    // Matches the type that CorInterfaceStandIn gives itself, so requests expecting 58 succeed by
    // default.
    uint8_t m_mirroredType = 58;
    std::map<std::pair<uint8_t, uint16_t>, uint32_t> m_values;
    std::vector<RemoteRegRequest> m_requests;
};

}  // namespace qx::sucortest
