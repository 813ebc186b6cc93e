// Request-block files (".xrb") of the Vb-Frame host read back from its
// folder: the fuzzer's bytes are one file, loaded through the protocol's
// own reload of the folder.
//
// Checks: a file under 51 bytes or with a bad header is skipped; a loaded
// record holds no more entries than its header names or its file holds,
// and its header says how many it holds.
#include "mb_device.h"

#include "commApp/Protocol/vbhProtocol/VbFrames.h"
#include "commApp/Protocol/vbhProtocol/vbhProtocol.h"

namespace {

using namespace mbfuzz;

constexpr const char* kBlocks = "\\Comm-5\\VbBlocks";
constexpr const char* kFile = "\\Comm-5\\VbBlocks\\fuzz.xrb";

class DrivenHost : public CvbhProtocol {
public:
    explicit DrivenHost(CcommApp* owner) : CvbhProtocol(owner, NoFiles{}) {}
    void Reload()
    {
        m_engine.MarkReload();
        ReloadRequests();
    }
};

DrivenHost* g_host = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartDevice();
    Expect(DirCreate(kBlocks), "no folder");
    g_host = new DrivenHost(Comm());
    char folder[65] = {};
    std::snprintf(folder, sizeof folder, "%s", kBlocks);
    Expect(g_host->RegisterSet(3, 0, folder, RegAccess(sizeof folder, RegOrigin::Host)) == 65, "folder refused");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Expect(FileWriteAtomic(kFile, data, static_cast<uint32_t>(size)), "file not written");
    g_host->Reload();
    const auto& records = g_host->Records();
    Expect(records.size() <= 1, "records");
    if (size < sizeof(VbRequestHeader))
        Expect(records.empty(), "a short file loaded");
    for (const VbRequestRecord& r : records) {
        const size_t held = (size - sizeof(VbRequestHeader)) / sizeof(vbRecord);
        Expect(r.request.entries.size() <= held && r.request.entries.size() <= data[40], "entries");
        Expect(r.request.head.count == r.request.entries.size(), "count");
        Expect(VbRequestFileBytes(r.request).size() <= size, "file bytes");
    }
    return 0;
}
