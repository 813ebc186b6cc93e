// Byte moves of the older file layouts: each field of an old body is put at
// its current offset, single-precision values widened where the current
// block holds doubles. Fields the old layout lacks are left as they are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tubeold {

struct Move {
    uint16_t from;   // offset in the old body
    uint16_t to;     // offset in the current block
    uint16_t length; // bytes copied, or f32 values widened when widen
    bool widen;      // f32 -> f64
};

// Applies the moves (callers size the buffers for them).
void ApplyMoves(const uint8_t* old, uint8_t* current, const Move* moves, size_t count);

// Body sizes of the old layouts.
constexpr uint32_t kOldStateBody = 2208;
constexpr uint32_t kOldResultsRecord = 504;

// The old results record of the orifice and cone classes into their 888-byte
// calc block; the fields of the 1992 method only when methodFields.
void ImportOldResults(const uint8_t* record504, uint8_t* block888, bool methodFields);

}  // namespace tubeold
