// Unit-record lines from a card: "\Suconvert\SUSETUP1.CFG" imported by an
// app with selectable units (lines "GRP=rec?group?unit?hexmods", any single
// separators, the form of the dump "SuTemp.txt"). Only lines that keep a
// record's own group and name a unit of the units table are taken; the
// dump written afterwards is imported again without a change.
//
// Input: the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "su_app.h"

namespace {
qx::fuzz::SuApp* g_app = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_app = qx::fuzz::MakeDefaultSuApp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_app->ResetUnits();
    qx::fuzz::WriteRootFile("/qxData/Suconvert/SUSETUP1.CFG", data, size);
    const int taken = g_app->ImportUnitSetup(1);
    if (taken < 0)
        std::abort();
    g_app->CheckRecords();
    // The dump of what was taken reads back as the same records.
    if (!g_app->DumpUnitTable())
        std::abort();
    const std::vector<UnitRecord> first(g_app->Records(), g_app->Records() + kUnitRecordCount);
    qx::fuzz::RemoveRootPath("/qxData/Suconvert/SUSETUP1.CFG");
    std::vector<uint8_t> dump(8192);
    FILE* f = std::fopen((qx::fuzz::FuzzRoot() + "/qxData/Suconvert/SuTemp.txt").c_str(), "rb");
    if (f == nullptr)
        std::abort();
    dump.resize(std::fread(dump.data(), 1, dump.size(), f));
    std::fclose(f);
    qx::fuzz::WriteRootFile("/qxData/Suconvert/SUSETUP2.CFG", dump.data(), dump.size());
    if (g_app->ImportUnitSetup(2) != kUnitDumpRecords ||
        std::memcmp(first.data(), g_app->Records(), kUnitRecordCount * sizeof(UnitRecord)) != 0)
        std::abort();
    return 0;
}
