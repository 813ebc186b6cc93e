// What the System app library adds to the program. main calls the
// registration once, before the start-up; tests that need the services call
// it too.
#pragma once

class CFileThread;

// Registers the System app's class with the factory (type 0) and installs
// the process's file thread as the configuration-write service of the
// framework (inert until the System app starts it). Calling it again does
// nothing more.
void RegisterSysAppLibrary();
// The process's file thread, null before the registration.
CFileThread* GetProcessFileThread();
