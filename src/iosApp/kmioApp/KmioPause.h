// The pauses module classes make between writes a module needs apart.
#pragma once

#include <cstdint>

// Test seam: what a pause does (null: the platform's sleep).
void SetKmioPause(void (*pause)(uint32_t ms));
void KmioPause(uint32_t ms);
