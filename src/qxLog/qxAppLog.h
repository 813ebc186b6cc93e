// Per-app circular text log.
//
// Apps keep short human-readable logs ("Packet.Log", "Comm.log",
// "Error.log", "Keys.log", "Security.log", ...) as ring files of 100-byte
// text records (RingFile.h) in their directories, so a log never grows and
// the newest lines always survive. An entry longer than one record goes on
// in the following records:
//   first line     "MM/DD/YY hh:mm:ss.mmm " + 76 characters + CR LF
//   continuation   18 blanks + 80 characters + CR LF
// the last piece of an entry padded with NUL bytes.
//
// Write takes no lock: each log is written by one thread at a time (its
// owner's). Lines made on other threads are handed over through the pending
// queue (Enqueue / Dequeue), which has its own mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "osal/osal_file.h"
#include "osal/osal_types.h"
#include "qxCommon/NVX_String.h"

// Text characters of the first line of an entry and of each continuation.
constexpr uint32_t kAppLogFirstText = 76;
constexpr uint32_t kAppLogContinuationText = 80;
// Largest number of slots (100 MB of log).
constexpr uint32_t kAppLogMaxCapacity = 1000000;

// When an entry was made: local seconds since 1970 and milliseconds.
struct AppLogStamp {
    uint32_t seconds = 0;
    uint32_t ms = 0;
};

class CqxAppLog {
public:
    // The log dir\file (mapped into the data tree) with capacity slots
    // (0 taken as 1); the file is made or re-shaped by Resize.
    CqxAppLog(const NVX_String& dir, const NVX_String& file, uint32_t capacity);
    CqxAppLog(const NVX_String& path, uint32_t capacity);
    // No file yet: the owner calls SetPath and Resize later.
    CqxAppLog();
    virtual ~CqxAppLog();
    CqxAppLog(const CqxAppLog&) = delete;
    CqxAppLog& operator=(const CqxAppLog&) = delete;

    // Maps the path into the data tree and keeps it. When the file exists
    // its geometry comes from its size, the record count from its trailer,
    // and 1 is answered; else 0.
    int SetPath(const NVX_String& path);
    // Sets the number of slots. A missing file is created empty (trailer
    // 0); a file of another size is re-shaped keeping the record count and
    // the newest records that fit, each in the slot its number names. The
    // file is replaced as a whole, never left half re-shaped. False when
    // the file could not be made or opened.
    bool Resize(uint32_t capacity);
    // Writes one entry (nothing for an empty text, a missing file or one
    // whose trailer cannot be read).
    void Write(const char* text);
    // Slots an entry of length characters takes.
    static uint32_t EntrySlots(size_t length);
    // Writes one entry stamped with stamp, taking at least minSlots slots
    // (empty continuation lines after the text); the record number of its
    // first slot in *first. False when nothing was written.
    bool WriteEntry(const char* text, uint32_t minSlots, const AppLogStamp& stamp, uint32_t* first = nullptr);
    // Writes an entry again over the slots records first .. first + slots - 1
    // of an earlier WriteEntry, the trailer left as it is. False (nothing
    // written) when the text needs more slots, or when the ring has moved on
    // past the entry's first slot (its slots hold newer records).
    bool RewriteEntry(uint32_t first, uint32_t slots, const char* text, const AppLogStamp& stamp);

    uint32_t GetSlotOffset(uint32_t record) const;
    // Seeks unless offset is -1 and writes without waiting for a running
    // backup pass; the bytes written (0 when the seek failed).
    static uint32_t WriteAt(OSAL_FILE handle, const void* buffer, uint32_t length, int64_t offset);

    // The pending-line queue.
    void Enqueue(const char* text);
    // Copies the oldest pending line (at most length - 1 characters, always
    // terminated) and removes it: 1; 0 when none is pending, the
    // destination is unusable or the mutex cannot be taken.
    int Dequeue(char* destination, uint32_t length);

    uint32_t GetCapacity() const { return m_capacity; }
    uint32_t GetFileSize() const { return m_fileSize; }
    uint32_t GetTrailerOffset() const { return m_trailerOffset; }
    // Record number of the next line, as last read or written here.
    uint32_t GetNextRecord() const { return m_nextRecord; }
    // The full device path ("\qxData\..."); empty when none or refused.
    const NVX_String& GetPath() const { return m_path; }

private:
    void CreateMutex();
    // Writes one 100-byte line at slot *record, then the trailer *record + 1.
    bool WriteLine(OSAL_FILE file, uint32_t* record, const void* line);
    // Opens the file and reads its trailer: the handle (-1 on failure).
    OSAL_FILE OpenRing(uint32_t* next);

    uint32_t m_trailerOffset = 0;
    uint32_t m_fileSize = 0;
    uint32_t m_capacity = 0;
    uint32_t m_nextRecord = 0;
    NVX_String m_path;
    OSAL_MUTEX m_mutex = nullptr;
    std::deque<std::string> m_queue;
};
