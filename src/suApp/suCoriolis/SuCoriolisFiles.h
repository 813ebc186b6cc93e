// Readers and writers of the SU Coriolis run's three class files, on whole
// file images (the app reads and writes them through the file layer). The
// readers check every length before they copy and change the blocks only
// when they succeed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "suApp/suCoriolis/SuCoriolisLayouts.h"

namespace sucor {

// SUCOR.CFG: {55, 4, 0}, u32 728, the block.
std::vector<uint8_t> BuildConfigFile(const SuCoriolisConfig& config);
// SUCOR.DAT and SUCOR.VOL: {55, 3, 0}, u32 length, the block.
std::vector<uint8_t> BuildStateFile(const SuCoriolisState& state);
std::vector<uint8_t> BuildCalcFile(const SuCoriolisCalcBlock& calc);

// The configuration from a file image. The current layout needs a length
// of at least 728 and that many bytes (a longer block's rest is skipped);
// the older layout (version below 3) needs the whole 728-byte block after
// the header: a part of a block never counts as read. A sample interval
// of 0 read back is taken as calcPeriod seconds.
bool ReadConfigFile(const uint8_t* data, size_t size, uint16_t calcPeriod, SuCoriolisConfig& config);

// The state and calculation blocks from SUCOR.DAT and SUCOR.VOL. An older
// SUCOR.DAT (version below 3) holds both older records and SUCOR.VOL is not
// read (vol may be null then); a whole state record is converted even
// when the results record behind it is short, which fails the read. The
// current layout needs both files and both blocks whole; nothing changes
// unless both are.
bool ReadDataFiles(const uint8_t* dat, size_t datSize, const uint8_t* vol, size_t volSize, SuCoriolisState& state,
                   SuCoriolisCalcBlock& calc);

}  // namespace sucor
