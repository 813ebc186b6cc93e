// Stored layouts of the multivariable transmitter interface and the pure
// parts of its poll cycle: command order, unit rules and display texts.
// The layouts are packed little-endian records read back from the device
// files, so every offset is pinned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#pragma pack(push, 1)
// "\zpnData.cfg".
struct ZpnAppData {
    uint8_t deviceCount;
    char portOwner[64];
    uint8_t reserved[23];
};

// Head of "\ZPN%d.CFG".
struct ZpnDeviceHead {
    uint8_t reserved0[3];
    char name[65];
    uint8_t address;
    uint8_t reserved69;
    uint16_t liveStart;
    uint8_t statusFlag;
    uint8_t unitsFlag;
    uint8_t pollEnable;
    uint8_t displayEnable;
    uint8_t itemCount;
    uint8_t reserved77[3];
    float rangeLimit[3];
    uint8_t rangeCheck;
    uint8_t reserved93;
    uint16_t modeValue;
    uint16_t modeReadBack;
    uint16_t modeWriteRequested;
    uint16_t modeReadRequested;
    uint16_t modeReadResult;
    uint16_t modeWriteResult;
    uint8_t kind;
    uint8_t commandAddress;
    uint8_t newBaud;
    uint8_t reg504;
    uint8_t units[3];
    uint8_t baud;
    uint8_t reserved114[2];
};

// One display item, after the head.
struct ZpnDisplayItem {
    uint8_t seconds;
    uint8_t width;
    uint8_t precision;
    char text1[14];
    char text2[14];
};
#pragma pack(pop)

static_assert(sizeof(ZpnAppData) == 88);
static_assert(offsetof(ZpnAppData, portOwner) == 1);
static_assert(sizeof(ZpnDeviceHead) == 116);
static_assert(offsetof(ZpnDeviceHead, address) == 68);
static_assert(offsetof(ZpnDeviceHead, liveStart) == 70);
static_assert(offsetof(ZpnDeviceHead, itemCount) == 76);
static_assert(offsetof(ZpnDeviceHead, rangeLimit) == 80);
static_assert(offsetof(ZpnDeviceHead, rangeCheck) == 92);
static_assert(offsetof(ZpnDeviceHead, modeValue) == 94);
static_assert(offsetof(ZpnDeviceHead, modeWriteResult) == 104);
static_assert(offsetof(ZpnDeviceHead, kind) == 106);
static_assert(offsetof(ZpnDeviceHead, units) == 110);
static_assert(offsetof(ZpnDeviceHead, baud) == 113);
static_assert(sizeof(ZpnDisplayItem) == 31);
static_assert(offsetof(ZpnDisplayItem, text2) == 17);

constexpr uint8_t kZpnMaxDevices = 8;
constexpr uint32_t kZpnTextChars = 14;

// Default head of device d (0-based).
ZpnDeviceHead ZpnDefaultHead(uint8_t d);
ZpnDisplayItem ZpnDefaultItem();

// The first pending command bit in the order requests are sent, -1 when
// none is pending.
int ZpnNextCommandBit(uint16_t bits);

// Baud code of a setting for the port switch: setting - 5 (kinds 1 and 3,
// or settings 9 and 10 when completing) or - 1; -1 when the result is not a
// baud code (0-7).
int ZpnPortBaudCode(uint8_t setting, bool minusFive);

// The units flag the reported unit codes give: 1 set, 0 clear, -1 leave.
int ZpnUnitsFlagOf(uint8_t kind, const uint8_t units[3]);
// The unit codes bit 3 sends.
void ZpnUnitCodesToSend(uint8_t kind, bool unitsFlag, uint8_t out[3]);

// DP, SP and TF from the device's units to the app's.
float ZpnConvertUnits(bool unitsFlag, int channel, float value);

// The value of a register formatted into a field of at most 7 characters
// (never more than width, never more than 7); "" for types without text.
// type is the register type, raw its raw bytes (at least 8).
std::string ZpnFormatValue(int type, const void* raw, uint32_t rawSize, uint8_t width, uint8_t precision);

// The display text of a device from its item texts: register texts are
// replaced by format(register, width, precision); other texts copied
// (7 characters each). Exactly 14 characters.
template <typename FormatFn>
std::string ZpnItemText(const ZpnDisplayItem& item, FormatFn&& format);
// The text shown without items: label and value, exactly 14 characters.
std::string ZpnChannelText(int channel, float value);
// 14 characters as 7 words, character 2w in the high byte.
void ZpnTextWords(const std::string& text14, uint16_t out[7]);

// Fits any text to exactly n characters (cut or padded with blanks).
std::string ZpnField(const std::string& s, uint32_t n);
// Parses "app.array.index" (the whole text, 14 characters at most).
bool ZpnParseRegister(const char* text14, uint8_t* app, uint8_t* array, uint16_t* index);

template <typename FormatFn>
std::string ZpnItemText(const ZpnDisplayItem& item, FormatFn&& format)
{
    std::string out;
    for (const char* t : {item.text1, item.text2}) {
        uint8_t app = 0, array = 0;
        uint16_t index = 0;
        if (ZpnParseRegister(t, &app, &array, &index))
            out += ZpnField(format(app, array, index, item.width, item.precision), 7);
        else
            out += ZpnField(std::string(t, strnlen(t, 14)), 7);
    }
    return out;
}
