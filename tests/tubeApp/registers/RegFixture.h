// The meter-run fixture with helpers for raw register access by slot and
// for the values of event records.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "tubeApp/tubeApp/TubeFixture.h"

namespace qx::tubetest {

class RegTest : public TubeTest {
protected:
    // A write the process makes itself (Internal) or a host's.
    static int Write(uint8_t slot, uint8_t array, uint16_t index, const void* data, uint32_t n,
                     RegOrigin origin = RegOrigin::Internal)
    {
        return AppRegisterSet(slot, array, index, data, n, origin);
    }
    template <typename T>
    static int WriteValue(uint8_t slot, uint8_t array, uint16_t index, T v, RegOrigin origin = RegOrigin::Host)
    {
        return AppRegisterSet(slot, array, index, &v, sizeof v, origin);
    }
    template <typename T>
    static T ReadValue(uint8_t slot, uint8_t array, uint16_t index)
    {
        uint8_t buf[65] = {};
        T v{};
        if (AppRegisterGet(slot, array, index, buf, sizeof buf) == static_cast<int>(sizeof v))
            std::memcpy(&v, buf, sizeof v);
        return v;
    }

    template <typename T>
    static T Old(const EventRecord& e)
    {
        T v{};
        std::memcpy(&v, e.oldValue, sizeof v < 4 ? sizeof v : 4);
        return v;
    }
    template <typename T>
    static T New(const EventRecord& e)
    {
        T v{};
        std::memcpy(&v, e.newValue, sizeof v < 4 ? sizeof v : 4);
        return v;
    }
    static uint16_t Seq(const EventRecord& e) { return static_cast<uint16_t>(e.sequence); }
    static uint16_t Code(const EventRecord& e) { return static_cast<uint16_t>(e.code); }

    // Points the static-pressure (4.0) or temperature (4.2) input of a
    // meter run at a register, and forgets the events of that write.
    void SetInput(uint8_t slot, uint16_t index, Register ref)
    {
        ASSERT_EQ(Write(slot, 4, index, &ref, sizeof ref, RegOrigin::Host), 4);
        Events(slot);
    }

    std::string DebugLog() const { return root.read(kDebugLog); }
};

}  // namespace qx::tubetest
