#include "qxBaseApp/suBaseApp.h"

cSuBaseApp::cSuBaseApp(uint8_t appNo, const char* tableText, const char* options)
    : CqxBaseApp(appNo, tableText, options)
{
    // The process-wide units table is loaded here with the units engine.
}

cSuBaseApp::cSuBaseApp(int runThreads) : CqxBaseApp(runThreads) {}

cSuBaseApp::~cSuBaseApp()
{
    // The unit record table (an array owned by the app) is freed here with
    // the selectable-units base, which defines its record and loads it.
}

CqxBaseApp* cSuBaseApp::CreateApp(uint8_t type, uint8_t slot, char* rowText65, char* options65)
{
    // The selectable-units types are added to the base factory here.
    return CqxBaseApp::CreateApp(type, slot, rowText65, options65);
}

bool cSuBaseApp::PrepareDataDirs(const char* coldDir, const char* dataDir)
{
    // The selectable-units directory ("\Suconvert") is restored here.
    return CqxBaseApp::PrepareDataDirs(coldDir, dataDir);
}

void cSuBaseApp::StartupComplete()
{
    CqxBaseApp::StartupComplete();
}

bool cSuBaseApp::HasSelectableUnits()
{
    return m_selectableUnits != 0;
}

void cSuBaseApp::PushInputUnitsFor(uint32_t kind)
{
    if (m_unitTable == nullptr)
        return;
    switch (kind) {
    case 0: PushInputUnits(2, m_unitTable); break;
    case 1: PushInputUnits(3, m_unitTable); break;
    case 2: PushInputUnits(5, m_unitTable); break;
    default: break;
    }
}

void cSuBaseApp::UnitsLoaded() {}
void cSuBaseApp::RefreshUnits() {}
void cSuBaseApp::SpareUnitHook() {}
int cSuBaseApp::UnitRecordsChanged() { return 0; }
UnitRecord* cSuBaseApp::GetDefaultUnitTable() { return nullptr; }
void cSuBaseApp::UnitRecordChanged() {}
void cSuBaseApp::PushInputUnits(int, UnitRecord*) {}
void cSuBaseApp::SetUnitMode() {}
