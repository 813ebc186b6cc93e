// What the units library adds to the program: the class of the Units
// Conversion app (type 26). main calls the registration once before the
// start-up; tests that build the app call it too (calling it again does
// nothing more).
#pragma once

void RegisterCnvrtAppLibrary();
