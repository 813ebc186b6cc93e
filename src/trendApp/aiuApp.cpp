/*
 * Sets up a second kind of trend app, with its own type, directory and configuration file, on top
 * of the base class constructor that leaves these steps open.
 */
#include "trendApp/aiuApp.h"

#include "qxBaseApp/AppTable.h"
#include "trendApp/TrendFiles.h"

CqxBaseApp* CreateAiuApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CaiuApp(slot, rowText65, options65);
}

CaiuApp::CaiuApp(uint8_t appNo, char* rowText65, char* options65)
    : CtrendApp(appNo, rowText65, options65, BaseObject{})
{
    // One per device: a second one reads and writes nothing.
    if (CountAppsOfType(kAiuAppType) != 0) {
        SetDisabled();
        return;
    }
    m_type = kAiuAppType;
    m_version = kAiuAppVersion;
    AssignInstance();
    SetAppDir("\\Analysis", rowText65);
    const std::string dir = m_appDir ? m_appDir : "\\Analysis";
    // Paths come first, because ReadConfig returns at once while m_cfgPath is empty.
    SetTrendPaths(dir, TrendJoin(dir, "log"), TrendJoin(dir, "ws"), TrendJoin(dir, kAiuConfigFile));
    ReadConfig();
    OpenTrendMap();
}
