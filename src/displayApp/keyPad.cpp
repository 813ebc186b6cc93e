/*
 * Turns keypad bytes and typed text into checked values. ReadKeys waits for the port's event,
 * reads one block and lets KeyBlockCount limit the key count to the codes that arrived.
 * ParseTypedValue checks a text against the register type and passes numbers on to
 * EncodeTypedNumber, which also takes a computed number directly; both get their integer limits
 * from IntegerRange. The two wait times are atomics shared by the whole process, so they can be
 * set while another thread reads keys.
 */
#include "displayApp/keyPad.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "qxCommon/ThreadCreate.h"

namespace {

std::atomic<uint32_t> g_waitMs{1000};
std::atomic<uint32_t> g_goneMs{200};

bool IsUnsignedText(const std::string& t)
{
    if (t.empty())
        return false;
    for (char c : t)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool IsSignedText(const std::string& t)
{
    // A sign alone fails, because the rest after it is empty.
    return !t.empty() && (IsUnsignedText(t) || ((t[0] == '-' || t[0] == '+') && IsUnsignedText(t.substr(1))));
}

void PutLittle(uint64_t v, uint32_t size, uint8_t* out)
{
    // The limit of 8 keeps the shift below the 64 bits of v. A negative number arrives in two's
    // complement, so -2 stored in 2 bytes is FE FF.
    for (uint32_t i = 0; i < size && i < 8; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A double holds every 32-bit integer exactly, so one pair of limits serves all the integer types.
// A low below 0 also tells the callers that the type is signed.
struct IntRange {
    double low;
    double high;
    uint32_t size;
};

// Integer register types and what they hold; false for the others.
bool IntegerRange(int type, IntRange* r)
{
    switch (type) {
    case RegTypeBOOL:
    case RegTypeSCHAR:
    case RegTypeUCHAR:
    case RegTypeDI:
    case RegTypeDO: *r = {0, 255, 1}; return true;
    case RegTypeSINT: *r = {-32768, 32767, 2}; return true;
    case RegTypeUINT: *r = {0, 65535, 2}; return true;
    case RegTypeSLONG: *r = {-2147483648.0, 2147483647.0, 4}; return true;
    case RegTypeULONG:
    case RegTypePI: *r = {0, 4294967295.0, 4}; return true;
    default: return false;
    }
}

bool IsFloatType(int type) { return type == RegTypeFLOAT || type == RegTypeAO; }

}  // namespace

char KeyLogChar(uint8_t key)
{
    switch (key) {
    case kKeyEscape: return '~';
    case kKeyRegister: return '@';
    case kKeyGroupItem: return '$';
    case kKeyUp: return '^';
    case kKeyDown: return 'v';
    case kKeyMinus: return '-';
    case kKeyAccept: return ';';
    default: return static_cast<char>(key);
    }
}

// Callers must use the result, not block[1], which is only cut to 28. With 10 bytes received and a
// stored count of 12, eight codes arrived and the result is 8.
uint8_t KeyBlockCount(uint8_t* block, uint32_t got)
{
    if (block == nullptr || got < 3)
        return 0;
    if (block[1] > kMaxKeysPerRead)
        block[1] = kMaxKeysPerRead;
    // Only codes that arrived count.
    const uint32_t arrived = got > kKeyBlockSize ? kMaxKeysPerRead : got - 2;
    return static_cast<uint8_t>(block[1] < arrived ? block[1] : arrived);
}

bool EncodeTypedNumber(double v, int type, uint32_t size, uint8_t* out)
{
    // Converting a NaN or an infinity to an integer is undefined, so they are refused before any
    // cast.
    if (!std::isfinite(v))
        return false;
    IntRange r{};
    if (IntegerRange(type, &r)) {
        // The fraction goes before the range check, so 255.9 fits a one-byte type as 255 and -0.5
        // is stored as 0.
        const double t = std::trunc(v);
        if (t < r.low || t > r.high)
            return false;
        const uint32_t n = size < r.size ? size : r.size;
        // Signed values pass through int64_t, since casting a negative double straight to an
        // unsigned type is undefined.
        if (r.low < 0)
            PutLittle(static_cast<uint64_t>(static_cast<int64_t>(t)), n, out);
        else
            PutLittle(static_cast<uint64_t>(t), n, out);
        return true;
    }
    if (IsFloatType(type)) {
        if (std::fabs(v) > std::numeric_limits<float>::max())
            return false;
        const float f = static_cast<float>(v);
        // A float takes four bytes of out whatever size says, so the caller's buffer must have
        // that room.
        std::memcpy(out, &f, sizeof f);
        return true;
    }
    return false;
}

TypedValue ParseTypedValue(const std::string& text, int type, uint32_t size)
{
    // Each early return below hands this back with ok still false, which is how a refused text is
    // reported.
    TypedValue t;
    if (size > sizeof t.bytes)
        size = sizeof t.bytes;
    IntRange r{};
    if (IntegerRange(type, &r)) {
        const bool sign = r.low < 0;
        if (sign ? !IsSignedText(text) : !IsUnsignedText(text))
            return t;
        // The conversion sets errno only on overflow and never clears it, so an older ERANGE would
        // refuse a good number.
        errno = 0;
        const double v = sign ? static_cast<double>(std::strtoll(text.c_str(), nullptr, 10))
                              : static_cast<double>(std::strtoull(text.c_str(), nullptr, 10));
        if (errno == ERANGE || v < r.low || v > r.high)
            return t;
        t.numeric = true;
        t.number = v;
        t.ok = EncodeTypedNumber(v, type, size, t.bytes);
        return t;
    }
    if (IsFloatType(type)) {
        if (text.empty())
            return t;
        char* end = nullptr;
        errno = 0;
        const float f = std::strtof(text.c_str(), &end);
        // The end pointer must reach the terminator, so "1.5x" is refused as a whole and not read
        // as 1.5.
        if (end == nullptr || *end != 0 || errno == ERANGE || !std::isfinite(f))
            return t;
        t.numeric = true;
        t.number = f;
        t.ok = EncodeTypedNumber(f, type, size, t.bytes);
        return t;
    }
    if (type == RegTypeSTRING) {
        // At most 64 of the 65 zeroed bytes are filled, so the stored string keeps a terminator.
        const size_t n = text.size() < 64 ? text.size() : 64;
        std::memcpy(t.bytes, text.data(), n);
        t.ok = true;
        return t;
    }
    if (type == RegTypeREGISTER) {
        Register reg{};
        if (ParseRegister(text.c_str(), &reg) == 0 || IsRegisterNull(&reg))
            return t;
        std::memcpy(t.bytes, &reg, sizeof reg);
        t.ok = true;
        return t;
    }
    // Types typed values do not reach: all zero bytes.
    t.ok = true;
    return t;
}

// ---- The keypad port ------------------------------------------------------------------------------

CkeyPad::CkeyPad(ClcdApp* owner) : m_owner(owner)
{
    if (Open(kKeypadKind, kKeypadAddress, kKeypadBus)) {
        // This first read drops the keys pressed before the port was opened.
        uint8_t discard[kKeyBlockSize];
        ReadAt8(kKeypadRegister, discard, sizeof discard);
    }
}

CkeyPad::~CkeyPad()
{
    LeaveDispatcher();
    Close();
}

NVX_String CkeyPad::GetDescription()
{
    wchar_t text[32];
    std::swprintf(text, 32, L"%d:%02X Key Pad", Bus() & 3, Address());
    return NVX_String(text);
}

uint8_t CkeyPad::ReadKeys(uint8_t* block)
{
    if (!IsReady()) {
        WaitTOS(0);
        return 0;
    }
    if (!WaitPortEvent(g_waitMs.load()))
        return 0;
    // Clearing the block first means a short read leaves zeros, not codes of an earlier read.
    std::memset(block, 0, kKeyBlockSize);
    const int got = ReadAt8(kKeypadRegister, block, kKeyBlockSize);
    // The status byte alone is enough here, so an overflow is counted even when no key code
    // follows.
    if (got >= 1 && (block[0] & kKeypadOverflow) != 0)
        ++m_overflows;
    return KeyBlockCount(block, got < 0 ? 0 : static_cast<uint32_t>(got));
}

void SetKeypadWaits(uint32_t interruptMs, uint32_t goneMs)
{
    // A wait already running keeps its old time; the next ReadKeys uses the new one.
    g_waitMs.store(interruptMs != 0 ? interruptMs : 1000);
    g_goneMs.store(goneMs != 0 ? goneMs : 200);
}

uint32_t KeypadGoneWaitMs() { return g_goneMs.load(); }
