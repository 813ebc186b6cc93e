/*
 * Lays out text and graphs for a small character display. The format functions return strings cut
 * or padded to a field, which TextBuffer::Put clips into fixed rows that have no terminators.
 * RenderGraph turns samples into pixel heights through SampleHeight, then sets bits in the
 * custom-character image and lays the frame over them. Apart from the buffer and the image passed
 * in, nothing is kept between calls.
 */
#include "displayApp/DisplayDraw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- Text -------------------------------------------------------------------------------

void TextBuffer::Blank() { std::memset(lines, ' ', sizeof lines); }

void TextBuffer::Put(int column, int row, const std::string& text, int columns)
{
    // Text starting outside the buffer is dropped, while text running past the end is cut: 7
    // characters at column 20 of 24 leave 4. Cells after a short text keep their old content.
    if (row < 0 || row >= kTextLines || column < 0 || column >= columns || column >= kTextColumns)
        return;
    const int room = std::min(columns, kTextColumns) - column;
    const int n = std::min(room, static_cast<int>(text.size()));
    std::memcpy(&lines[row][column], text.data(), static_cast<size_t>(n));
}

std::string TextBuffer::Line(int row) const
{
    if (row < 0 || row >= kTextLines)
        return std::string(kTextColumns, ' ');
    return std::string(lines[row], kTextColumns);
}

std::string FormatNumberText(double v, int w, int d, int columns, int c)
{
    if (w == 0) {
        w = 9;
        d = 1;
    }
    // The field shrinks to what is left of the line: width 9 at column 15 of 20 gives 5, and a
    // start past the end gives 0.
    const int n = std::max(0, std::min(std::abs(w), columns - c));
    char text[512];
    size_t cut = 0;
    if (std::fabs(v) > 999999.9) {
        std::snprintf(text, sizeof text, "%.*g", w, v);
        cut = static_cast<size_t>(std::abs(w));
    } else {
        // Zero prints as a bare "0". Digits too many for the field are cut from the right, so
        // 123.45 with width 4 and 2 decimals becomes "123.".
        const int decimals = v == 0 ? 0 : std::min(n, d);
        std::snprintf(text, sizeof text, "%*.*f", w < 0 ? -n : n, decimals, v);
        cut = static_cast<size_t>(n);
    }
    std::string s(text);
    if (s.size() > cut)
        s.resize(cut);
    return s;
}

std::string FormatTextField(const std::string& text, int w, int columns, int c)
{
    if (w == 0)
        w = -20;
    const int n = std::max(0, std::min(std::abs(w), columns - c));
    std::string s = text.substr(0, static_cast<size_t>(n));
    // Padding gives the field its full width, so it overwrites an older, longer text. "AB" in
    // width 5 gets three spaces in front, in width -5 three behind.
    if (static_cast<int>(s.size()) < n) {
        const std::string pad(static_cast<size_t>(n) - s.size(), ' ');
        s = w < 0 ? s + pad : pad + s;
    }
    return s;
}

// ---- Graphs -----------------------------------------------------------------------------

AreaLayout AreaLayoutOfKind(uint8_t kind)
{
    switch (kind) {
    case 2:
    case 5: return {8, 1};
    case 3: return {2, 4};
    default: return {4, 2};
    }
}

uint32_t GraphSampleLimit(uint8_t kind) { return kind == 2 ? 48 : 24; }
uint8_t GraphFullHeight(uint8_t kind) { return kind == 2 ? 7 : 15; }

double RangeFraction(float value, float low, float high)
{
    if (std::isnan(value))
        value = 0;
    if (value <= low)
        return 0;
    if (value >= high)
        return 1;
    // Equal limits never reach this division, because one of the two tests above has already
    // returned. A NaN limit passes both and is caught by the finite check.
    const double f = std::fabs((static_cast<double>(value) - low) / (static_cast<double>(high) - low));
    if (!std::isfinite(f))
        return 0;
    return std::min(f, 1.0);
}

uint8_t SampleHeight(float s, float low, float high, uint8_t full, bool fraction)
{
    double h = 0;
    if (fraction) {
        h = std::isfinite(s) ? std::trunc(static_cast<double>(s) * full) : 0;
    } else {
        // NaN is taken as the value 0, not as height 0: in a range of -10 to 10 with full 15 it
        // gives 10 / 20 * 15 = 7.5, cut to 7.
        if (std::isnan(s))
            s = 0;
        if (s <= low)
            return 0;
        if (s >= high)
            return full;
        h = std::trunc((static_cast<double>(s) - low) / (static_cast<double>(high) - low) * full);
    }
    if (!std::isfinite(h) || h < 0)
        return 0;
    return h > full ? full : static_cast<uint8_t>(h);
}

void RenderGraph(const float* samples, uint32_t count, const GraphRender& r, uint8_t image[kCustomCharBytes])
{
    std::memset(image, 0, kCustomCharBytes);
    const uint32_t limit = GraphSampleLimit(r.kind);
    const uint8_t full = GraphFullHeight(r.kind);
    // With more samples than fit, the first ones in the array are used, so the caller chooses the
    // window.
    const uint32_t points = std::min(count, limit);
    const bool fraction = r.mode == kGraphLevel || r.mode == kGraphBar;
    // A trend runs from the newest sample at the left and the other modes from samples[0];
    // reversed swaps either.
    const bool newestFirst = (r.mode == kGraphTrend) != r.reversed;
    const int L = r.lineWidth;
    int previousTop = 0;
    for (uint32_t i = 0; i < points; ++i) {
        const float s = samples[newestFirst ? points - 1 - i : i];
        const int h = SampleHeight(s, r.low, r.high, full, fraction);
        // Row 0 is the top, and rows up to and including full are drawn, so a height of 0 still
        // lights the bottom row in filled columns.
        const int top = full - h;
        int segmentTop = top;
        int bottom = full;
        // The line is joined to the previous sample by a vertical run. With width 1, going from
        // top 4 to 10 lights rows 5 to 10, and going from 10 to 4 lights rows 4 to 9. Runs too
        // short are widened: width 3 on a level line at row 8 lights 7 to 9.
        if (L > 0) {
            const int p = i == 0 ? top : previousTop;
            int reference = top;
            if (i > 0 && p < top)
                segmentTop = p + 1;
            if (i > 0 && top < p)
                reference = p - 1;
            bottom = std::min(reference + L / 2, static_cast<int>(full));
            if (bottom - segmentTop <= L)
                segmentTop = bottom < L ? 0 : bottom + 1 - L;
        }
        previousTop = top;
        // A character is 5 pixels wide and the gap beside it counts as a sixth, so every sixth
        // sample shifts the bit out to 0 and is not drawn.
        const uint8_t bit = static_cast<uint8_t>(0x10 >> (i % 6));
        const uint32_t column = i / 6;
        for (int row = std::max(segmentTop, 0); row <= bottom && bit != 0; ++row) {
            // Kind 1 stacks two characters per column, the even one above the odd one: row 10 in
            // column 2 falls in character 5, byte 42. Kind 2 uses one character per column.
            const uint32_t ch = r.kind == 1 ? column * 2 + (static_cast<uint32_t>(row) >> 3) : column;
            const uint32_t at = ch * 8 + (r.kind == 1 ? (static_cast<uint32_t>(row) & 7) : static_cast<uint32_t>(row));
            if (ch < 8 && at < kCustomCharBytes)
                image[at] |= bit;
        }
    }
    const bool tall = r.kind == 1;
    for (int row = 0; row < 8; ++row) {
        if (r.frameBits & 0x01) {
            image[0 * 8 + row] |= 0x10;
            if (tall)
                image[1 * 8 + row] |= 0x10;
        }
        if (r.frameBits & 0x02) {
            image[7 * 8 + row] |= 0x01;
            if (tall)
                image[6 * 8 + row] |= 0x01;
        }
    }
    // Top and bottom edges replace the whole pixel row. In the tall layout only even characters
    // touch the top and only odd ones the bottom.
    for (int ch = 0; ch < 8; ++ch) {
        if ((r.frameBits & 0x04) && (!tall || ch % 2 == 0))
            image[ch * 8 + 0] = 0x1F;
        if ((r.frameBits & 0x08) && (!tall || ch % 2 == 1))
            image[ch * 8 + 7] = 0x1F;
    }
}
