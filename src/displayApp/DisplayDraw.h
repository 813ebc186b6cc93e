// The drawing arithmetic of the Display app, free of the app and its
// device: the text buffer with its number and text formats, and the bar
// and trend graphs in the LCD's 8 custom characters.
#pragma once

#include <cstdint>
#include <string>

// ---- Text -------------------------------------------------------------------------------

constexpr int kTextLines = 4;
constexpr int kTextColumns = 24;

// Lines 0 and 1 are on the screen; 2 and 3 are kept for the registers.
struct TextBuffer {
    char lines[kTextLines][kTextColumns];
    void Blank();
    // Copies text at (column, row), at most columns - column characters
    // (nothing outside the buffer).
    void Put(int column, int row, const std::string& text, int columns);
    std::string Line(int row) const;
};

// A number as an item shows it, in signed width w (negative: left-aligned;
// 0: 9 characters with 1 decimal) from column c of a screen of columns:
// above 999999.9 "%.*g" with precision w, else "%f" with the decimals (none
// for 0), cut to the width.
std::string FormatNumberText(double value, int width, int decimals, int columns, int column);
// A text in signed width w (0: 20 left-aligned), cut to the width and the
// line end.
std::string FormatTextField(const std::string& text, int width, int columns, int column);

// ---- Graphs -----------------------------------------------------------------------------

constexpr uint32_t kMaxGraphSamples = 48;
constexpr uint32_t kCustomCharBytes = 64;

// Cells of the area next to an item by its kind: 1 and 4 (and any kind not
// 1-5) 4 columns x 2 rows, 2 and 5 8 x 1, 3 2 x 4.
struct AreaLayout {
    uint8_t columns;
    uint8_t rows;
};
AreaLayout AreaLayoutOfKind(uint8_t kind);
inline bool IsGraphKind(uint8_t kind) { return kind == 1 || kind == 2; }
// Samples of a graph kind (24 for kind 1, 48 for kind 2) and its full
// height in pixels (15, 7).
uint32_t GraphSampleLimit(uint8_t kind);
uint8_t GraphFullHeight(uint8_t kind);

// Graph modes.
constexpr uint8_t kGraphTrend = 0;
constexpr uint8_t kGraphBlock = 1;
constexpr uint8_t kGraphLevel = 2;
constexpr uint8_t kGraphBar = 3;

// Fraction of the range low..high a value fills (0..1): 0 at or below low,
// 1 at or above high; a value or range that is no number gives 0.
double RangeFraction(float value, float low, float high);

// Height in pixels (0..full) of a sample of a trend or register block:
// 0 at or below low, full at or above high, else the truncated part of the
// range; a sample that is no number counts as 0. Level and bar samples are
// fractions of the range (0..1) and take their height from the fraction.
uint8_t SampleHeight(float sample, float low, float high, uint8_t full, bool fraction);

struct GraphRender {
    uint8_t kind;       // 1 or 2
    uint8_t mode;
    float low;
    float high;
    uint8_t lineWidth;  // 0: filled columns
    bool reversed;      // the direction flag
    uint8_t frameBits;
};
// Draws count samples (oldest first; at most the kind's limit are used)
// into the 64-byte custom-character image (cleared first).
void RenderGraph(const float* samples, uint32_t count, const GraphRender& r, uint8_t image[kCustomCharBytes]);
