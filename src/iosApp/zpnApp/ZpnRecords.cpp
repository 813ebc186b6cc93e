/*
 * Supplies the poll cycle with rules that depend on their arguments alone: default records, which
 * command goes next, how port settings and unit codes map, and how values become fixed-width text.
 * The functions keep no state and take no lock, so they may be called in any order. A value
 * becomes text in ZpnFormatValue or ZpnChannelText, ZpnField brings text to its exact width, and
 * ZpnTextWords packs the result for registers.
 */
#include "iosApp/zpnApp/ZpnRecords.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "qxCommon/RegisterTypes.h"

ZpnDeviceHead ZpnDefaultHead(uint8_t d)
{
    ZpnDeviceHead h{};
    std::snprintf(h.name, sizeof h.name, "ZPN %d", d + 1);
    h.address = static_cast<uint8_t>(d + 1);
    h.liveStart = 21;
    h.rangeLimit[0] = 5000.0f;
    h.rangeLimit[1] = 5000.0f;
    h.rangeLimit[2] = 500.0f;
    h.modeValue = 2457;
    h.commandAddress = 1;
    h.newBaud = 4;
    h.reg504 = 10;
    return h;
}

ZpnDisplayItem ZpnDefaultItem()
{
    ZpnDisplayItem i{};
    i.width = 7;
    i.precision = 2;
    return i;
}

int ZpnNextCommandBit(uint16_t bits)
{
    // Bit 9 goes before 8, 11 before 10 and 13 before 12: bits 0x0300 give 9 first. Bits 14 and 15
    // are not listed, so 0x4000 alone gives -1.
    static constexpr int kOrder[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 8, 11, 10, 13, 12};
    for (int b : kOrder)
        if (bits & (1u << b))
            return b;
    return -1;
}

int ZpnPortBaudCode(uint8_t setting, bool minusFive)
{
    // Signed arithmetic lets setting 0 fall below zero and be refused. Setting 9 gives 4 with
    // minusFive, but 8 and therefore -1 without it.
    const int code = static_cast<int>(setting) - (minusFive ? 5 : 1);
    return code >= 0 && code <= 7 ? code : -1;
}

int ZpnUnitsFlagOf(uint8_t kind, const uint8_t u[3])
{
    auto is = [u](int a, int b, int c) { return u[0] == a && u[1] == b && u[2] == c; };
    if (is(8, 7, 32) || is(19, 9, 20))
        return 0;
    if (is(1, 6, 33))
        return 1;
    if (kind == 2 && (is(16, 6, 33) || is(17, 6, 33)))
        return 1;
    if (kind != 2 && (is(1, 5, 21) || is(6, 5, 21)))
        return 1;
    return -1;
}

void ZpnUnitCodesToSend(uint8_t kind, bool unitsFlag, uint8_t out[3])
{
    // Each triple chosen below is one that ZpnUnitsFlagOf maps back to the same flag for the same
    // kind, so reading the codes back does not flip it.
    const bool own = kind == 0 || kind == 2;
    if (unitsFlag) {
        out[0] = own ? 1 : (kind == 1 ? 6 : 1);
        out[1] = own ? 6 : 5;
        out[2] = own ? 33 : 21;
    } else {
        out[0] = own ? 8 : 19;
        out[1] = own ? 7 : 9;
        out[2] = own ? 32 : 20;
    }
}

float ZpnConvertUnits(bool unitsFlag, int channel, float value)
{
    if (unitsFlag)
        return value;
    switch (channel) {
    case 0:
        return value * 0.401859f;
    case 1:
        return value * 14.503775f;
    case 2:
        // The offset makes this valid for temperatures, not for differences: 25 becomes 77.
        return value * 1.8f + 32.0f;
    default:
        return value;
    }
}

std::string ZpnField(const std::string& s, uint32_t n)
{
    std::string out = s.substr(0, n);
    for (char& c : out)
        if (c == 0)
            c = ' ';
    out.resize(n, ' ');
    return out;
}

bool ZpnParseRegister(const char* t, uint8_t* app, uint8_t* array, uint16_t* index)
{
    char text[15] = {};
    std::memcpy(text, t, 14);
    unsigned a = 0, b = 0, c = 0;
    int used = 0;
    // The extra byte of text ends a field that fills all 14 characters. The %n check refuses
    // anything after the index, trailing blanks included, so such a text is displayed literally.
    if (std::sscanf(text, "%3u.%3u.%5u%n", &a, &b, &c, &used) != 3 || text[used] != 0)
        return false;
    if (a > 255 || b > 255 || c > 65535)
        return false;
    *app = static_cast<uint8_t>(a);
    *array = static_cast<uint8_t>(b);
    *index = static_cast<uint16_t>(c);
    return true;
}

std::string ZpnFormatValue(int type, const void* raw, uint32_t rawSize, uint8_t width, uint8_t precision)
{
    const int w = width < 7 ? width : 7;
    // For the integer types precision is the least number of digits: 5 with precision 2 prints as
    // 05.
    const int p = precision <= 6 ? precision : 7;
    char out[64] = {};
    auto val = [raw, rawSize](auto zero) {
        decltype(zero) v{};
        if (rawSize >= sizeof v)
            std::memcpy(&v, raw, sizeof v);
        return v;
    };
    switch (type) {
    case RegTypeBOOL:
    case RegTypeSCHAR:
    case RegTypeUCHAR:
    case RegTypeDI:
    case RegTypeDO:
        std::snprintf(out, sizeof out, "%*.*d", w, p, static_cast<int>(val(int8_t{})));
        break;
    case RegTypeSINT:
        std::snprintf(out, sizeof out, "%*.*d", w, p, static_cast<int>(val(int16_t{})));
        break;
    case RegTypeUINT:
        std::snprintf(out, sizeof out, "%*.*u", w, p, static_cast<unsigned>(val(uint16_t{})));
        break;
    case RegTypeSLONG:
        std::snprintf(out, sizeof out, "%*.*ld", w, p, static_cast<long>(val(int32_t{})));
        break;
    case RegTypeULONG:
    case RegTypePI:
        std::snprintf(out, sizeof out, "%*.*lu", w, p, static_cast<unsigned long>(val(uint32_t{})));
        break;
    case RegTypeFLOAT:
    case RegTypeAI:
    case RegTypeAO:
    case RegTypeAISTRUCT: {
        const double v = val(float{});
        // Fixed notation only where its digits fit the field.
        if (std::fabs(v) < 1e6)
            std::snprintf(out, sizeof out, "%*.*f", w, p, v);
        else
            // The shortest exponent form first cut to the field.
            for (int digits = 6; digits >= 1; --digits)
                if (std::snprintf(out, sizeof out, "%.*g", digits, v) <= 7)
                    break;
        break;
    }
    case RegTypeSTRING: {
        char text[65] = {};
        std::memcpy(text, raw, rawSize < 64 ? rawSize : 64);
        std::snprintf(out, sizeof out, "%-*.*s", w, w, text);
        break;
    }
    default:
        return std::string();
    }
    return std::string(out).substr(0, 7);
}

std::string ZpnChannelText(int channel, float value)
{
    static const char* const kLabels[3] = {"InH20", "PSIA", "Deg F"};
    char v[64] = {};
    // Two decimals fit seven characters up to 9999.99. A longer result, such as -1234.56 with its
    // sign, is formatted again with more decimals and cut to -1234.5.
    if (std::fabs(value) < 1e4)
        std::snprintf(v, sizeof v, "%7.2f", static_cast<double>(value));
    else
        std::snprintf(v, sizeof v, "%7.0f", static_cast<double>(value));
    std::string s = v;
    if (s.size() > 7)
        s = ZpnFormatValue(RegTypeFLOAT, &value, sizeof value, 7, 7);
    return ZpnField(kLabels[channel >= 0 && channel < 3 ? channel : 0], 7) + ZpnField(s, 7);
}

void ZpnTextWords(const std::string& text, uint16_t out[7])
{
    const std::string t = ZpnField(text, kZpnTextChars);
    for (int w = 0; w < 7; ++w)
        out[w] = static_cast<uint16_t>((static_cast<uint8_t>(t[2 * w]) << 8) | static_cast<uint8_t>(t[2 * w + 1]));
}
