// A temporary root with a real app manager (the factory of the framework:
// every type a placeholder unless a test registers a class), the system
// log drained and the debug output captured in a file of the root.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "osal/osal_debug.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxApp.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "support/TempRoot.h"

namespace qx::test {

// Shuts the running table down as the program does, frees the app manager
// and leaves the process ready for the next start.
inline void StopTable()
{
    SystemShutdown(AppManager);
    delete AppManager;
    AppManager = nullptr;
    StartupDone.store(0);
    AppExiting.store(0);
}

inline std::string DrainSystemLog()
{
    std::string all;
    SystemLogEntry e;
    while (PopSystemLogEntry(&e))
        all += e.text + "\n";
    return all;
}

// An app manager whose factory makes an App for every type.
template <class App>
class AppManagerOf : public CqxApp {
public:
    AppManagerOf() : CqxApp(1) {}
    CqxBaseApp* CreateApp(uint8_t type, uint8_t slot, char* row, char* options) override
    {
        return new App(type, slot, row, options);
    }
};

struct TableRow {
    uint8_t type;
    std::string text;
};

// "\appTable.cfg" with the rows given in slots 0.., empty records up to slots.
inline std::string TableBytes(const std::vector<TableRow>& rows, size_t slots)
{
    std::string bytes;
    for (size_t s = 0; s < slots; ++s) {
        AppTableRecord r{};
        r.type = kEmptyAppType;
        if (s < rows.size()) {
            r.type = rows[s].type;
            std::strncpy(r.text, rows[s].text.c_str(), sizeof r.text - 1);
        }
        bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    return bytes;
}

class TableTest : public TempRootTest {
protected:
    static constexpr const char* kDebugLog = "/mmcData/Logs/test.log";

    void SetUp() override
    {
        DrainSystemLog();
        ResetIecAppsCheck();
        DbgUseFile(kDebugLog);
        AppManager = new CqxApp(1);
    }
    void TearDown() override
    {
        for (uint8_t t : registered_)
            RegisterAppClass(t, nullptr);
        delete AppManager;
        AppManager = nullptr;
        StartupDone.store(0);
        AppExiting.store(0);
        DrainSystemLog();
        DbgUseFile(nullptr);
    }
    std::string DebugLog() const { return root.read(kDebugLog); }
    // A class for the type until the test ends.
    void Register(uint8_t type, AppClassFactory f)
    {
        RegisterAppClass(type, f);
        registered_.push_back(type);
    }
    void WriteTable(const std::vector<TableRow>& rows, size_t slots)
    {
        root.write("/qxData/appTable.cfg", TableBytes(rows, slots));
    }
    // Type and text of a record.
    static AppTableRecord Record(uint8_t slot)
    {
        AppTableRecord r{};
        GetAppRecord(slot, &r);
        return r;
    }

private:
    std::vector<uint8_t> registered_;
};

}  // namespace qx::test
