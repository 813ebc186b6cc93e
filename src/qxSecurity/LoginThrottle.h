// Log-in throttling: a user name or a peer that fails too often is refused
// for a while, whatever it sends, so that passwords cannot be guessed at
// wire speed.
//
// Each user name (without regard to case) and each peer (a host's address,
// or a serial port) keeps its own count. After `failures` failed log-ins
// within `windowMs` of the first of them, it is refused for `firstMs`; every further failed or
// refused attempt while it is in that state doubles the refusal, to at most
// `longestMs`, counted from that attempt. A refused attempt is not judged
// (its password is never compared) and costs no more than a failed one; the
// host gets the answer of a failed log-in either way. A good log-in clears
// its user name and its peer. A user name or peer that stays quiet for
// `longestMs` after its refusal ended starts again from nothing.
//
// The table is bounded: when it is full, entries that ended are dropped
// first, then the least recently seen that are not refused, then the
// refused whose refusal ends first.
//
// Not thread-safe: the security module calls it under its mutex. Times are
// milliseconds of a monotonic clock given by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct LoginThrottleSettings {
    uint32_t failures = 5;        // failed log-ins that start the refusals
    uint32_t windowMs = 60000;    // within this time
    uint32_t firstMs = 1000;      // the first refusal
    uint32_t longestMs = 300000;  // the longest refusal
};

class LoginThrottle {
public:
    static constexpr size_t kMaxEntries = 1024;

    // Values outside their range are held to it (failures 1..1000, window
    // 1 s..1 day, first refusal 1 ms..1 day, longest refusal at least the
    // first and at most 1 day).
    void SetSettings(const LoginThrottleSettings& settings);
    const LoginThrottleSettings& Settings() const { return m_settings; }

    // Called before a log-in is judged: true when the user name or the peer
    // is refused now; the attempt then counts as refused (and lengthens the
    // refusal of each key that refused it).
    bool Refuse(const std::string& user, const std::string& peer, uint64_t nowMs);
    // A log-in that was judged and failed.
    void Failed(const std::string& user, const std::string& peer, uint64_t nowMs);
    // A good log-in.
    void Succeeded(const std::string& user, const std::string& peer);
    void Clear();

    // Until when (ms) the user name / peer is refused; 0 when it is not.
    uint64_t UserRefusedUntil(const std::string& user, uint64_t nowMs) const;
    uint64_t PeerRefusedUntil(const std::string& peer, uint64_t nowMs) const;
    size_t EntryCount() const { return m_entries.size(); }

private:
    struct Entry {
        uint32_t failures = 0;     // failures since windowStart
        uint64_t windowStart = 0;  // time of the first failure counted
        uint32_t strikes = 0;      // refusals begun (0: not refusing)
        uint64_t refusedUntil = 0;
        uint64_t lastSeen = 0;
    };

    static std::string UserKey(const std::string& user);
    static std::string PeerKey(const std::string& peer);
    uint64_t RefusalMs(uint32_t strikes) const;
    bool Refusing(const Entry& e, uint64_t nowMs) const;
    bool Ended(const Entry& e, uint64_t nowMs) const;
    void Strike(Entry& e, uint64_t nowMs);
    void Fail(const std::string& key, uint64_t nowMs);
    Entry* Find(const std::string& key, uint64_t nowMs);
    Entry& Take(const std::string& key, uint64_t nowMs);
    uint64_t RefusedUntil(const std::string& key, uint64_t nowMs) const;
    void MakeRoom(uint64_t nowMs);

    LoginThrottleSettings m_settings;
    std::map<std::string, Entry> m_entries;
};
