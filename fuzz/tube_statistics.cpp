// The statistics file of a meter run read back at start-up in approval
// mode ("AxAverage.DAT"): the input is the file. A file that is taken must
// write back and read again to the same block; one that is refused leaves
// the block as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "tubeApp/tubeApp/TubeStatistics.h"

namespace {

constexpr const char* kDevice = "/qxData/AGA7-1/AxAverage.DAT";
constexpr const char* kPath = "\\AGA7-1\\AxAverage.DAT";
constexpr uint8_t kHeader[3] = {5, 5, 0};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!qx::fuzz::WriteRootFile(kDevice, data, size))
        return 0;
    TubeStatistics s;
    const float V[36] = {1.0f};
    const float W[44] = {2.0f};
    const double w = 1.0;
    s.Feed(V, W, &w, true);
    const TubeStatisticsBlock before = s.Block();
    const int taken = s.ReadFile(kPath, kHeader);
    if (taken == 0) {
        if (std::memcmp(&before, &s.Block(), sizeof before) != 0)
            std::abort();
    } else {
        if (!s.WriteFile(kPath, kHeader))
            std::abort();
        TubeStatistics back;
        if (back.ReadFile(kPath, kHeader) != 1 || std::memcmp(&back.Block(), &s.Block(), sizeof before) != 0)
            std::abort();
    }
    qx::fuzz::RemoveRootPath(kDevice);
    return 0;
}
