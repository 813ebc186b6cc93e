// The ring file of configuration-change events ("\Event.log"): size slots
// of one 425-byte EventLogRecord each, no header; the record of sequence s
// lives in slot s mod size at offset 425 x slot. Sequences run from 0 to
// N - 1, N = size x floor(65535 / size), so that a sequence always names
// the same slot, then wrap to 0.
//
// Every record goes to the file in one write of its whole 425 bytes, and
// readers take a record only when its check byte holds and its sequence is
// the one its slot stands for: a write cut short by a crash, a slot never
// written or a record of another ring shape is never served as an event.
//
// The geometry (size, write index, count) is the caller's: the System app
// keeps it in its settings and hands a copy in.
#pragma once

#include <cstdint>
#include <vector>

#include "qxBaseApp/EventLogRecord.h"

struct EventLogState {
    uint16_t size = 0;        // slots
    uint16_t writeIndex = 0;  // sequence of the newest record
    uint16_t count = 0;       // records written, at most size
};

// N of a size (0 for size 0).
uint32_t EventLogWrap(uint16_t size);
// The sequence after s (0 once N is reached).
uint16_t EventLogNextSequence(uint16_t s, uint16_t size);
// Check byte set and the record's sequence is seq.
bool EventLogRecordValid(const EventLogRecord& record, uint32_t seq);

// Creates the file with size x 425 zero bytes when it is missing; true
// when it exists afterwards.
bool EventLogEnsureFile(const char* path, uint16_t size);

// Moves the write index past records that are already in the file with
// the next sequences (written before a crash kept their index from being
// saved). Only for sizes where a slot's next sequence cannot be an old
// record's (N at least twice the size).
void EventLogCatchUp(const char* path, EventLogState& state);

// The record as the next sequence: sequence and check byte set, whole
// record written at its slot. The sequence (and so the index) advances also
// when the write fails; the count only when it succeeded. False when the
// record was lost (or the size is 0).
bool EventLogAppend(const char* path, EventLogState& state, EventLogRecord& record);

// The 425 bytes of the slot of seq (zero when never written); false when
// the size is 0, seq is not below N or the file cannot be read.
bool EventLogReadSlot(const char* path, const EventLogState& state, uint32_t seq, EventLogRecord* out);

// Every stored record, newest first: from the write index back over size
// sequences (wrapping from 0 to N - 1), the valid records whose time is
// not 0.
std::vector<EventLogRecord> EventLogCollect(const char* path, const EventLogState& state);

// A new size: the newest records (at most the new size) keep their age
// behind the write index, the write index is taken into the new ring's
// numbering (sequences below its N; a record from before the old wrap gets
// the number its age has in the new ring), and the file is replaced by one
// of newSize x 425 bytes in one replacing write (a crash leaves the old
// file or the new one). state gets the new size, write index and count;
// false (state unchanged) when the file could not be written.
bool EventLogResize(const char* path, EventLogState& state, uint16_t newSize);
