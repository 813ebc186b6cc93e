// The platform layer: everything the program asks of the operating system.
#pragma once

#include "osal/osal_types.h"
#include "osal/osal_root.h"
#include "osal/osal_debug.h"
#include "osal/osal_time.h"
#include "osal/osal_thread.h"
#include "osal/osal_sync.h"
#include "osal/osal_device.h"
#include "osal/osal_serial.h"
#include "osal/osal_registry.h"
#include "osal/osal_file.h"
#include "osal/osal_socket.h"
#include "osal/osal_process.h"
#include "osal/osal_system.h"
#include "osal/osal_signal.h"
