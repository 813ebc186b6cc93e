/*
 * Adds a set of unit-table register arrays to the units conversion app. A register call first asks
 * IsOwnArray: own arrays go to the unit-table helpers, the others to CCnvrtApp. The command array
 * reads as one zero byte, and writing it runs the command selected by the register index. Values
 * are read and written under the app lock; a read that yields nothing falls back to the base
 * class, while a write without the lock is refused with 0.
 */
#include "suApp/suCnvrt/SuCnvrtApp.h"

#include <cstdio>
#include <cstring>

#include "qxBaseApp/qxRegister.h"
#include "qxBaseApp/suBaseApp.h"
#include "qxCommon/AppLock.h"

namespace {

constexpr int kPartNumber = 2101048;
constexpr int kPartRevision = 2;

}  // namespace

CqxBaseApp* CreateSuCnvrtApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CsuCnvrtApp(slot, rowText65, options65);
}

CsuCnvrtApp::CsuCnvrtApp(uint8_t slot, char* rowText65, char* options65) : CCnvrtApp(slot, rowText65, options65)
{
    m_selectableUnits = 1;
    LoadUnitSet(kDefaultUnitSet, false);
}

CsuCnvrtApp::~CsuCnvrtApp() = default;

int CsuCnvrtApp::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    // Seven digits, a dash and three digits: 2101048 and 2 give 2101048-002, 11 characters plus
    // the terminator.
    return std::snprintf(out65, 65, "%07d-%03d", kPartNumber, kPartRevision);
}

int CsuCnvrtApp::RegisterType(uint8_t array, uint16_t index)
{
    return IsOwnArray(array) ? UnitRegisterType(array) : CCnvrtApp::RegisterType(array, index);
}

int CsuCnvrtApp::RegisterSize(uint8_t array, uint16_t index)
{
    return IsOwnArray(array) ? UnitRegisterSize(array) : CCnvrtApp::RegisterSize(array, index);
}

int CsuCnvrtApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out != nullptr && IsOwnArray(array)) {
        if (array == kUnitCommandArray) {
            // A command register has no value: one byte, 0.
            if (access.size < 1)
                return 0;
            std::memset(out, 0, 1);
            return 1;
        }
        int n = 0;
        {
            // The inner scope releases the lock before the base class is asked.
            AppLockHold lock(this);
            if (lock)
                n = UnitRegisterGet(array, index, out, access);
        }
        if (n > 0)
            return n;
    }
    return CCnvrtApp::RegisterGet(array, index, out, access);
}

int CsuCnvrtApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    AppLockHold lock(this);
    if (!lock)
        return 0;
    if (in != nullptr && IsOwnArray(array)) {
        if (array == kUnitCommandArray) {
            UnitTableCommand(index);
            return 1;
        }
        return UnitRegisterSet(array, index, in, access);
    }
    return CCnvrtApp::RegisterSet(array, index, in, access);
}
