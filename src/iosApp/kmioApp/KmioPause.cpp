/*
 * Pauses through a function pointer loaded once per call, with the platform sleep when none is
 * set.
 */
#include "iosApp/kmioApp/KmioPause.h"

#include <atomic>

#include "osal/osal_time.h"

namespace {
std::atomic<void (*)(uint32_t)> g_pause{nullptr};
}

void SetKmioPause(void (*pause)(uint32_t ms)) { g_pause.store(pause); }

void KmioPause(uint32_t ms)
{
    if (void (*f)(uint32_t) = g_pause.load())
        f(ms);
    else
        OSAL_sleep(ms);
}
