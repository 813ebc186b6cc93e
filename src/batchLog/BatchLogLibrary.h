// What the batch log adds to the program: its app class (type 77),
// registered with the factory. Called from the meter-run library's
// registration; calling it again does nothing more.
#pragma once

void RegisterBatchLogLibrary();
