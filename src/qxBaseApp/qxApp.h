// The class every app derives from; adds only its destructors.
#pragma once

#include "qxBaseApp/suBaseApp.h"

class CqxApp : public cSuBaseApp {
public:
    CqxApp(uint8_t appNo, const char* tableText, const char* options, AppRole role = AppRole::Table)
        : cSuBaseApp(appNo, tableText, options, role)
    {
    }
    // The app manager (main passes 1, which enables the apps' threads).
    explicit CqxApp(int runThreads) : cSuBaseApp(runThreads) {}
    ~CqxApp() override;
};
