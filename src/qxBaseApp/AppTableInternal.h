// The slot arrays of the app table, shared by its sources (not for other
// code: everything else goes through AppTable.h).
#pragma once

#include <cstdint>

#include "qxBaseApp/AppTable.h"

namespace qxtable {

constexpr int kSlots = 256;

AppTableRecord& Record(uint8_t slot);
char* Options(uint8_t slot);  // 65 bytes
uint8_t& Status(uint8_t slot);
AppRemoteOptions& Remote(uint8_t slot);

// Empties every slot (records, options, status 0, remote options new) and
// sets the slot count.
void Allocate(uint8_t count);

// A new remote-options entry: {0, 255, 0, 0}.
AppRemoteOptions NewRemoteOptions();

// Writes a whole array file through a replacing write.
bool WriteRecordsFile();
bool WriteOptionsFile();
bool WriteStatusFile();
bool WriteRemoteOptionsFile();

// The queue the System app installed (null when none).
AppTableSaveQueue* SaveQueue();

}  // namespace qxtable
