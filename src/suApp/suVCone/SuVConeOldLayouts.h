// The older layout of the SU cone run's files (header version below 2): no
// length words and no SuVCone.VOL; the configuration file holds the block
// in the current layout; the data file holds the older state
// record (476 bytes, of which the first 472 carry values) and right behind
// it the 904-byte older results record, their values mostly f32 where the
// current blocks hold doubles.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kSuVConeOldStateSize = 476;
constexpr uint32_t kSuVConeOldStateUsed = 472;
constexpr uint32_t kSuVConeOldResultsSize = 904;
constexpr uint32_t kSuVConeOldConfigSize = 216;

// An older configuration file (the header {type, version below 2, 0} and
// the 216-byte block straight behind it, no length word) into cfg216: true
// only when the block arrived whole (a longer file's rest is not looked
// at); otherwise cfg216 is unchanged.
bool SuVConeReadOldConfig(const uint8_t* file, size_t size, uint8_t type, uint8_t* cfg216);

// The older state record into the 776-byte data block; bytes no field names
// keep their values.
void SuVConeConvertOldState(uint8_t* data776, const uint8_t* old476);
// The older results record into the 1352-byte second data block; the
// method fields only for calculation method 2 or 10.
void SuVConeConvertOldResults(uint8_t* vol1352, const uint8_t* old904, uint8_t method);

// Both older records from the body behind the data file's header. A short
// state record changes nothing; a short results record fails after the
// state block was converted and leaves the second block as it was.
bool SuVConeReadOldData(const uint8_t* body, size_t size, uint8_t method, uint8_t* data776, uint8_t* vol1352);
