/*
 * Slows repeated login failures by counting them per user and per peer in one map, m_entries,
 * whose keys carry a prefix for the kind. Failed feeds both keys to Fail; enough failures within
 * the window become a strike, which starts a refusal whose length doubles with each further
 * strike. Refuse is the check before a login and itself adds a strike while a refusal runs,
 * whereas the const queries only read. Callers pass nowMs, which must come from one clock that
 * does not run backwards.
 */
#include "qxSecurity/LoginThrottle.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr uint32_t kMaxFailures = 1000;
constexpr uint32_t kDayMs = 86400u * 1000u;

}  // namespace

void LoginThrottle::SetSettings(const LoginThrottleSettings& settings)
{
    LoginThrottleSettings s = settings;
    s.failures = std::clamp<uint32_t>(s.failures, 1, kMaxFailures);
    s.windowMs = std::clamp<uint32_t>(s.windowMs, 1000, kDayMs);
    s.firstMs = std::clamp<uint32_t>(s.firstMs, 1, kDayMs);
    // Clamped last because its lower bound is the already clamped firstMs; this keeps the bounds
    // ordered, as std::clamp requires.
    s.longestMs = std::clamp<uint32_t>(s.longestMs, s.firstMs, kDayMs);
    m_settings = s;
}

std::string LoginThrottle::UserKey(const std::string& user)
{
    std::string k = "u:" + user;
    // Starts after the prefix; the unsigned char cast keeps bytes above 127 valid for tolower.
    for (size_t i = 2; i < k.size(); ++i)
        k[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(k[i])));
    return k;
}

std::string LoginThrottle::PeerKey(const std::string& peer)
{
    return "p:" + peer;
}

uint64_t LoginThrottle::RefusalMs(uint32_t strikes) const
{
    uint64_t ms = m_settings.firstMs;
    // With firstMs 1000 and longestMs 5000, strikes 1 to 4 give 1000, 2000, 4000 and 5000;
    // stopping at the limit also keeps the doubling from overflowing.
    for (uint32_t s = 1; s < strikes && ms < m_settings.longestMs; ++s)
        ms *= 2;
    return std::min<uint64_t>(ms, m_settings.longestMs);
}

bool LoginThrottle::Refusing(const Entry& e, uint64_t nowMs) const
{
    return e.strikes > 0 && nowMs < e.refusedUntil;
}

bool LoginThrottle::Ended(const Entry& e, uint64_t nowMs) const
{
    // A struck entry outlives its refusal by longestMs, so a failure in that time still lengthens
    // the next refusal.
    if (e.strikes > 0)
        return nowMs >= e.refusedUntil + m_settings.longestMs;
    return nowMs >= e.windowStart + m_settings.windowMs;
}

void LoginThrottle::Strike(Entry& e, uint64_t nowMs)
{
    // Saturates, since a wrap to 0 would read as never struck.
    if (e.strikes < 0xFFFFFFFFu)
        ++e.strikes;
    e.refusedUntil = nowMs + RefusalMs(e.strikes);
    e.failures = 0;
}

LoginThrottle::Entry* LoginThrottle::Find(const std::string& key, uint64_t nowMs)
{
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return nullptr;
    if (Ended(it->second, nowMs)) {
        m_entries.erase(it);
        return nullptr;
    }
    return &it->second;
}

uint64_t LoginThrottle::RefusedUntil(const std::string& key, uint64_t nowMs) const
{
    auto it = m_entries.find(key);
    return it != m_entries.end() && Refusing(it->second, nowMs) ? it->second.refusedUntil : 0;
}

uint64_t LoginThrottle::UserRefusedUntil(const std::string& user, uint64_t nowMs) const
{
    return RefusedUntil(UserKey(user), nowMs);
}

uint64_t LoginThrottle::PeerRefusedUntil(const std::string& peer, uint64_t nowMs) const
{
    return RefusedUntil(PeerKey(peer), nowMs);
}

void LoginThrottle::MakeRoom(uint64_t nowMs)
{
    if (m_entries.size() < kMaxEntries)
        return;
    // Ended entries go first; a live one is sacrificed only if the map is still full.
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = Ended(it->second, nowMs) ? m_entries.erase(it) : std::next(it);
    if (m_entries.size() < kMaxEntries)
        return;
    auto victim = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (victim == m_entries.end()) {
            victim = it;
            continue;
        }
        const bool a = Refusing(it->second, nowMs), b = Refusing(victim->second, nowMs);
        // Not refusing before refusing; among those not refusing the least
        // recently seen, among the refusing the one that ends first.
        if ((!a && b) || (!a && !b && it->second.lastSeen < victim->second.lastSeen) ||
            (a && b && it->second.refusedUntil < victim->second.refusedUntil))
            victim = it;
    }
    if (victim != m_entries.end())
        m_entries.erase(victim);
}

LoginThrottle::Entry& LoginThrottle::Take(const std::string& key, uint64_t nowMs)
{
    if (Entry* e = Find(key, nowMs))
        return *e;
    // Runs before the insert, so the new entry cannot be the one evicted.
    MakeRoom(nowMs);
    Entry& e = m_entries[key];
    e = Entry{};
    return e;
}

bool LoginThrottle::Refuse(const std::string& user, const std::string& peer, uint64_t nowMs)
{
    bool refused = false;
    // Visits both keys without stopping at the first hit, so each running refusal is extended; a
    // key not being refused gains no entry or strike.
    for (const std::string& key : {UserKey(user), PeerKey(peer)}) {
        Entry* e = Find(key, nowMs);
        if (e == nullptr || !Refusing(*e, nowMs))
            continue;
        Strike(*e, nowMs);
        e->lastSeen = nowMs;
        refused = true;
    }
    return refused;
}

void LoginThrottle::Fail(const std::string& key, uint64_t nowMs)
{
    Entry& e = Take(key, nowMs);
    e.lastSeen = nowMs;
    if (e.strikes > 0) {
        // Past its refusals' start: every failure doubles the next one.
        Strike(e, nowMs);
        return;
    }
    if (e.failures == 0 || nowMs >= e.windowStart + m_settings.windowMs) {
        e.failures = 0;
        e.windowStart = nowMs;
    }
    // With failures set to 3, the third failure inside the window brings the first strike.
    if (++e.failures >= m_settings.failures)
        Strike(e, nowMs);
}

void LoginThrottle::Failed(const std::string& user, const std::string& peer, uint64_t nowMs)
{
    Fail(UserKey(user), nowMs);
    Fail(PeerKey(peer), nowMs);
}

void LoginThrottle::Succeeded(const std::string& user, const std::string& peer)
{
    m_entries.erase(UserKey(user));
    m_entries.erase(PeerKey(peer));
}

void LoginThrottle::Clear()
{
    m_entries.clear();
}
