// What a trend-based app hands to the trend engine: the process-wide
// "Trend System" sampler and "TrendFile" writer, the state and data files
// and the file services of register array 255 live behind this interface.
// The engine installs itself with SetTrendEngine; without one, definitions
// are not loaded or sampled, the file services are not offered (their
// registers answer 0) and snapshots are empty.
#pragma once

#include <cstdint>

class CtrendApp;

class TrendEngine {
public:
    virtual ~TrendEngine() = default;
    // A trend-based object was built (any of its types): starts the
    // sampler when it does not run.
    virtual void AppCreated(CtrendApp* app) = 0;
    // The object is being destroyed and no app of a trend type is left in
    // the app table: the sampler ends (10 000 ms wait).
    virtual void LastAppGone() = 0;
    // Register 255.index of the app (0 listing, 1 read, 2 write, 3 delete):
    // the 82-byte command, its result code stored at byte 8. Returns the
    // byte count (82), 0 when the index offers no service.
    virtual int FileService(CtrendApp* app, uint16_t index, uint8_t* command82, bool write) = 0;
    // Current values of the definition of that file name (registers 245 and
    // 247): u32 time, then each item's value at its type's size. 0 when
    // nothing can be answered (or the answer would not fit capacity).
    virtual int Snapshot(CtrendApp* app, const char* fileName, uint8_t* out, uint32_t capacity,
                         bool allowWideItems) = 0;
    // Every loaded definition of the app is removed with its data and state
    // files (the app's directory is being deleted).
    virtual void PurgeAll(CtrendApp* app) = 0;
};

// null removes the engine.
void SetTrendEngine(TrendEngine* engine);
TrendEngine* GetTrendEngine();
