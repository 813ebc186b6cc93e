// The data collector's four files in /mmcData/mqtt/ read back at start:
// device UUID, app records, definition UUIDs and the enable configuration,
// each missing, of its exact size, or of any other size.
// Input, for each file in turn: u8 mode (0 none, 1 the file's exact size,
// 2 as given), u16 length, bytes (an exact-size file is the bytes padded
// with zeros or cut).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "sysApp/DataCollector.h"

namespace {

struct File {
    const char* path;
    size_t size;
};
const File kFiles[] = {{"/mmcData/mqtt/deviceConfig.dat", dc::kDeviceConfigSize},
                       {"/mmcData/mqtt/tsqAppDataObjIds.dat", dc::kAppTableSize},
                       {"/mmcData/mqtt/tsqAppDataDefUUIDs.dat", dc::kDefUuidsSize},
                       {"/mmcData/mqtt/detailedRegConfig.dat", dc::kRegConfigSize}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::FuzzRoot();
    qx::fuzz::RemoveRootPath("/mmcData/mqtt");
    qx::fuzz::InputReader in{data, size};
    for (const File& f : kFiles) {
        const uint8_t mode = in.Byte() % 3;
        const uint16_t length = in.Take<uint16_t>();
        std::string bytes = in.Bytes(length);
        if (mode == 0)
            continue;
        if (mode == 1)
            bytes.resize(f.size, '\0');
        qx::fuzz::WriteRootFile(f.path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    auto* c = new CDataCollector;
    if (c->Valid()) {
        c->LoadPersistence();
        // Text fields read back are terminated within their widths.
        for (uint32_t s = 0; s < dc::kSlots; ++s) {
            const uint8_t* rec = c->AppTableImage() + s * dc::kAppRecordSize;
            if (rec[dc::kAppObjUuid + dc::kUuidSize - 1] != 0 || rec[dc::kAppName + dc::kNameSize - 1] != 0)
                std::abort();
        }
        if (c->CollectedApps() > dc::kSlots || c->AlarmApps() > dc::kAlarmBlocks)
            std::abort();
    }
    delete c;
    qx::fuzz::RemoveRootPath("/mmcData/mqtt");
    qx::fuzz::DrainSystemLog();
    return 0;
}
