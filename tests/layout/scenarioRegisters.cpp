// Register values as hosts read them and records keep them: every value
// type written through the converting writes from edge values (out of
// range, negative into unsigned, fractions, NaN, text) and read back raw,
// plus the text forms. Conversions that lean on what a CPU does with an
// out-of-range cast would differ between the two targets here.
#include <cmath>
#include <cstring>
#include <limits>

#include "LayoutScenario.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxApp.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"

namespace qx::layout {

namespace {

// Starts an app whose arrays are numbered by register type code, writes edge values into it
// through the converting setters and dumps the raw bytes after each write. RegisterManager creates
// that app when the table asks for type 9, and RegisterApp stores the bytes it is handed without
// converting them, so the dump shows the work of the conversion layer alone. WriteRegisterValues
// needs the manager in AppManager before it starts the slot, and afterwards resets the global app
// state for whoever runs next.
constexpr uint8_t kSlot = 7;

// Array N holds registers of type code N (value types only), 4 each.
bool IsValueType(int t) { return t >= 0 && t <= 22 && t != RegTypeSTRUCT && t != RegTypeREGISTER; }

class RegisterApp : public CqxApp {
public:
    RegisterApp(uint8_t slot, const char* row, const char* options) : CqxApp(slot, row, options)
    {
        // Same number that RegisterManager::CreateApp tests for and that StartAppInSlot is given.
        m_type = 9;
        std::memset(m_values, 0, sizeof m_values);
    }
    int GetRegCount(uint8_t array) override { return IsValueType(array) ? 4 : 0; }
    int RegisterType(uint8_t array, uint16_t) override { return IsValueType(array) ? int{array} : int{RegTypeInvalid}; }
    int RegisterSize(uint8_t array, uint16_t) override
    {
        return IsValueType(array) ? static_cast<int>(RegTypeWidth(array)) : 0;
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        // Arrays without a value type and indexes from 4 up go to the base class, which keeps the
        // lookups in m_values within bounds.
        if (!IsValueType(array) || index >= 4)
            return CqxApp::RegisterGet(array, index, out, access);
        return RegPut(out, access, m_values[array][index], RegTypeWidth(array));
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        if (!IsValueType(array) || index >= 4 || in == nullptr)
            return CqxApp::RegisterSet(array, index, in, access);
        const uint32_t n = RegTypeWidth(array);
        // Clearing first means that a write shorter than the type leaves zeros behind it, not
        // bytes of the previous value.
        std::memset(m_values[array][index], 0, sizeof m_values[array][index]);
        // Copies the smaller of the caller's size and the type's width: 2 bytes offered to a
        // 4-byte type copy 2, and 8 offered copy 4.
        std::memcpy(m_values[array][index], in, access.size < n ? access.size : n);
        // Reports the full width even when fewer bytes were copied.
        return static_cast<int>(n);
    }

private:
    // The first index is the type code, 0 to 22, so the struct and register codes have rows that
    // stay unused. A higher type code needs this size, IsValueType and the loop limit in
    // WriteRegisterValues changed together.
    uint8_t m_values[23][4][kRegValueMax];
};

// Hooks the test app into the normal start path; other types still come from the base class.
class RegisterManager : public CqxApp {
public:
    RegisterManager() : CqxApp(1) {}
    CqxBaseApp* CreateApp(uint8_t type, uint8_t slot, char* row, char* options) override
    {
        if (type == 9)
            return new RegisterApp(slot, row, options);
        return CqxApp::CreateApp(type, slot, row, options);
    }
};

// Appends the returned length as one byte and then the whole zeroed buffer, not just the bytes in
// use, so an entry has the same size for every type and a changed width cannot shift the rest of
// the dump.
void PutRaw(std::vector<uint8_t>* out, const Register& reg)
{
    RegValueBuf buf{};
    const int n = GetRegRaw(&reg, buf);
    out->push_back(static_cast<uint8_t>(n));
    out->insert(out->end(), buf, buf + sizeof buf);
}

}  // namespace

bool WriteRegisterValues()
{
    AppManager = new RegisterManager;
    StartDefaultApps(AppManager);
    bool ok = StartAppInSlot(kSlot, 9, "Dir = \\Registers", "", true, 1);
    if (ok)
        AccessUnlock(GetApp(kSlot), GetApp(kSlot)->GetLock(), false);

    // Pairs sit on both sides of the integer limits, such as 127.9 and 128.0 for signed 8 bits or
    // 65535.9 and 65536.0 for unsigned 16 bits. 3.5e38 is past the float range and 1e-40 is below
    // its smallest normal value.
    const double doubles[] = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 127.9, 128.0, 255.5, 256.0, -129.0,
                              32767.5, 32768.0, -32769.0, 65535.9, 65536.0, 2147483647.5, 2147483648.0,
                              -2147483649.0, 4294967295.5, 4294967296.0, 9.3e18, 1.9e19, -9.3e18, 1e300,
                              -1e300, 3.4e38, 3.5e38, 1e-40, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    // Covers a leading space, numbers too big for 32 and 64 bits, hexadecimal and exponent forms,
    // plain letters and an empty string.
    const char* texts[] = {"12.5", "-7", " 300", "65536", "-1", "4294967296", "99999999999999999999",
                           "0x1F", "1e3", "abc", "", "3.4e39", "-0"};
    std::vector<uint8_t> dump;
    for (int t = 0; ok && t <= 22; ++t) {
        if (!IsValueType(t))
            continue;
        const Register reg{kSlot, static_cast<uint8_t>(t), 0};
        for (double d : doubles) {
            SetRegDouble(&reg, d);
            PutRaw(&dump, reg);
            SetRegFloat(&reg, static_cast<float>(d));
            PutRaw(&dump, reg);
            // Casting a double that does not fit int64_t is undefined, so values such as 9.3e18,
            // the infinities and NaN are replaced by 0 here; 127.9 is cut to 127.
            SetRegI64(&reg, static_cast<int64_t>(std::isfinite(d) && std::fabs(d) < 9e18 ? d : 0));
            PutRaw(&dump, reg);
        }
        for (const char* s : texts) {
            SetRegString(&reg, s);
            PutRaw(&dump, reg);
            // Zeroed because all 65 bytes are dumped, including those after the terminator.
            char text[65] = {};
            GetRegString(&reg, text);
            dump.insert(dump.end(), text, text + sizeof text);
            double back = 0;
            RegValueBuf scratch{};
            // The return value is dumped ahead of the number, so a refused conversion differs from
            // one that gives 0.
            dump.push_back(static_cast<uint8_t>(ConvRegDouble(&back, &reg, scratch)));
            dump.insert(dump.end(), reinterpret_cast<uint8_t*>(&back), reinterpret_cast<uint8_t*>(&back) + 8);
            dump.push_back(GetRegU8(&reg));
            const int32_t i32 = GetRegI32(&reg);
            const uint32_t u32 = GetRegU32(&reg);
            const float f = GetRegFloat(&reg);
            for (const void* p : {static_cast<const void*>(&i32), static_cast<const void*>(&u32),
                                  static_cast<const void*>(&f)})
                dump.insert(dump.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + 4);
        }
    }
    // The clean-up comes before ok is tested, so a failed start also leaves no manager, flags or
    // log entries behind.
    delete AppManager;
    AppManager = nullptr;
    StartupDone.store(0);
    AppExiting.store(0);
    SystemLogEntry e;
    while (PopSystemLogEntry(&e)) {
    }
    if (!ok)
        return Fail("cannot start the register app");
    return WriteDump("layout/registers.dump", dump);
}

}  // namespace qx::layout
