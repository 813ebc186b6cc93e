// Byte layouts of the gas-analyser apps' files (master and chromatograph
// client: "\Thermsdata.cfg", "\HVar.DAT", "\SVarNN.cfg"; slave:
// "\ThermsSlvdata.cfg", "\Stream0".."\Stream3") and the stream analysis
// both sides share. Little-endian, packed; docs/gas-analysers.md.
#pragma once

#include <cstddef>
#include <cstdint>

// Elements of a stream analysis (44 floats).
enum ThermsElement : uint8_t {
    // The numbers are positions in the stored stream arrays and so part of the file format;
    // changing one would make saved streams read as other elements.
    kElN2 = 0, kElCO2 = 1, kElH2S = 2, kElH2O = 3, kElHE = 4, kElC1 = 5, kElC2 = 6, kElC3 = 7,
    // NC6 to NC10 must stay consecutive, because the C6+ splits address them as kElNC6 + k.
    kElNC4 = 8, kElIC4 = 9, kElNC5 = 10, kElIC5 = 11, kElNC6 = 12, kElNC7 = 13, kElNC8 = 14,
    kElNC9 = 15, kElNC10 = 16, kElO2 = 17, kElCO = 18, kElH2 = 19, kElAR = 20, kElAir = 21,
    kElC6Plus = 22, kElBTU = 23, kElGF = 24, kElSqrtGF = 25, kElNeoC5 = 36, kElCode48 = 38,
    // Stream number and time of an analysis; they are filled in when it is accepted, not by the
    // mapping.
    kElStream = 42, kElTime = 43,
};
constexpr uint32_t kThermsElements = 44;
constexpr uint32_t kThermsStreams = 4;
constexpr uint32_t kThermsStreamView = 26;  // elements 0-24 and NEOC5
// Recipient files carry two digits, so 0-99 is the range that gives distinct names.
constexpr uint32_t kThermsMaxRecipients = 100;

#pragma pack(push, 1)
// "\Thermsdata.cfg" (372 bytes).
struct ThermsSettings {
    char name[32];
    char text[32];
    uint8_t reserved64[2];
    uint16_t recipientCount;   // 107.1
    uint16_t countMask;        // 107.0
    // Non-zero while an announced analysis still waits to be processed; ProcessAnalysis sets it
    // back to 0.
    uint16_t pending;          // 126.0
    uint8_t ownStreams;        // 119.4
    // App number per stream. An analysis is processed only when the entry of its stream equals the
    // app's own number.
    uint8_t owner[4];          // 119.0-3
    uint8_t reserved77;
    // Per slot: 0 keeps the analyser's code, 255 drops the slot, and other values replace the
    // code.
    uint16_t codeOverride[32]; // 118
    uint8_t statusEnable;      // 119.10
    uint8_t componentEnable;   // 119.12
    uint8_t extendedEnable;    // 119.13
    uint8_t ackEnable;         // 119.14
    uint8_t block7200Enable;   // 119.11
    uint8_t address;           // 119.9
    uint8_t kind;              // 119.15
    uint8_t timeDetect;        // 119.16
    uint8_t reserved150[2];
    float limits[6];           // 125.0-5
    uint8_t userSplit[4];      // 119.17-20
    // Index is 4 * k + (stream - 1) with k = 0 for NC6, so NC7 of stream 3 is entry 4 + 2 = 6.
    float splitPct[20];        // 125.6-25: NC6 s1-4, NC7 s1-4, ... NC10 s1-4
    char portOwner[64];        // 127.0
    uint8_t reserved324[8];
    uint8_t k2StatusEnable;    // 119.21
    uint8_t k2StreamsEnable;   // 119.22
    // Set when a stream's time values differ from the last ones seen, and cleared once that block
    // has been processed.
    uint8_t timeChanged[4];
    uint8_t k2StreamEnable[4]; // 119.23-26
    uint8_t k2ExtraEnable;     // 119.27
    uint8_t reserved343;
    // Three start addresses per stream, with stream 2 at 3-5. The first 0 ends a stream's list.
    uint16_t extraStart[12];   // 107.2-13
    uint8_t reserved368[4];
};
// "\HVar.DAT" (1508 bytes).
struct ThermsData {
    // The codes come first (0-31). Further on the app reads the stream number at 33, five time
    // words at 40-44, the validity bit in 45 and the new-analysis flags at 57.
    uint16_t status[60];               // 101
    float values[40];                  // 102
    uint8_t secondCodeSet;             // 100.5
    uint8_t reserved281;
    // Counts from 1, while the per-stream arrays count from 0; 0 means no stream yet.
    uint16_t currentStream;            // 1..4
    uint32_t streamTime[4];            // 108.1-4
    uint32_t cleared[4];
    float stream[4][kThermsElements];  // 103-106
    uint16_t alarms[28];               // 115
    float values7200[8];               // 116
    uint16_t k2Codes[16];              // 128
    // Per stream: two time values, 13 component values, then the four values at 15-18 that
    // ProcessStreamBlock copies.
    float k2Block[4][20];              // 129-132
    float k2Extra[4][3];               // 133-136
};
// "\SVarNN.cfg" (76 bytes).
struct ThermsRecipient {
    uint16_t streamMask;  // 111.n
    uint8_t writeEnable;  // 122.n
    uint8_t address;      // 121.n
    uint8_t reserved4[4];
    // Serves as the trigger register of this recipient's write request.
    uint8_t sendPending;  // 109.n
    uint8_t result;       // 113.n
    uint8_t reserved10[66];
};
// "\ThermsSlvdata.cfg" (244 bytes).
struct ThermsSlaveData {
    float analysis[kThermsElements];  // 100
    char name[32];
    char text[32];
    uint8_t reserved240[4];
};
// "\Stream0".."\Stream3" (104 bytes): elements 0-24, then NEOC5.
struct ThermsStreamRecord {
    float value[kThermsStreamView];
};
#pragma pack(pop)

// The structures are read from and written to files as they stand. A failing assertion here means
// that existing files would no longer be read correctly.
static_assert(sizeof(ThermsSettings) == 372);
static_assert(offsetof(ThermsSettings, recipientCount) == 66);
static_assert(offsetof(ThermsSettings, owner) == 73);
static_assert(offsetof(ThermsSettings, codeOverride) == 78);
static_assert(offsetof(ThermsSettings, statusEnable) == 142);
static_assert(offsetof(ThermsSettings, limits) == 152);
static_assert(offsetof(ThermsSettings, userSplit) == 176);
static_assert(offsetof(ThermsSettings, splitPct) == 180);
static_assert(offsetof(ThermsSettings, portOwner) == 260);
static_assert(offsetof(ThermsSettings, k2StatusEnable) == 332);
static_assert(offsetof(ThermsSettings, k2StreamEnable) == 338);
static_assert(offsetof(ThermsSettings, extraStart) == 344);
static_assert(sizeof(ThermsData) == 1508);
static_assert(offsetof(ThermsData, values) == 120);
static_assert(offsetof(ThermsData, secondCodeSet) == 280);
// 60 words are 120 bytes and 40 floats 160 more, which puts secondCodeSet at 280. One reserved
// byte then keeps this 16-bit field at an even offset.
static_assert(offsetof(ThermsData, currentStream) == 282);
static_assert(offsetof(ThermsData, streamTime) == 284);
static_assert(offsetof(ThermsData, stream) == 316);
// Four streams of 44 floats take 704 bytes: 316 + 704 = 1020.
static_assert(offsetof(ThermsData, alarms) == 1020);
static_assert(offsetof(ThermsData, values7200) == 1076);
static_assert(offsetof(ThermsData, k2Codes) == 1108);
static_assert(offsetof(ThermsData, k2Block) == 1140);
static_assert(offsetof(ThermsData, k2Extra) == 1460);
static_assert(sizeof(ThermsRecipient) == 76);
static_assert(offsetof(ThermsRecipient, sendPending) == 8);
static_assert(sizeof(ThermsSlaveData) == 244);
static_assert(offsetof(ThermsSlaveData, name) == 176);
static_assert(sizeof(ThermsStreamRecord) == 104);

// Settings read back from a file: texts end inside their fields, the
// recipient count stays within what the file names can tell apart.
void ThermsSanitize(ThermsSettings* s);
// The 26-value stream view of an analysis (elements 0-24, NEOC5).
ThermsStreamRecord ThermsStreamView(const float* analysis44);
