// The scoped own-lock hold of the meter runs, their threads and the trend
// apps: the framework's counted hold without time-out.
#pragma once

#include "qxCommon/AppLock.h"

namespace tubelock {

using OwnLock = AppLockHold;

}  // namespace tubelock
