// What the Alarm System library adds to the program: the class of type 8.
#pragma once

void RegisterRamsAppLibrary();
