// Caga3App: the class files of the older layouts (header versions below 3),
// converted into the current blocks; the next save writes them current.
#include <cstring>

#include "qxFile/qxFile.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/TubeOldLayouts.h"

namespace {
constexpr uint32_t kOldConfigBytes = 24;
static_assert(kOldConfigBytes <= sizeof(Aga3Config));
}  // namespace

bool Caga3App::ReadOldConfigBlock(OSAL_FILE f)
{
    uint8_t old[kOldConfigBytes];
    if (FileRead(f, old, sizeof old) != sizeof old)
        return false;  // a cut file leaves the defaults
    std::memcpy(&m_aga3, old, sizeof old);
    return true;
}

int Caga3App::SetSecondConfigBlock(const uint8_t block[128])
{
    static_assert(sizeof(Aga3DpState) == 128);
    std::memcpy(&m_dp, block, sizeof m_dp);
    return 1;
}

void Caga3App::ImportOldResultsRecord(const uint8_t record[504])
{
    tubeold::ImportOldResults(record, reinterpret_cast<uint8_t*>(&m_calc), m_cfg.calc.calcMethod == 2);
}

int Caga3App::ReadOldResultsRecord(OSAL_FILE f)
{
    uint8_t record[tubeold::kOldResultsRecord];
    if (FileRead(f, record, sizeof record) != sizeof record)
        return 0;
    ImportOldResultsRecord(record);
    return 1;
}
