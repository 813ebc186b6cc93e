// Pieces the selectable-units runs built on the orifice run (nozzle, wedge,
// cone) share: their two-block class files, the reference values each
// period stores beside its results, the part number text and the setup
// download handed by address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/qxRegister.h"
#include "suApp/suAga3/SuAga3FlowRate.h"
#include "suApp/suAga3/SuAga3Layouts.h"

namespace suclassrun {

// A class file of at most capacity bytes into the two blocks: true only for
// a file of type that carries both blocks whole (no older layout).
bool ReadClassFile(const std::string& path, uint8_t type, size_t capacity, suaga3::ClassFileBlocks blocks);
bool WriteClassFile(const std::string& path, uint8_t type, uint16_t version, uint16_t blockVersion,
                    const void* first, uint32_t firstSize, const void* second, uint32_t secondSize);

// The period's reference conditions into the stored results.
void StoreReferences(SuAga3Results& res, uint8_t heatingBasis, const suaga3::SuAga3CalcSettings& base);

// "nnnnnnn-rrr" into out65; its length (0 without a buffer).
int FormatPartNumber(char* out65, int number, int revision);

// The setup download the own protocol hands by address (only from inside
// the process): true, and d filled, when it names bytes.
bool TakeDownloadRequest(const void* in, const RegAccess& access, QxDownloadRequest& d);

}  // namespace suclassrun
