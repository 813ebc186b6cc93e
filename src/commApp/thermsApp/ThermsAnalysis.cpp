/*
 * Turns the raw slots of one analysis into a work record indexed by element, then completes and
 * tests it. ThermsMapComponents has to run before ThermsCheckAnalysis: it leaves -1 in elements
 * that got no value, and the check relies on that mark before turning it into 0. The record
 * belongs to the caller, and no state is kept between calls.
 */
#include "commApp/thermsApp/ThermsAnalysis.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kNames[26] = {"(N2)",  "(CO2)", "(H2S)", "(H2O)", "(HE)",  "(C1)",  "(C2)",  "(C3)",  "(NC4)",
                                "(IC4)", "(NC5)", "(IC5)", "(NC6)", "(NC7)", "(NC8)", "(NC9)", "(NC10)", "(O2)",
                                "(CO)",  "(H2)",  "(AR)",  "(Air)", "(C6+)", "(BTU)", "(GF)",  "(NEOC5)"};

// Fractions of C6+ for NC6, NC7 and NC8 by C6+ code 8-11.
const float kSplit[4][3] = {
    {0.47466f, 0.3534f, 0.17194f},
    {0.5f, 0.5f, 0.0f},
    {0.5f, 0.25f, 0.25f},
    {0.57143f, 0.28572f, 0.14285f},
};

// Negative because 0 is a real element (N2).
constexpr int kSkip = -1;

// Element of a code; kSkip for codes that name none.
int ElementOf(uint16_t code)
{
    // Codes 8 to 11 all give the C6+ element; the code itself is still needed afterwards to pick
    // the split row.
    switch (code) {
    case 0: return kElC1;
    case 1: return kElC2;
    case 2: return kElC3;
    case 3: return kElIC4;
    case 4: return kElNC4;
    case 5: return kElIC5;
    case 6: return kElNC5;
    case 7: return kElNeoC5;
    case 12: return kElH2;
    case 13: return kElHE;
    case 14: return kElN2;
    case 15: return kElCO;
    case 16: return kElO2;
    case 17: return kElCO2;
    case 40: return kElH2S;
    case 44: return kElH2O;
    case 26: return kElAir;
    case 39: return kElNC6;
    case 45: return kElNC7;
    case 20: return kElNC8;
    case 8: case 9: case 10: case 11: return kElC6Plus;
    case 48: return kElCode48;
    case 62: case 63: return kElBTU;
    case 64: return kElGF;
    case 65: case 67: return 40;
    case 66: return 41;
    default: return kSkip;
    }
}

}  // namespace

const char* ThermsElementName(uint32_t element)
{
    // The last name sits at position 25 but belongs to NEOC5, element 36. Element 25 is the root
    // of GF and has no name, so the table cannot be indexed straight through.
    if (element < 25)
        return kNames[element];
    return element == kElNeoC5 ? kNames[25] : "";
}

void ThermsMapComponents(const ThermsSlots& in, float* w)
{
    for (uint32_t e = 0; e < 42; ++e)
        w[e] = -1.0f;
    // Only the codes and overrides move by 16 with the second set; the values are read from slots
    // 0-15 either way.
    const uint32_t base = in.secondCodeSet ? 16 : 0;
    bool gotC6 = false, got6 = false, got7 = false, got8 = false;
    int c6Slot = -1;
    for (uint32_t i = 0; i < 16; ++i) {
        uint16_t code = in.status[base + i];
        if (code == 255)
            continue;
        const uint16_t ov = in.overrides[base + i];
        // An override of 255 drops the slot, 0 keeps the analyser's code, and another number
        // replaces the code.
        if (ov == 255)
            continue;
        if (ov != 0)
            code = ov;
        if (code > 67)
            continue;
        const int e = ElementOf(code);
        if (e == kSkip)
            continue;
        const float v = in.values[i];
        if (e == kElAir) {
            // The first Air slot wins, while for the plain elements below a later slot overwrites
            // an earlier one.
            if (w[kElAir] == -1.0f)
                w[kElAir] = v;
            continue;
        }
        if (e == kElC6Plus) {
            w[kElC6Plus] = v;
            gotC6 = true;
            if (in.userSplit) {
                c6Slot = static_cast<int>(i);
                continue;
            }
            // The index stays within 0-3 because only codes 8-11 reach this branch. With code 9, a
            // C6+ of 2.0 gives NC6 1.0, NC7 1.0 and NC8 0.0.
            const float* f = kSplit[code - 8];
            // Only empty elements are filled, so a measured NC6, NC7 or NC8 from an earlier slot
            // stands. One from a later slot overwrites the split value, so slot order does not
            // matter.
            for (int k = 0; k < 3; ++k)
                if (w[kElNC6 + k] == -1.0f)
                    w[kElNC6 + k] = v * f[k];
            continue;
        }
        // With a user split the percentages decide these elements, and measured values for them
        // are ignored.
        if (e == kElNC6 || e == kElNC7 || e == kElNC8) {
            if (in.userSplit)
                continue;
            (e == kElNC6 ? got6 : e == kElNC7 ? got7 : got8) = true;
        }
        w[e] = v;
    }
    if (!in.userSplit) {
        if (gotC6 && got6 && got7 && got8) {
            // When all three are measured next to C6+, the remainder goes to NC9: 1.0 - 0.4 - 0.3
            // - 0.2 leaves 0.1. A negative remainder counts as 0.
            const float rest = w[kElC6Plus] - w[kElNC6] - w[kElNC7] - w[kElNC8];
            w[kElNC9] = rest > 0.0f ? rest : 0.0f;
        }
    } else if (c6Slot >= 0) {
        const float c6 = in.values[c6Slot];
        w[kElC6Plus] = c6;
        for (int k = 0; k < 5; ++k)
            w[kElNC6 + k] = c6 * in.splitPct[k] / 100.0f;
    }
    // These five elements come from fixed slots and replace whatever a slot code may have put
    // there above.
    w[kElBTU] = in.values[32];
    w[39] = in.values[33];
    w[kElGF] = in.values[34];
    w[40] = in.values[35];
    w[41] = in.values[36];
}

bool ThermsCheckAnalysis(float* w, const float* limits, std::vector<std::string>* lines)
{
    if (w[kElAir] >= 0.0f)
        w[kElN2] = w[kElAir];
    // fmax turns a missing value (-1) into 0, so an absent NEOC5 does not lower IC5. NEOC5 keeps
    // its own element as well.
    w[kElIC5] = std::fmax(w[kElIC5], 0.0f) + std::fmax(w[kElNeoC5], 0.0f);
    w[kElSqrtGF] = w[kElGF] >= 0.0f ? std::sqrt(w[kElGF]) : 0.0f;
    // Has to follow the Air and IC5 steps, which still need to tell a missing value from a
    // measured zero.
    for (uint32_t e = 0; e < 42; ++e)
        if (w[e] == -1.0f)
            w[e] = 0.0f;
    bool violated = false;
    auto test = [&](uint32_t e, float lo, float hi) {
        const float v = w[e];
        if (std::isfinite(v) && v >= lo && v <= hi)
            return;
        violated = true;
        if (lines == nullptr)
            return;
        char line[128];
        std::snprintf(line, sizeof line, "Component %u %s limit violation: %.4f (%.4f,%.4f)", e, ThermsElementName(e),
                      static_cast<double>(v), static_cast<double>(lo), static_cast<double>(hi));
        lines->push_back(line);
    };
    // The component limits cover elements 0-20; Air, C6+ and the elements derived from others are
    // not tested. The limits array holds each maximum before its minimum, so the arguments are
    // swapped here.
    for (uint32_t e = 0; e <= kElAR; ++e)
        test(e, limits[1], limits[0]);
    test(kElBTU, limits[5], limits[4]);
    test(kElGF, limits[3], limits[2]);
    return violated;
}

void ThermsTimePieces(float first, float second, int out[5])
{
    char a[64] = {}, b[64] = {};
    std::snprintf(a, sizeof a, "%f", static_cast<double>(first));
    std::snprintf(b, sizeof b, "%f", static_cast<double>(second));
    auto piece = [](const char* t, size_t at) {
        char p[3] = {};
        // A start inside the text is enough: the second character is then at worst the terminator.
        // 93015 prints as "93015.000000" and gives 93, 1 and 5, as atoi stops at the point.
        if (std::strlen(t) > at) {
            p[0] = t[at];
            p[1] = t[at + 1];
        }
        return std::atoi(p);
    };
    out[0] = piece(a, 0);
    out[1] = piece(a, 2);
    out[2] = piece(a, 4);
    out[3] = piece(b, 0);
    out[4] = piece(b, 2);
}

void ThermsSanitize(ThermsSettings* s)
{
    s->name[sizeof s->name - 1] = 0;
    s->text[sizeof s->text - 1] = 0;
    s->portOwner[sizeof s->portOwner - 1] = 0;
    if (s->recipientCount > kThermsMaxRecipients)
        s->recipientCount = kThermsMaxRecipients;
}

ThermsStreamRecord ThermsStreamView(const float* a)
{
    ThermsStreamRecord r{};
    for (uint32_t e = 0; e < 25; ++e)
        r.value[e] = a[e];
    r.value[25] = a[kElNeoC5];
    return r;
}
