// What goes into "Security.log", and how repeats become one record.
//
// Most events are plain lines. Some repeat: failed log-ins of one name from
// one peer, log-ins and log-outs of one user from one peer, refused writes
// of the data collector. Each of those keeps one record in the ring, written
// again in place as it repeats, with the count and the time of the last one
// behind its text:
//
//   alice(9000/127.0.0.1): Invalid User Name or Password (x300, 295 refused, last 07/01/26 10:05:00)
//
// The stamp of the record is the first event's time. A record with a count
// of 1 reads as the plain line. A record is given, when first written, the
// slots its text needs with the longest such tail, so it can always be
// written again over itself; once the ring has moved past it, the next
// repeat starts a new record. Log-ins and log-outs only join a record whose
// last event is at most a minute old; failures join theirs until the user
// logs in from that peer.
//
// Failures cannot push the other records out of the ring: at most
// kMaxFailureRecords failure records are in the ring at a time; failures of
// further names or peers join one record "*(*): Invalid User Name or
// Password".
//
// Not thread-safe: the security module writes under its mutex.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "qxLog/qxAppLog.h"

struct SecurityLogEvent {
    // The line ("<user>(<peer>): <words>", or a whole text of its own).
    std::string text;
    // Events with the same key join one record; empty: a plain line.
    std::string key;
    // A key whose record this event closes (the next event of that key
    // starts a new record).
    std::string closes;
    // Joins a record only when its last event is at most this old (0: any).
    uint32_t windowSeconds = 0;
    // A failed log-in (or an attempt refused without being judged): such
    // records are held to kMaxFailureRecords.
    bool failure = false;
    uint32_t count = 1;
    uint32_t refused = 0;  // of count: attempts refused without being judged
    AppLogStamp first;
    uint32_t lastSeconds = 0;
};

// "Invalid User Name or Password" of a name from a peer.
std::string FailureKey(const std::string& name, const std::string& peer);
// "Logged In" / "Logged Out" of a user from a peer.
std::string LoggedInKey(const std::string& user, const std::string& peer);
std::string LoggedOutKey(const std::string& user, const std::string& peer);

// True when b may be merged into a (an event queued before it).
bool SecurityEventsJoin(const SecurityLogEvent& a, const SecurityLogEvent& b);
// Adds b to a.
void JoinSecurityEvent(SecurityLogEvent& a, const SecurityLogEvent& b);

class SecurityLogBook {
public:
    static constexpr uint32_t kMaxFailureRecords = 16;
    static constexpr const char* kOtherFailuresText = "*(*): Invalid User Name or Password";

    // Writes the event through log (a ring of "Security.log").
    void Write(CqxAppLog& log, const SecurityLogEvent& event);
    void Clear();
    // Records that can still be written again (tests).
    size_t OpenRecords() const { return m_records.size(); }

    // The text of a record with its count: "<text> (x<n>[, <r> refused], last MM/DD/YY hh:mm:ss)".
    static std::string RecordText(const std::string& text, uint32_t count, uint32_t refused, uint32_t lastSeconds);

private:
    struct Record {
        uint32_t first = 0;
        uint32_t slots = 0;
        std::string text;
        bool failure = false;
        uint32_t count = 0;
        uint32_t refused = 0;
        AppLogStamp stamp;
        uint32_t lastSeconds = 0;
    };

    // Drops the records the ring has moved past.
    void Prune(const CqxAppLog& log);
    void WriteEvent(CqxAppLog& log, const SecurityLogEvent& e);
    bool Rewrite(CqxAppLog& log, Record& r, const SecurityLogEvent& e);
    void Start(CqxAppLog& log, const std::string& key, const std::string& text, const SecurityLogEvent& e);

    std::map<std::string, Record> m_records;
    uint32_t m_next = 0;
    bool m_haveNext = false;
};
