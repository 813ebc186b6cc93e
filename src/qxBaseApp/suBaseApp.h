// Selectable-units layer of the app chain. Its unit machinery (unit sets,
// conversion, the push of input units) is built on these hooks by the
// selectable-units base; here it holds the table fields and the defaults.
#pragma once

#include <cstdint>

#include "qxBaseApp/qxBaseApp.h"

struct UnitRecord;

class cSuBaseApp : public CqxBaseApp {
public:
    cSuBaseApp(uint8_t appNo, const char* tableText, const char* options);
    explicit cSuBaseApp(int runThreads);
    ~cSuBaseApp() override;

    CqxBaseApp* CreateApp(uint8_t type, uint8_t slot, char* rowText65, char* options65) override;
    bool PrepareDataDirs(const char* coldDir, const char* dataDir) override;
    void StartupComplete() override;
    bool HasSelectableUnits() override;
    void PushInputUnitsFor(uint32_t kind) override;

    // Unit hooks (defaults do nothing).
    virtual void UnitsLoaded();
    virtual void RefreshUnits();
    virtual void SpareUnitHook();
    virtual int UnitRecordsChanged();
    virtual UnitRecord* GetDefaultUnitTable();
    virtual void UnitRecordChanged();
    virtual void PushInputUnits(int mode, UnitRecord* table);
    virtual void SetUnitMode();

protected:
    uint8_t m_selectableUnits = 0;
    UnitRecord* m_unitTable = nullptr;  // owned (array), null until loaded
    uint16_t m_unitRecordCount = 0;
    uint8_t m_unitTableLoaded = 0;
};
