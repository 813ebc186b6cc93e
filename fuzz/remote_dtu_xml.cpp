// Module definition files of the remote I/O app: the files of "moduleXML"
// (with includes between them) loaded as the app loads them, and each
// loaded definition turned into the request blocks of a poll detail.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "commApp/remoteDtuIfcApp/AppPollDetail.h"
#include "osal/osal_debug.h"

namespace {

const char* const kFiles[] = {"/moduleXML/2a.xml", "/moduleXML/2b.xml", "/moduleXML/part.xml"};

class Owner : public PollDetailOwner {
public:
    AppPollDetail* detail = nullptr;
    uint8_t GetAppNumber() const override { return 5; }
    int Instance() const override { return 1; }
    int PollPhase() const override { return 3; }
    uint32_t ByteVirtualArray() const override { return 9; }
    uint32_t ExportHandshakeArray() const override { return 29; }
    void FillRequestBlock(DtuRequestBlock* block, uint32_t kind) override { block->spec.kind = kind; }
    int OwnRegisterType(uint8_t array) override { return detail ? detail->Store().TypeOf(array) : -1; }
    int ReadRegister(const Register& reg, uint8_t* buf65) override
    {
        if (!detail || reg.app != 5)
            return -1;
        // every value present: the State registers poll each instance
        buf65[0] = 1;
        return RegTypeUCHAR;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (OSAL_setDebugEcho(false), true);
    (void)quiet;
    qx::fuzz::RemoveRootPath("/moduleXML");
    qx::fuzz::WriteFileChunks(data, size, kFiles);
    {
        ModuleDefinitions defs;
        defs.LoadDirectory(qx::fuzz::FuzzRoot() + "/moduleXML", 1);
        for (int type = 0; type < 256; ++type) {
            ModuleEntry** modules = defs.Modules(static_cast<uint8_t>(type));
            if (!modules)
                continue;
            Owner owner;
            AppPollDetail detail(&owner, 1, 1, static_cast<uint8_t>(type), AppPollDetail::FindRequestModule(modules),
                                 "fuzz");
            owner.detail = &detail;
            for (const auto& [va, t] : defs.DataTypes(static_cast<uint8_t>(type))->types)
                detail.Store().SetType(static_cast<uint8_t>(va), t);
            detail.GenerateBlocks();
            detail.ProcessModules(modules);
            // what a definition yields is always a block the link can carry
            for (uint32_t k = 0; k < kDtuKindCount; ++k) {
                if (detail.Block(k) && !ValidRequestBlock(detail.Block(k)))
                    std::abort();
                for (const DtuRequestBlock* b : detail.ModuleBlocks(k))
                    if (!ValidRequestBlock(b))
                        std::abort();
            }
        }
    }
    qx::fuzz::RemoveRootPath("/moduleXML");
    return 0;
}
