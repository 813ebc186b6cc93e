// What the selectable-units library adds to the program: the classes of the
// selectable-units measurement apps. main calls the registration once before
// the start-up; tests that build the apps call it too.
#pragma once

void RegisterSuAppLibrary();
