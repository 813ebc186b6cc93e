// The keypad module of the display (bus 1, address 0xE0): an interrupt
// port whose register 71 holds the keys pressed since the last read.
// Also the key codes, their "Keys.log" characters and the readers of the
// outside bytes the keys bring (the key block, typed values).
#pragma once

#include <cstdint>
#include <string>

#include "iosApp/kmioApp/IkmioPort.h"
#include "qxCommon/RegisterTypes.h"

class ClcdApp;

constexpr uint8_t kKeyEdit = 61;  // '='
constexpr uint8_t kKeyEscape = 129;
constexpr uint8_t kKeyRegister = 130;
constexpr uint8_t kKeyGroupItem = 131;
constexpr uint8_t kKeyUp = 132;
constexpr uint8_t kKeyDown = 133;
constexpr uint8_t kKeyMinus = 134;
constexpr uint8_t kKeyAccept = 135;

constexpr uint8_t kKeypadBus = 1;
constexpr uint8_t kKeypadAddress = 0xE0;
constexpr uint8_t kKeypadKind = 1;
constexpr uint8_t kKeypadRegister = 71;
constexpr uint32_t kKeyBlockSize = 30;  // status, count, 28 codes
constexpr uint8_t kMaxKeysPerRead = 28;
constexpr uint8_t kKeypadOverflow = 0x10;

// The character a key leaves in "Keys.log".
char KeyLogChar(uint8_t key);
// The key count of a block of got bytes (status, count, codes): 0 for a
// short block, at most 28; a larger count is stored back as 28.
uint8_t KeyBlockCount(uint8_t* block, uint32_t got);

// A value typed for a register of type code type, as the register stores
// it (size bytes). Whole text or nothing; the value also as a number for
// the limit check (integers and floats; other types pass).
struct TypedValue {
    bool ok = false;
    bool numeric = false;
    double number = 0;
    uint8_t bytes[65] = {};
};
TypedValue ParseTypedValue(const std::string& text, int type, uint32_t size);
// A number put back into a register of a numeric type (integers
// truncated); false when it does not fit the type.
bool EncodeTypedNumber(double v, int type, uint32_t size, uint8_t* out);

class CkeyPad : public CIkmioPort {
public:
    explicit CkeyPad(ClcdApp* owner);
    ~CkeyPad() override;
    NVX_String GetDescription() override;
    // Waits for the keypad's interrupt and reads the keys into the 30-byte
    // block; the key count (0 for none).
    virtual uint8_t ReadKeys(uint8_t* block);
    uint32_t OverflowCount() const { return m_overflows; }
    ClcdApp* Owner() const { return m_owner; }

private:
    ClcdApp* m_owner;
    uint32_t m_overflows = 0;
};

// Test seam: how long ReadKeys waits for the interrupt (0: 1000 ms) and
// how long a keypad that did not open is kept (0: 200 ms).
void SetKeypadWaits(uint32_t interruptMs, uint32_t goneMs);
uint32_t KeypadGoneWaitMs();
