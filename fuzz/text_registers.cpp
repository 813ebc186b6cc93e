// Registers in text form from hosts: register references ("app.array.index",
// also as the text of a STRING register), register values read and written
// as text through the typed conversions, raw values given with their type,
// and a host's printf formats for a register's value.
//
// Input: operations until the bytes run out, each an op byte, then
//   0 array, index, 65 raw bytes   a register of the test app holds them
//   1 array, index, u8 n, n bytes  that text written into the register
//   2 array, index                 the register read by every typed read
//   3 array, index, u8 n, n bytes  the register formatted by that format
//   4 type, 65 raw bytes           the raw value's texts by its type
//   5 u8 n, n bytes                the text parsed as a register reference
// The test app (slot 6) has one register type per array 0..22 (array =
// type code), eight registers each; a REGISTER register names one of the
// test app's own registers (or a null address). Every register is zero at
// the start of an input.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "osal/osal_debug.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/RegisterTypes.h"
#include "qxLog/SystemLog.h"

namespace {

constexpr uint8_t kSlot = 6;
constexpr uint8_t kAppType = 200;  // no class of the product has it
constexpr uint8_t kArrays = 23;
constexpr uint8_t kIndexes = 8;
constexpr size_t kMaxOps = 64;

int64_t FixedWall() { return 1709200800LL * 1000000000LL; }

class TextApp : public CqxApp {
public:
    TextApp(uint8_t slot, const char* row, const char* options) : CqxApp(slot, row, options)
    {
        m_type = kAppType;
        AssignInstance();
    }
    int RegisterType(uint8_t array, uint16_t) override { return array < kArrays ? array : 0; }
    int RegisterSize(uint8_t array, uint16_t) override
    {
        if (array >= kArrays)
            return 0;
        return array == RegTypeSTRUCT ? 16 : static_cast<int>(RegTypeWidth(array));
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array >= kArrays || index >= kIndexes || out == nullptr)
            return 0;
        return RegPut(out, access, cells[array][index].data(), static_cast<uint32_t>(RegisterSize(array, index)));
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        if (array >= kArrays || index >= kIndexes || in == nullptr)
            return 0;
        const uint32_t n = std::min<uint32_t>(access.size, static_cast<uint32_t>(RegisterSize(array, index)));
        std::memcpy(cells[array][index].data(), in, n);
        return static_cast<int>(n);
    }
    std::array<std::array<std::array<uint8_t, kRegValueMax>, kIndexes>, kArrays> cells{};
};

// The app manager of the product, with the test app for its type.
class TextManager : public CqxApp {
public:
    TextManager() : CqxApp(0) {}  // no app threads
    CqxBaseApp* CreateApp(uint8_t type, uint8_t slot, char* row, char* options) override
    {
        if (type == kAppType)
            return new TextApp(slot, row, options);
        return CqxApp::CreateApp(type, slot, row, options);
    }
};

TextApp* App() { return dynamic_cast<TextApp*>(GetApp(kSlot)); }

using qx::fuzz::InputReader;

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// A text area as the conversions leave it: at most 64 characters, zero
// behind them.
void CheckText(const char* out65, int n)
{
    Check(n >= 0 && n <= static_cast<int>(kRegTextMax));
    Check(strnlen(out65, kRegValueMax) == static_cast<size_t>(n));
    for (size_t i = static_cast<size_t>(n); i < kRegValueMax; ++i)
        Check(out65[i] == 0);
}

Register Reg(InputReader& in)
{
    const uint8_t array = static_cast<uint8_t>(in.Byte() % kArrays);
    const uint8_t index = static_cast<uint8_t>(in.Byte() % kIndexes);
    return Register{kSlot, array, index};
}

void ReadEveryWay(const Register& r)
{
    GetRegU8(&r);
    GetRegI16(&r);
    GetRegU16(&r);
    GetRegI32(&r);
    GetRegU32(&r);
    GetRegFloat(&r);
    GetRegI64(&r);
    GetRegU64(&r);
    GetRegDouble(&r);
    AIStruct ai{};
    GetRegAIStruct(&ai, &r);
    char text[kRegValueMax];
    CheckText(text, GetRegString(&r, text));
    Register named{};
    GetRegRegisterFromText(&r, &named);
    for (int code = 0; code <= 22; ++code) {
        char out[kRegValueMax] = {};
        const int n = GetRegAs(code, out, &r);
        if (code == 8)
            CheckText(out, n);
        else
            Check(n >= 0 && n <= 8);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    OSAL_setDebugEcho(false);
    OSAL_setWallClock(FixedWall);
    AppManager = new TextManager;
    StartDefaultApps(AppManager);
    AppManager->StartupComplete();
    if (!StartAppInSlot(kSlot, kAppType, "", "", false, 1) || App() == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TextApp* app = App();
    for (auto& a : app->cells)
        for (auto& c : a)
            c.fill(0);
    InputReader in{data, size};
    for (size_t k = 0; k < kMaxOps && in.n > 0; ++k) {
        const uint8_t op = in.Byte();
        switch (op % 6) {
        case 0: {
            const Register r = Reg(in);
            const std::string raw = in.Bytes(kRegValueMax);
            auto& cell = app->cells[r.array][r.index];
            cell.fill(0);
            std::memcpy(cell.data(), raw.data(), raw.size());
            if (r.array == RegTypeREGISTER) {
                // Chains stay in the test app (or end at the null address).
                Register named{};
                std::memcpy(&named, cell.data(), sizeof named);
                if (!IsRegisterNull(&named))
                    named = Register{kSlot, static_cast<uint8_t>(named.array % kArrays),
                                     static_cast<uint16_t>(named.index % kIndexes)};
                std::memcpy(cell.data(), &named, sizeof named);
            }
            break;
        }
        case 1: {
            const Register r = Reg(in);
            const std::string text = in.Bytes(in.Byte());
            SetRegString(&r, text.c_str());
            char area[kRegValueMax + 1] = {};
            std::memcpy(area, text.data(), std::min<size_t>(text.size(), kRegTextMax));
            SetRegAs(8, area, &r);
            RegValueBuf buf = {};
            std::memcpy(buf, text.data(), std::min<size_t>(text.size(), sizeof buf));
            SetRegStringBuf(r, buf);
            break;
        }
        case 2: ReadEveryWay(Reg(in)); break;
        case 3: {
            const Register r = Reg(in);
            const std::string format = in.Bytes(in.Byte());
            char out[kRegValueMax];
            std::memset(out, 0x55, sizeof out);
            CheckText(out, GetRegStringFmt(&r, format.c_str(), out));
            break;
        }
        case 4: {
            const uint8_t type = in.Byte();
            const std::string raw = in.Bytes(kRegValueMax);
            RegValueBuf area = {};
            std::memcpy(area, raw.data(), raw.size());
            uint8_t copy[kRegValueMax];
            std::memcpy(copy, area, sizeof copy);
            const int n = ConvRegString(type, area);
            if (n >= 0)
                CheckText(reinterpret_cast<const char*>(area), n);
            double d = 0;
            RegData_Double(type, &d, copy);
            char out[kRegValueMax] = {};
            const int m = CqxBaseApp::FormatRegValue(type, copy, out);
            if (m > 0)
                CheckText(out, m);
            break;
        }
        default: {
            const std::string text = in.Bytes(in.Byte());
            Register out{1, 2, 3};
            if (ParseRegister(text.c_str(), &out) == 0)
                Check(out == (Register{1, 2, 3}));
            break;
        }
        }
    }
    SystemLogEntry e;
    while (PopSystemLogEntry(&e)) {
    }
    return 0;
}
