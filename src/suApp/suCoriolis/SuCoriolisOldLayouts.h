// The older layout of the SU Coriolis run's files (header version below 3):
// no length words, the configuration block straight after the header, and
// the data file holding an 832-byte state record followed by a 1336-byte
// results record whose values are mostly f32 where the current blocks hold
// doubles. SUCOR.VOL is not part of the older layout.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kSuCorOldStateSize = 832;
constexpr uint32_t kSuCorOldResultsSize = 1336;

// The 832-byte older state record into a 1200-byte state block; bytes no
// field names keep their values.
void SuCorConvertOldState(uint8_t* state1200, const uint8_t* old832);
// The 1336-byte older results record (with its embedded state record at 16)
// into a 2256-byte calculation block; bytes no field names keep their values.
void SuCorConvertOldResults(uint8_t* calc2256, const uint8_t* old1336);

// n older groups {f32, f32, u32} at from into {f64, f64, u32, 4 bytes kept}
// at to.
void SuConvertOldGroups(uint8_t* current, const uint8_t* old, uint16_t to, uint16_t from, uint16_t n);
