// An app with selectable units for the unit-table targets: the base's unit
// registers and nothing else, in "\SuFuzz", built without an app table.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cnvrtApp/Cnvrt.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/suBaseApp.h"

namespace qx::fuzz {

class SuApp : public CqxApp {
public:
    SuApp() : CqxApp(5, "Dir = \\SuFuzz", "")
    {
        m_type = 20;
        m_selectableUnits = 1;
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return IsUnitArray(array) ? UnitRegisterType(array) : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        return IsUnitArray(array) ? UnitRegisterSize(array) : CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        return IsUnitArray(array) ? UnitRegisterGet(array, index, out, access)
                                  : CqxApp::RegisterGet(array, index, out, access);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        return IsUnitArray(array) ? UnitRegisterSet(array, index, in, access)
                                  : CqxApp::RegisterSet(array, index, in, access);
    }
    void WriteConfig() override {}
    // Back to the built-in records, in memory only.
    void ResetUnits()
    {
        std::memcpy(m_unitTable, BuiltInUnitTable(), kUnitRecordCount * sizeof(UnitRecord));
    }
    // Every record keeps its default index and group and names a unit of
    // the units table.
    void CheckRecords()
    {
        if (!HasUnitTable() || GetUnitRecordCount() != kUnitRecordCount)
            std::abort();
        for (uint16_t i = 0; i < kUnitRecordCount; ++i) {
            const UnitRecord& r = m_unitTable[i];
            const UnitRecord& d = BuiltInUnitTable()[i];
            if (r.index != d.index || r.group != d.group || !Cnvrt.IsValidUnit(r.group, r.unit, r.mods))
                std::abort();
        }
    }
    const UnitRecord* Records() const { return m_unitTable; }
};

// The app of a process, on the default unit set.
inline SuApp* MakeDefaultSuApp()
{
    FuzzRoot();
    auto* app = new SuApp;
    app->LoadUnitSet(kDefaultUnitSet, false);
    return app;
}

}  // namespace qx::fuzz
