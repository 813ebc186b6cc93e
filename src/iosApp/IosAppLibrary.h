// What the I/O library adds to the program: the classes of the local I/O
// and display apps. main calls the registration once before the start-up;
// tests that build the apps call it too (calling it again does nothing more).
#pragma once

void RegisterIosAppLibrary();
