// What the tank-gauge host sends and reads: the tank request files
// (".trb"), the poll "U%02d?\r\n" and the gauge's ASCII answer with its
// hexadecimal CRC-16/ARC. No port here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qxCommon/RegisterTypes.h"

// Results of a poll (status register).
constexpr uint8_t kThOk = 0;
constexpr uint8_t kThCrc = 253;
constexpr uint8_t kThOtherUnit = 254;
constexpr uint8_t kThNoAnswer = 255;

constexpr uint8_t kTrbKind = 3;
constexpr uint16_t kTrbVersion = 1;
constexpr uint32_t kThAnswerMax = 63;
// Tanks the protocol keeps log state for.
constexpr uint32_t kThTanks = 32;
constexpr uint32_t kThReferences = 8;

#pragma pack(push, 1)
// "\Th.cfg" of the app directory.
struct ThConfig {
    uint16_t rtsOnMs;    // 1.1
    uint16_t rtsOffMs;   // 1.2, also the pause at the end of a cycle
    uint8_t reserved4[2];
    uint8_t retries;     // 0.13
    uint8_t saved;       // 0.12, 0 at every start
    uint8_t reserved8;
    char folder[65];     // 3.0
    uint16_t warmUpMs;   // 1.0
    uint8_t reserved76[2];
};
// The 25-byte head of a tank request file.
struct TrbHeader {
    uint8_t kind;        // kTrbKind
    uint16_t version;    // kTrbVersion
    Register trigger;
    uint32_t interval;   // seconds, 0 never
    Register status;
    Register power;      // 1 before, 0 after a poll with a warm-up
    Register warmUp;     // seconds to wait after the power register
    uint8_t unit;        // 0-99
    uint8_t byte24;      // copied to reference 1
};
#pragma pack(pop)
static_assert(sizeof(ThConfig) == 78);
static_assert(offsetof(ThConfig, folder) == 9);
static_assert(offsetof(ThConfig, warmUpMs) == 74);
static_assert(sizeof(TrbHeader) == 25);
static_assert(offsetof(TrbHeader, interval) == 7);
static_assert(offsetof(TrbHeader, unit) == 23);

struct ThRequest {
    TrbHeader head{};
    std::vector<Register> refs;
};

// A request file's bytes: false for fewer than 25 or a bad header.
bool ThParseRequestFile(const uint8_t* data, uint32_t size, ThRequest* out);
std::string ThRequestFileBytes(const ThRequest& r);

// "U%02d?\r\n".
std::string ThPollText(uint8_t unit);
// The result of an answer (from its 'U' to LF): 0, 253, 254 or 255.
uint8_t ThCheckAnswer(const char* text, uint32_t n, uint8_t unit);
// A text with its CRC: the four hex digits (high byte first) and CR LF.
std::string ThWithCrc(const std::string& text);

struct ThReading {
    int unit = 0;
    float level1 = 0;
    float level2 = -1.0f;
    int f = 0;
    int error = 0;
    int warning = 0;
};
// The fields of a checked answer (from 'U' to LF), scanned from its data
// only: the four CRC digits and CR LF are no field. False when they do not
// scan.
bool ThParseAnswer(const char* text, uint32_t n, ThReading* out);
