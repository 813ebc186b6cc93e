// The objects a meter run owns beside its blocks: gas factor tables, the
// statistics block, the alarm log and the meter-run alarm definitions.
//
// Each is reached only through the interface here. The classes that give
// them their function replace the inert defaults below (CtubeApp::
// CreateCompanions); until then a meter run has tables that are never
// enabled, an alarm log of capacity 0 and no alarm registers, and approval mode cannot be switched on.
#pragma once

#include <cstdint>

#include "qxCommon/RegisterTypes.h"
#include "tubeApp/tubeApp/TubeStatistics.h"

class CtubeApp;
struct QtrLocateRequest;

// Gas factor tables (register arrays 70-79).
class TubeGasFactors {
public:
    virtual ~TubeGasFactors() = default;
    virtual bool IsEnabled() { return false; }
    virtual int RegisterType(uint8_t /*sub*/) { return RegTypeInvalid; }
    virtual int RegisterSize(uint8_t /*sub*/) { return 0; }
    virtual int RegisterGet(uint8_t /*sub*/, uint16_t /*index*/, void* /*out*/, const RegAccess& /*access*/)
    {
        return 0;
    }
    virtual int RegisterSet(uint8_t /*sub*/, uint16_t /*index*/, const void* /*in*/, const RegAccess& /*access*/)
    {
        return 0;
    }
    // Copies its files to the cold store.
    virtual void SaveToCold() {}
    // What the analysis-update settings record reports of them: state,
    // enable and status bytes, and the name of the configuration in use
    // (out65, NUL-padded).
    virtual uint8_t StateByte() { return 0; }
    virtual uint8_t EnableByte() { return 0; }
    virtual uint8_t StatusByte() { return 0; }
    virtual void ConfigurationName(char* out65)
    {
        for (int i = 0; i < 65; ++i)
            out65[i] = 0;
    }
};

// The statistics block (AxAverage.DAT in approval mode) is TubeStatistics.

// The meter run's alarm log (98-byte records).
class TubeAlarmLog {
public:
    virtual ~TubeAlarmLog() = default;
    virtual uint16_t Capacity() { return 0; }
    virtual void SetCapacityField(uint16_t /*capacity*/) {}
    virtual bool Resize(uint16_t /*capacity*/) { return false; }
    // Writes its queued records (the file thread).
    virtual bool WriteQueued() { return false; }
    // The newest record's sequence and the number of records kept.
    virtual uint16_t NewestSequence() { return 0; }
    virtual uint16_t RecordCount() { return 0; }
    // One record by sequence into out (capacity bytes); the bytes read.
    virtual int ReadRecord(uint16_t /*sequence*/, void* /*out*/, uint32_t /*capacity*/) { return 0; }
    // Writes its test records (register 1.28 := 57005).
    virtual void WriteTestRecords() {}
    // Answers a record-window request of its log (the request's size), 0
    // when it keeps no windows.
    virtual int ServeLogRequest(QtrLocateRequest& /*request*/) { return 0; }
};

// The meter-run alarm definitions (register arrays 150-182).
class TubeAlarms {
public:
    virtual ~TubeAlarms() = default;
    virtual int RegisterType(uint8_t /*array*/) { return RegTypeInvalid; }
    virtual int RegisterSize(uint8_t /*array*/) { return 0; }
    virtual int RegisterGet(uint8_t /*array*/, uint16_t /*index*/, void* /*out*/, const RegAccess& /*access*/)
    {
        return 0;
    }
    virtual int RegisterSet(uint8_t /*array*/, uint16_t /*index*/, const void* /*in*/, const RegAccess& /*access*/)
    {
        return 0;
    }
    // The once-per-cycle scan with the five accumulating calc-error words.
    virtual void Scan(const uint64_t /*words*/[5]) {}
    // Writes its pending files (the file thread).
    virtual void WritePending() {}
    // Back to the defaults of a fresh measurement.
    virtual void Reset() {}
};
