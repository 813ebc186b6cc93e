// What the meter-run library adds to the program: the app classes of its
// types, registered with the factory. main calls it once before the
// start-up; tests that build these apps call it too. Calling it again
// does nothing more.
#pragma once

void RegisterTubeAppLibrary();
