// The older layout of the selectable-units orifice run's files (header
// version below 3): no length words and no block headers, records straight
// after the header, and the class's own values held in f32 where the
// current blocks hold doubles.
//   CFG: 24 bytes (the start of Aga3Config), 60 bytes SuAga3Settings
//   DAT: 128 bytes Aga3DpState, 504 bytes the older orifice results
//        record, 304 bytes the older SuAga3Data, 464 bytes the older
//        SuAga3Results (the VOL file is not part of the older layout)
#pragma once

#include <cstddef>
#include <cstdint>

namespace suold {

constexpr uint32_t kOldConfigStart = 24;
constexpr uint32_t kOldDataRecord = 304;
constexpr uint32_t kOldResultsRecord = 464;
constexpr uint32_t kOldStatsRecord = 40;
constexpr uint32_t kStatsRecord = 80;

// {4 x f32, u32 count, 5 x f32} into {4 x f64, u32 count, 4 bytes kept,
// 5 x f64}, the values widened exactly.
void ConvertOldStatsRecord(uint8_t* current80, const uint8_t* old40);

// The older 304-byte data record into the 600-byte data block; bytes no
// field names keep their values.
void ConvertOldData(uint8_t* block600, const uint8_t* old304);
// The older 464-byte results record into the 464-byte results block; bytes
// 368-463 become 0.
void ConvertOldSecondData(uint8_t* block464, const uint8_t* old464);

}  // namespace suold
