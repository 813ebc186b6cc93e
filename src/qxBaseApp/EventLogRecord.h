// The 425-byte event record of the System app's event log ("\Event.log",
// one record per configuration change an app reports). Little-endian,
// packed; one definition for the log file and for register 27 of the
// System app.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct EventLogRecord {
    uint8_t reserved0[65];
    char text[64];           // event text, NUL-padded
    uint8_t reserved129[76];
    char appName[64];        // name of the app
    uint8_t reserved269;
    uint16_t appNo;
    uint8_t reserved272[4];
    uint16_t appType;
    uint16_t typePosition;   // among the apps of its type, 0xFFFF when not found
    uint16_t valueSize;      // bytes of the values
    uint16_t valueType;      // register type code of the values
    uint32_t time;           // local seconds since 1970
    uint16_t reserved288;
    uint16_t sequence;       // set when written to the file
    uint16_t field;          // field number given by the caller
    char oldValue[65];       // raw register bytes
    char newValue[65];
    uint8_t check;           // CalcCheckByte of bytes 0..423
};
#pragma pack(pop)
static_assert(sizeof(EventLogRecord) == 425);
static_assert(offsetof(EventLogRecord, text) == 65);
static_assert(offsetof(EventLogRecord, appName) == 205);
static_assert(offsetof(EventLogRecord, appNo) == 270);
static_assert(offsetof(EventLogRecord, valueSize) == 280);
static_assert(offsetof(EventLogRecord, valueType) == 282);
static_assert(offsetof(EventLogRecord, time) == 284);
static_assert(offsetof(EventLogRecord, field) == 292);
static_assert(offsetof(EventLogRecord, oldValue) == 294);
static_assert(offsetof(EventLogRecord, newValue) == 359);
static_assert(offsetof(EventLogRecord, check) == 424);
