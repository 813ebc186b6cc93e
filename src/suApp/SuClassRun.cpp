#include "suApp/SuClassRun.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "qxBaseApp/FileHeaders.h"
#include "qxFile/qxFile.h"

namespace suclassrun {

bool ReadClassFile(const std::string& path, uint8_t type, size_t capacity, suaga3::ClassFileBlocks blocks)
{
    // One byte more than a whole file, so that a longer one is still seen
    // whole up to the blocks it carries.
    std::vector<uint8_t> buf(capacity + 1);
    const uint32_t n = FileRead(path.c_str(), buf.data(), static_cast<uint32_t>(buf.size()), 0);
    return n <= capacity &&
           suaga3::ReadClassFileBytes(buf.data(), n, type, blocks) == suaga3::FileReadResult::Taken;
}

bool WriteClassFile(const std::string& path, uint8_t type, uint16_t version, uint16_t blockVersion,
                    const void* first, uint32_t firstSize, const void* second, uint32_t secondSize)
{
    std::vector<uint8_t> buf(sizeof(FileHeader3) + 4 + firstSize + sizeof(FileHeader7) + secondSize);
    const size_t n = suaga3::BuildClassFileBytes(buf.data(), buf.size(), type, version, first, firstSize,
                                                 blockVersion, second, secondSize);
    return n != 0 && FileWriteAtomic(path.c_str(), buf.data(), static_cast<uint32_t>(n));
}

void StoreReferences(SuAga3Results& res, uint8_t heatingBasis, const suaga3::SuAga3CalcSettings& base)
{
    res.heatingBasis = heatingBasis;
    res.pipeRefTemp = base.pipeRefTemp;
    res.plateRefTemp = base.plateRefTemp;
    res.baseTemp = base.baseTemp;
    res.basePress = base.basePress;
}

int FormatPartNumber(char* out65, int number, int revision)
{
    if (out65 == nullptr)
        return 0;
    return std::snprintf(out65, 65, "%07d-%03d", number, revision);
}

bool TakeDownloadRequest(const void* in, const RegAccess& access, QxDownloadRequest& d)
{
    if (in == nullptr || access.FromHost() || access.size != sizeof(QxDownloadRequest))
        return false;
    std::memcpy(&d, in, sizeof d);
    return d.bytes != nullptr;
}

}  // namespace suclassrun
