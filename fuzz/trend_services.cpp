// The trend file services as the own protocol reaches them (register
// array 255): a listing, uploads with a host's selection, start and count,
// downloads of received blocks and deletes, over a definition, state and
// data file from the input that the engine has loaded on a few cycles.
//
// Input:
//   u16 length, the definition file "\Trend\Flow" (its record count is cut
//     so that its data stays within 64 KiB)
//   u16 length, its state file (0xFFFF: none); u16 length, its data file
//   u8 cycles (at most 3)
//   then calls: u8 service (0-3), the 82-byte request, u16 blocks, u16
//   length and the received bytes.
// Nothing outside "\Trend" may change, every result is one of the codes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "tube_device.h"
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/qxRegister.h"
#include "trendApp/TrendFileServices.h"
#include "trendApp/TrendFileWriter.h"
#include "trendApp/TrendFiles.h"
#include "trendApp/TrendSystem.h"
#include "trendApp/trendApp.h"

namespace {

constexpr uint8_t kSlot = 5;
constexpr size_t kMaxCalls = 8;
constexpr uint32_t kT0 = 1709200800;
constexpr const char* kSentinel = "/qxData/Sentinel";
constexpr const char* kSentinelText = "outside the trend directories";

using qx::fuzz::InputReader;

// The System app: free space for the capacity rule (9.2).
class FreeSpaceSystemApp : public CqxApp {
public:
    FreeSpaceSystemApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 0; }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 9 && index == 2 ? RegTypeULONG : CqxApp::RegisterType(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array == 9 && index == 2)
            return RegPutValue(out, access, uint32_t{64u << 20});
        return CqxApp::RegisterGet(array, index, out, access);
    }
    void WriteConfig() override {}
};

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

void Put(const std::string& devicePath, const std::string& bytes)
{
    qx::fuzz::WriteRootFile(devicePath, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string HostRead(const std::string& devicePath)
{
    std::string path = qx::fuzz::FuzzRoot() + devicePath;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return {};
    std::string s;
    char buf[256];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

bool KnownResult(uint32_t r)
{
    switch (r) {
    case 0: case 103: case 110: case 115: case 155: case 157: case 158: case 159: case 160: return true;
    default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    RegisterAppClass(0, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new FreeSpaceSystemApp(slot, row, options);
    });
    qx::fuzz::StartTubeDevice();
    AppManager->StartupComplete();
    InstallTrendEngine();
    AllowTrendFileJobs();
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    InputReader in{data, size};
    DeleteApp(kSlot, false, 0);
    qx::fuzz::RemoveRootPath("/qxData/Trend");
    Put(kSentinel, kSentinelText);

    std::string definition = in.Bytes(in.Take<uint16_t>());
    if (definition.size() >= 40) {
        uint32_t recordSize = 0;
        uint32_t recordCount = 0;
        std::memcpy(&recordSize, definition.data() + 32, 4);
        std::memcpy(&recordCount, definition.data() + 36, 4);
        if (recordSize != 0)
            recordCount = std::min<uint32_t>(recordCount, 65536 / recordSize);
        std::memcpy(definition.data() + 36, &recordCount, 4);
    }
    Put("/qxData/Trend/Flow", definition);
    const uint16_t stateLength = in.Take<uint16_t>();
    if (stateLength != 0xFFFF)
        Put("/qxData/Trend/ws/Flow", in.Bytes(stateLength));
    Put("/qxData/Trend/log/Flow", in.Bytes(in.Take<uint16_t>()));

    Check(StartAppInSlot(kSlot, kTrendAppType, "", "", false, 1));
    const uint8_t cycles = in.Take<uint8_t>() % 4;
    for (uint8_t c = 0; c < cycles; ++c) {
        RunTrendSystemPass(kT0 + c);
        FlushTrendFileJobs();
    }

    for (size_t k = 0; k < kMaxCalls && in.n > 0; ++k) {
        const uint8_t service = in.Take<uint8_t>() % 4;
        TrendFileRequest request{};
        const std::string raw = in.Bytes(sizeof request);
        std::memcpy(&request, raw.data(), raw.size());
        const uint16_t blocks = in.Take<uint16_t>();
        const std::string received = in.Bytes(in.Take<uint16_t>());
        SpoolBuffer spool;
        spool.Write(received.data(), static_cast<uint32_t>(received.size()));
        spool.Rewind();
        TrendFileCall call;
        call.spool = &spool;
        call.request = &request;
        call.blocks = blocks;
        uint8_t command[82];
        PutTrendFileCall(command, &call);
        const int n = service <= 1 ? AppRegisterGet(kSlot, 255, service, command, sizeof command)
                                   : AppRegisterSet(kSlot, 255, service, command, sizeof command);
        Check(n == 82);
        Check(KnownResult(TrendFileCommandResult(command)));
        FlushTrendFileJobs();
        Check(HostRead(kSentinel) == kSentinelText);
    }
    RunTrendSystemPass(kT0 + 10);
    FlushTrendFileJobs();
    qx::fuzz::DrainSystemLog();
    return 0;
}
