// The app lock of the communication apps and protocols. The scoped forms
// (AppLockHold, AppLockReleased) are in qxCommon/AppLock.h: communication
// apps give up their holds while they delete a protocol, write a
// configuration file or touch another app's registers, so that a protocol
// thread ending or another app locking in the opposite order never waits
// for this thread.
#pragma once

#include <cstdint>

#include "qxCommon/AppLock.h"

// How long register access waits for an app's lock before it answers as
// refused.
constexpr uint32_t kRegisterLockMs = 10000;
