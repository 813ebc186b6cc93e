// The batch log fixture with register access to the app: typed reads and
// writes of its register map and the events they leave.
#pragma once

#include <cstring>
#include <string>

#include "BlogFixture.h"
#include "qxBaseApp/qxRegister.h"

namespace qx::blogtest {

class BlogRegTest : public BlogTest {
protected:
    template <typename T>
    static int Set(uint8_t array, uint16_t index, T v)
    {
        return AppRegisterSet(kBlog, array, index, &v, sizeof v);
    }
    static int SetText(uint8_t array, uint16_t index, const char* text)
    {
        char area[65] = {};
        std::strncpy(area, text, 64);
        return AppRegisterSet(kBlog, array, index, area, 32);
    }
    template <typename T>
    static T Get(uint8_t array, uint16_t index, int* got = nullptr)
    {
        uint8_t buf[256] = {};
        const int n = AppRegisterGet(kBlog, array, index, buf, sizeof buf);
        if (got != nullptr)
            *got = n;
        T v{};
        std::memcpy(&v, buf, sizeof v);
        return v;
    }
    static std::string Text(uint8_t array, uint16_t index)
    {
        char buf[65] = {};
        if (AppRegisterGet(kBlog, array, index, buf, 64) != 32)
            return "<refused>";
        return std::string(buf, strnlen(buf, 32));
    }
    static uint16_t EventCount() { return Get<uint16_t>(1, 9); }
    // The newest event (age 0) as register 90.0 answers it.
    static BatchEventRecord NewestEvent() { return Get<BatchEventRecord>(90, 0); }

    // Register index helpers (g, l, d 0-based).
    static uint16_t Col(uint16_t base, uint32_t g, uint32_t l, uint32_t d)
    {
        return static_cast<uint16_t>(base + 500 * g + 50 * l + d);
    }
    static uint16_t LogIx(uint16_t base, uint32_t g, uint32_t l) { return static_cast<uint16_t>(base + 10 * g + l); }
};

}  // namespace qx::blogtest
