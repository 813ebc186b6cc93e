// A unit set read back: "Default.usf" of an app with selectable units, as
// LoadUnitSet takes it (header, count, record size, part number, CRC, the
// records checked against the defaults and the units table). Whatever it
// held, the app ends with 128 acceptable records; their texts and the
// unit-table block read, and the set the app writes is read back the same.
//
// Input: the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "su_app.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    Cnvrt.Load();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::WriteRootFile("/qxData/SuFuzz/Default.usf", data, size);
    auto* app = new qx::fuzz::SuApp;
    app->LoadUnitSet(kDefaultUnitSet, true);
    app->CheckRecords();
    for (uint16_t i = 0; i <= kUnitRecordCount; ++i) {
        char text[65];
        std::memset(text, 0x5A, sizeof text);
        const int n = app->UnitRegisterGet(kUnitTextArray, i, text, RegAccess(sizeof text));
        if (n != 65 || std::memchr(text, 0, sizeof text) == nullptr)
            std::abort();
    }
    std::vector<uint8_t> block(kUnitBlockSize);
    if (app->UnitRegisterGet(kUnitBlockArray, 0, block.data(), RegAccess(kUnitBlockSize)) !=
        static_cast<int>(kUnitBlockSize))
        std::abort();
    const std::vector<UnitRecord> first(app->Records(), app->Records() + kUnitRecordCount);
    app->SaveUnitSet(false);
    if (app->LoadUnitSet(kDefaultUnitSet, false) != 1 ||
        std::memcmp(first.data(), app->Records(), kUnitRecordCount * sizeof(UnitRecord)) != 0)
        std::abort();
    delete app;
    return 0;
}
