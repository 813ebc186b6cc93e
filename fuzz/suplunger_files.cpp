// The files of a selectable-units plunger lift app from a card
// ("Plunger.cfg", "PlungerLog.cfg", "PlungerEvent.cfg", of app type 65) and
// the unit set "Default.usf" of the selectable-units meter it follows. The
// meter takes its unit records from its set (the units engine's checks
// decide what is kept); the plunger app the factory builds loads its files,
// its configuration write runs as the file thread would run it, and the app
// built again from what it wrote must answer the same registers. Then it
// follows the meter (byte 1.133) for a few seconds: the calculation inputs
// and results go through the meter's records.
//
// Input: chunks {u8 file, u16 length, bytes}; file mod 4 picks the file
// (0 "Plunger.cfg", 1 "PlungerLog.cfg", 2 "PlungerEvent.cfg",
// 3 "Default.usf" of the meter); chunks of the same file follow each other
// in it.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qx_device.h"
#include "FuzzSupport.h"
#include "operApp/OperApp.h"
#include "plungerApp/PlungerApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "suApp/suPlunger/SuPlungerApp.h"

namespace {

constexpr uint8_t kMeterSlot = 4;
constexpr uint8_t kSlot = 5;
constexpr uint8_t kMeterType = 69;
constexpr uint32_t kNow = 1798329600u;
const char* const kFiles[4] = {"/qxData/App/Plunger.cfg", "/qxData/App/PlungerLog.cfg",
                               "/qxData/App/PlungerEvent.cfg", "/qxData/Meter/Default.usf"};

// A selectable-units meter run: its unit set and unit arrays, no failure,
// values 7.x for the plunger's inputs.
class SuMeter : public CqxApp {
public:
    SuMeter(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
    {
        m_type = kMeterType;
        m_selectableUnits = 1;
        if (m_appDir == nullptr)
            MakeAppDir("Meter", 0, row);
        LoadUnitSet(kDefaultUnitSet, false);
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        if (IsUnitArray(array))
            return UnitRegisterType(array);
        return array == 0 ? RegTypeUCHAR : array == 7 ? RegTypeFLOAT : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        if (IsUnitArray(array))
            return UnitRegisterSize(array);
        return array == 0 ? 1 : array == 7 ? 4 : CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (IsUnitArray(array))
            return UnitRegisterGet(array, index, out, access);
        if (array == 0)
            return RegPutValue(out, access, uint8_t{0});
        if (array == 7 && index < 40)
            return RegPutValue(out, access, 10.0f + 5.0f * index);
        return CqxApp::RegisterGet(array, index, out, access);
    }
    void WriteConfig() override {}
};

void Take(std::string& out, uint8_t array, uint16_t index, uint32_t size)
{
    qx::fuzz::TakeRegister(out, kSlot, array, index, size);
}

// The settings as registers.
std::string Registers()
{
    std::string out;
    for (uint16_t i : {0, 1, 2, 3, 4, 5, 6, 10})
        Take(out, 0, i, 65);
    const struct {
        uint8_t array;
        uint16_t count;
        uint32_t size;
    } arrays[] = {{1, kPlBytes, 1}, {2, kPlWords, 2}, {3, kPlRegs, 4}, {4, kPlTimes, 4}, {5, kPlFloats, 4}};
    for (const auto& a : arrays)
        for (uint16_t i = 0; i < a.count; ++i)
            Take(out, a.array, i, a.size);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartAppFilesProcess();
    CoperApp::SetClock([] { return kNow; });
    CplungerApp::SetOwnThread(false);
    RegisterAppClass(kSuPlungerAppType, CreateSuPlungerApp);
    RegisterAppClass(kMeterType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new SuMeter(slot, row, options);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::BeginAppFiles();
    qx::fuzz::WriteJoinedFileChunks(data, size, kFiles);

    qx::fuzz::BuildAppTable();
    if (!StartAppInSlot(kMeterSlot, kMeterType, "Dir = \\Meter", "", true, 1) || GetApp(kMeterSlot) == nullptr)
        std::abort();
    CplungerApp* app = qx::fuzz::RebuildFromOwnWrite<CplungerApp>(kSlot, kSuPlungerAppType, Registers);
    const uint8_t meter = kMeterSlot, manual = 1;
    AppRegisterSet(kSlot, 1, 133, &meter, 1);
    AppRegisterSet(kSlot, 1, 0, &manual, 1);
    for (int t = 0; t < 3; ++t)
        app->RunSecond();
    char unit[11];
    for (uint8_t which = 0; which <= 5; ++which)
        if (app->GetMeterUnitRecord(which, unit) > sizeof unit)
            std::abort();
    Registers();
    DeleteApp(kSlot, false, 0);
    DeleteApp(kMeterSlot, false, 0);

    qx::fuzz::EndAppFiles();
    return 0;
}
