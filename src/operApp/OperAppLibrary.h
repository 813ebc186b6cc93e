// What the control library adds to the program: the classes of the control
// apps. main calls the registration once before the start-up; tests that
// build the apps call it too (calling it again does nothing more).
#pragma once

void RegisterOperAppLibrary();
