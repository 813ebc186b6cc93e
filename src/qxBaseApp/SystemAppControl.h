// What the start-up needs of the System app (app 0). The System app class
// implements this beside CqxApp; main finds it with a dynamic_cast, so the
// framework needs nothing of the higher library.
#pragma once

#include <cstdint>

#include "osal/osal_types.h"

class SystemAppControl {
public:
    virtual ~SystemAppControl() = default;
    // Takes over the start-up watchdog and keeps it served.
    virtual void SetWatchdogHandle(OSAL_DRIVER watchdog) = 0;
    // The start-up-complete flag the System app reports.
    virtual void SetStartupCompleteFlag(uint8_t value) = 0;
};
