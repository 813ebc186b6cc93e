// The process-wide "NIST Measurement" thread of the NIST-14 meter runs.
//
// The runs are counted from construction to destruction; the count, the
// thread handle and the thread's decision to end are under one mutex, so a
// run built while the thread is ending starts a new one instead of seeing
// a handle about to be cleared.
#pragma once

#include <cstdint>

class CqxBaseApp;

// A NIST-14 run is built: counted, and the thread started when none runs.
void NistRunCreated();
// A NIST-14 run goes away; the last one stops the thread (with the app's
// locks released, so that a pass waiting for it can end).
void NistRunDestroyed(CqxBaseApp* app);
bool NistMeasurementThreadRunning();
uint32_t NistRunCount();

// One pass over the app table: at most one queued second per NIST-14 run,
// in slot order. The number of seconds run.
uint32_t RunNistMeasurementPass();
