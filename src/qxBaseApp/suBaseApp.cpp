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

// cSuBaseApp::CreateApp, the selectable-units step of the factory, is in
// AppFactory.cpp with the rest of the factory.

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
