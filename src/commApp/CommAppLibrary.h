// What the communication library adds to the program: the app classes of
// the Communications (3), Ethernet-Serial Passthrough (67), Holding
// Registers (10) and Host Interface (19) types, and the protocol classes
// of the protocol factory. main calls the registration once before the
// start-up; tests that build these apps call it too (calling it again does
// nothing).
#pragma once

void RegisterCommAppLibrary();
