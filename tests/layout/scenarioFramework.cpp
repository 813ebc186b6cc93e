// Framework files: an app's configuration file (header, tagged blocks) in
// the data tree, the start-up log, the system log ring and an app's ring log
// (time stamps from the fixed clock).
#include <cstdio>
#include <cstring>
#include <string>

#include "LayoutScenario.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/qxApp.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "qxLog/qxAppLog.h"

namespace qx::layout {

namespace {

class ScenarioApp : public CqxApp {
public:
    ScenarioApp() : CqxApp(3, "Dir = \\Layout", "")
    {
        m_type = 42;
        m_version = 0x0203;
    }
};

#pragma pack(push, 1)
// A block of the shape apps store: mixed widths, unaligned on purpose.
struct ScenarioBlock {
    uint8_t flags;
    uint32_t count;
    double value;
    float ratio;
    int16_t offset;
    char name[11];
};
#pragma pack(pop)
static_assert(sizeof(ScenarioBlock) == 30);

bool ConfigFile()
{
    ScenarioApp app;
    if (!DirCreate("\\qxData\\Layout"))
        return Fail("cannot create \\qxData\\Layout");
    OSAL_FILE f = app.CreateHeader("\\qxData\\Layout\\plain.cfg");
    if (!FileHandleValid(f))
        return Fail("cannot create plain.cfg");
    const uint8_t body[] = {1, 2, 3, 0xFE};
    bool ok = FileWrite(f, body, sizeof body) == sizeof body;
    FileClose(f);

    const FileHeader7 h{42, 0x0203, 2 * (7 + sizeof(ScenarioBlock))};
    f = app.CreateHeader7("\\qxData\\Layout\\blocks.cfg", &h);
    if (!FileHandleValid(f))
        return Fail("cannot create blocks.cfg");
    ScenarioBlock b{};
    b.flags = 0x81;
    b.count = 0xA1B2C3D4u;
    b.value = 1013.25 / 3.0;
    b.ratio = 0.6f;
    b.offset = -12345;
    std::strcpy(b.name, "Meter Run");
    ok = app.WriteBlock(f, &b, sizeof b, 1, 7) && ok;
    b.value = -0.0;
    b.count = 0;
    ok = app.WriteBlock(f, &b, sizeof b, 2, 7) && ok;
    FileClose(f);
    return ok ? true : Fail("cannot write the configuration files");
}

bool StartupLog()
{
    LogStartupEvent("Layout scenario line one");
    LogStartupEvent("Layout scenario line two");
    return true;
}

bool SystemLogRing()
{
    // More entries than slots: the ring wraps and the trailer counts on.
    for (int i = 0; i < 105; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "Layout event %d", i);
        LogSystemEvent(text);
        if (SystemLogQueueSize() >= 50)
            FlushSystemLogQueue();
    }
    FlushSystemLogQueue();
    LogException("layout exception");
    LogRegisterException("layout register", 3, 2, 1);
    return FlushSystemLogQueue() == 2 ? true : Fail("system log not written");
}

bool AppRingLog()
{
    CqxAppLog log(NVX_String("\\Layout"), NVX_String("Packet.Log"), 4);
    if (!log.Resize(4))
        return Fail("cannot make Packet.Log");
    log.Write("short line");
    log.Write(std::string(200, 'x').append("end").c_str());  // first line + continuations
    log.Write("wraps the ring");
    CqxAppLog other(NVX_String("\\Layout"), NVX_String("Error.log"), 6);
    if (!other.Resize(6))
        return Fail("cannot make Error.log");
    for (int i = 0; i < 9; ++i)
        other.Write(("error line " + std::to_string(i)).c_str());
    // Re-shaped smaller: the newest records that fit stay.
    return other.Resize(3) ? true : Fail("cannot re-shape Error.log");
}

}  // namespace

bool WriteFrameworkFiles() { return ConfigFile() && StartupLog() && SystemLogRing() && AppRingLog(); }

}  // namespace qx::layout
