// Units files on a root of their own: the units table, an app's unit set
// after unit writes and a units download, the dump of its records, and the
// Units Conversion app's record and definition files after entry, name,
// kind and count writes. (No change of the number of definitions: that
// rewrites the record with the files' write times, which differ by run.)
#include <cstring>
#include <string>
#include <vector>

#include "LayoutScenario.h"
#include "cnvrtApp/Cnvrt.h"
#include "cnvrtApp/CnvrtApp.h"
#include "osal/osal_root.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/suBaseApp.h"

namespace qx::layout {

namespace {

class LayoutSuApp : public CqxApp {
public:
    LayoutSuApp() : CqxApp(4, "Dir = \\SuLayout", "")
    {
        m_type = 20;
        m_selectableUnits = 1;
    }
    void WriteConfig() override {}
};

bool UnitSetFiles()
{
    LayoutSuApp app;
    app.LoadUnitSet(kDefaultUnitSet, false);
    const uint8_t inh2o = 1;
    const uint16_t prefixM = 4, perDay = 3;
    bool ok = app.UnitRegisterSet(kUnitCodeArray, 2, &inh2o, RegAccess(1)) == 1 &&
              app.UnitRegisterSet(kUnitPrefixArray, 16, &prefixM, RegAccess(2)) == 2 &&
              app.UnitRegisterSet(kUnitTimeArray, 19, &perDay, RegAccess(2)) == 2;
    if (!ok)
        return Fail("unit register writes refused");
    std::vector<uint8_t> block(kUnitBlockSize);
    if (app.GetUnitBlock(block.data(), kUnitRecordCount, kUnitRecordCount) != static_cast<int>(kUnitBlockSize))
        return Fail("no unit-table block");
    block[sizeof(UnitBlockHeader) + 5 * sizeof(UnitRecord) + 2] = 0;  // record 5: deg C
    if (app.ApplyUnitBlock(block.data(), kUnitBlockSize) != static_cast<int>(kUnitBlockSize))
        return Fail("units download refused");
    return app.UnitTableCommand(2) == 1 ? true : Fail("no dump");
}

bool ConversionFiles()
{
    char row[65] = "", options[65] = "";
    CCnvrtApp app(9, row, options);
    const Register src{4, 0, 3};
    const uint32_t psia = 2u << 24 | 4u << 16, kpa = 2u << 24, scfHr = 10u << 24 | 1u << 16 | 0x2022;
    char name[65] = "Line pressure";
    char defName[65] = "Pressures of run 1";
    bool ok = app.RegisterSet(2, 0x0100, &src, RegAccess(4)) == 4 && app.RegisterSet(3, 0x0100, &psia, RegAccess(4)) == 4 &&
              app.RegisterSet(4, 0x0100, &kpa, RegAccess(4)) == 4 && app.RegisterSet(8, 0x0100, name, RegAccess(65)) == 65 &&
              Set<uint16_t>(app, 255, 8, 3) && app.RegisterSet(3, 0x0802, &scfHr, RegAccess(4)) == 4 &&
              app.RegisterSet(251, 1, defName, RegAccess(65)) == 65 && Set<uint8_t>(app, 254, 4, 9) &&
              Set<uint16_t>(app, 255, 1, 300);
    return ok ? true : Fail("conversion app writes refused");
}

}  // namespace

bool WriteUnitsFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/units").c_str()))
        return Fail("cannot use the units root");
    Cnvrt.Unload();
    Cnvrt.Load();
    const bool ok = Cnvrt.IsLoaded() && UnitSetFiles() && ConversionFiles();
    Cnvrt.Unload();
    OSAL_setRoot(previous.c_str());
    return ok ? true : Fail("units files not written");
}

}  // namespace qx::layout
