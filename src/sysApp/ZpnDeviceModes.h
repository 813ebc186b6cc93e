// The device modes of the multivariable transmitter interfaces (ZPN
// Interface apps, type 12) are cleared when the Ethernet link goes down.
#pragma once

#include <cstdint>

inline constexpr uint8_t kZpnAppType = 12;

// For every app of type 12: 0 written to register 217.(3 x k) for each of
// its devices k, the count read from its register 255.0.
void ClearZpnDeviceModes();
