// The set-point limiter and the compressor groups.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "GasLiftApp/GasLiftApp.h"
#include "GasLiftApp/GasLiftGroupTable.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"

// ---- The shared table ---------------------------------------------------------------------

namespace GasLiftGroupTable {
namespace {

std::mutex& TableMutex()
{
    // Allocated once and never freed, so a thread still running while static objects are destroyed
    // at exit can go on locking it.
    static std::mutex* m = new std::mutex;
    return *m;
}

// The 256 rows cover every uint8_t value, so row needs no range check, while slot is an int and
// does. A value of 0 marks a free slot.
uint8_t g_rows[kRows][kSlots] = {};

}  // namespace

void ClearRow(uint8_t row)
{
    std::lock_guard<std::mutex> lock(TableMutex());
    std::memset(g_rows[row], 0, sizeof g_rows[row]);
}

void Set(uint8_t row, int slot, uint8_t app)
{
    if (slot < 0 || slot >= kSlots)
        return;
    std::lock_guard<std::mutex> lock(TableMutex());
    g_rows[row][slot] = app;
}

uint8_t Get(uint8_t row, int slot)
{
    if (slot < 0 || slot >= kSlots)
        return 0;
    std::lock_guard<std::mutex> lock(TableMutex());
    return g_rows[row][slot];
}

uint8_t FindMaster(uint8_t app)
{
    // Since 0 marks a free slot, searching for it would match the first empty entry.
    if (app == 0)
        return 0;
    std::lock_guard<std::mutex> lock(TableMutex());
    for (int r = 0; r < kRows; ++r)
        for (int s = 0; s < kSlots; ++s)
            if (g_rows[r][s] == app)
                return g_rows[r][0];
    return 0;
}

bool ListedByOther(uint8_t app)
{
    if (app == 0)
        return false;
    std::lock_guard<std::mutex> lock(TableMutex());
    for (int r = 0; r < kRows; ++r)
        if (r != app)
            for (int s = 0; s < kSlots; ++s)
                if (g_rows[r][s] == app)
                    return true;
    return false;
}

}  // namespace GasLiftGroupTable

namespace {

// Range and type are checked first, so a number that is not a gas lift app counts as ungrouped
// whatever the table holds. The result is also 0 when the row listing the app has an empty entry
// 0.
uint8_t FindGroupMaster(uint8_t m)
{
    return m < GetAppCount() && GetAppType(m) == kGasLiftAppType ? GasLiftGroupTable::FindMaster(m) : 0;
}

}  // namespace

// ---- Limiter ----------------------------------------------------------------------------

void cGas_Lift_App::SetInjectionSetpoint(float r)
{
    // The group checks below work on the change r - c, so the current set-point must be a number
    // even before the first request.
    if (!GlIsSet(F(35)))
        F(35) = 0;
    if (!GlIsSet(r) || r < 0)
        return;
    char text[65];
    const float c = F(35), H = F(115), L = F(116), flow = F(114);
    const bool shutdown = U(29) == 10;
    // In a group, the limits apply to the flow expected after the change, (r - c) + flow. With c =
    // 100, flow = 450 and H = 500, a request of 180 would give 530, so r becomes 500 - 450 + 100 =
    // 150. F(149) caps the app's own share before that.
    if (U(100) == 1 || U(100) == 2) {
        if (GlIsSet(F(149)) && r > F(149)) {
            std::snprintf(text, sizeof text, "Req=%6.2f HI=%6.2f", r, F(149));
            LogChangeText(77, "Local HI", text);
            r = F(149);
        }
        if (GlIsSet(H) && GlIsSet(flow) && (r - c) + flow > H) {
            r = H - flow + c;
            std::snprintf(text, sizeof text, "New=%6.2f HI=%6.2f", r, H);
            LogChangeText(77, "DIFF HI", text);
        }
        // The low limit is not enforced in state 10, so the set-point can go down to zero there.
        // Otherwise, with c = 100, flow = 450 and L = 400, a request of 20 is raised to 50.
        if (!shutdown && GlIsSet(L) && GlIsSet(flow) && (r - c) + flow < L) {
            r = c - (flow - L);
            std::snprintf(text, sizeof text, "New=%6.2f LO=%6.2f", r, L);
            LogChangeText(77, "DIFF HI", text);
        }
    } else if (GlIsSet(L) && r < L && !shutdown) {
        std::snprintf(text, sizeof text, "Req=%6.2f LO=%6.2f", r, L);
        LogChangeText(77, "DIFF HI", text);
        r = L;
    }
    // This cap on the set-point itself comes after the low limit, so H wins if the two conflict.
    if (GlIsSet(H) && r > H) {
        std::snprintf(text, sizeof text, "Req=%6.2f HI=%6.2f", r, H);
        LogChangeText(77, "Master HI", text);
        r = H;
    }
    // The group formula can go below zero when flow exceeds H by more than c, so this check has to
    // come last.
    if (r < 0) {
        std::snprintf(text, sizeof text, "Req=%6.2f", r);
        LogChangeText(77, "Negative", text);
        r = 0;
    }
    const uint32_t t = U(26);
    // With t above 1, only every t-th call writes the set-point. For t = 3 and pacing at 1, two
    // calls raise pacing to 3 and the third writes and restarts it at 1. Requests in between are
    // dropped, not queued, and U(27) shows the calls still to be skipped.
    if (t <= 1) {
        F(35) = r;
        m_cfgDirty = true;
    } else if (m_w.pacing >= t) {
        F(35) = r;
        m_w.pacing = 1;
        m_cfgDirty = true;
    } else {
        ++m_w.pacing;
    }
    U(27) = t > m_w.pacing ? t - m_w.pacing : 0;
}

// ---- Groups -----------------------------------------------------------------------------

void cGas_Lift_App::ClearGroupMember(int i)
{
    // Wipes slot i in all places that hold it: the eight per-member float blocks, m_member, the
    // slot number and the shared table. i must be 0 to 9, or the offsets run into the next block.
    for (int base : {150, 160, 170, 180, 190, 200, 210, 220})
        F(base + i) = GlNotSet();
    std::memset(m_member[i], 0, sizeof m_member[i]);
    U(120 + i) = 0;
    GasLiftGroupTable::Set(GetAppNo(), i, 0);
    m_cfgDirty = true;
}

void cGas_Lift_App::FirstPass()
{
    U(29) = 11;
    m_warmDirty = true;
    const uint8_t me = GetAppNo();
    // Slot 0 holding the app's own number is what makes it a master. Its stored slots are then
    // published to the shared table, which starts out empty.
    if (U(120) == me) {
        U(100) = 2;
        for (int i = 0; i < GasLiftGroupTable::kSlots; ++i) {
            const auto m = static_cast<uint8_t>(U(120 + i));
            if (m != 0) {
                const uint8_t master = FindGroupMaster(m);
                // Another master has already claimed this app, so the slot is dropped here; the
                // first group to publish a member keeps it.
                if (master != 0 && master != me) {
                    LogChangeU32(160 + i, m, 0);
                    ClearGroupMember(i);
                }
            }
            GasLiftGroupTable::Set(me, i, static_cast<uint8_t>(U(120 + i)));
        }
    }
    AddStateLog();
    m_w.lastLoggedState = U(29);
    m_firstPass = false;
}

// Returns 4 when the value is accepted or already set, and 0 when it is refused. i must be 0 to 9,
// since only the shared table checks it.
int cGas_Lift_App::SetGroupSlot(uint16_t i, uint32_t v)
{
    const uint8_t me = GetAppNo();
    if (v > 254)
        return 0;
    if (v == U(120 + i))
        return 4;
    if (v == 0) {
        GasLiftGroupTable::Set(me, i, 0);
        LogChangeU32(160 + i, U(120 + i), 0);
        U(120 + i) = 0;
        // Slot 0 is the master's own entry, so clearing it dissolves the whole group.
        if (i == 0) {
            U(100) = 0;
            for (int j = 0; j < GasLiftGroupTable::kSlots; ++j)
                ClearGroupMember(j);
        } else {
            ClearGroupMember(i);
        }
        m_cfgDirty = true;
        return 4;
    }
    const auto app = static_cast<uint8_t>(v);
    // An app already listed in a group is refused, which also prevents duplicates within this one.
    // An app that is itself a member (role 1) cannot fill slots.
    if (app >= GetAppCount() || GetAppType(app) != kGasLiftAppType || FindGroupMaster(app) != 0 || U(100) == 1)
        return 0;
    // Members can be added only once slot 0 names this app as master.
    if (i > 0 && U(120) != me)
        return 0;
    GasLiftGroupTable::Set(me, i, app);
    LogChangeU32(160 + i, U(120 + i), v);
    U(120 + i) = v;
    U(100) = 2;
    m_cfgDirty = true;
    return 4;
}

// Derives the role in U(100) from slot 0 and the shared table: 2 for master, 1 for member, 0 for
// neither.
void cGas_Lift_App::UpdateGroupRole()
{
    const uint8_t me = GetAppNo();
    if (U(120) == me) {
        U(100) = 2;
    } else if (GasLiftGroupTable::ListedByOther(me)) {
        U(100) = 1;
        // Tested first so that the config is marked dirty only when there is something to clear,
        // not on each call.
        if (U(90) != 0 || !IsRegisterNull(&R(21)) || !IsRegisterNull(&R(22))) {
            U(90) = 0;
            R(21) = Register{};
            R(22) = Register{};
            m_cfgDirty = true;
        }
    } else {
        U(100) = 0;
    }
    // U(90) counts the master too, so 4 gives 3 here; the test keeps 0 from wrapping around.
    U(99) = U(90) > 0 ? U(90) - 1 : 0;
}

namespace {

// Skips unset values, so total stays unset until a first set value replaces it.
void AddSet(float& total, float v)
{
    if (GlIsSet(v))
        total = GlIsSet(total) ? total + v : v;
}

}  // namespace

void cGas_Lift_App::ReadGroupTotals()
{
    static const int kFigures[4] = {3, 8, 41, 35};
    uint8_t members[GasLiftGroupTable::kSlots] = {};
    uint32_t size = 0;
    const uint8_t me = GetAppNo();
    {
        // Slots are copied under this app's lock, which is released before other apps' registers
        // are read and taken again to store the results. No two app locks are thus nested from
        // here.
        AppLockHold lock(this);
        size = std::min<uint32_t>(U(90), GasLiftGroupTable::kSlots);
        for (uint32_t i = 0; i < size; ++i)
            members[i] = static_cast<uint8_t>(U(120 + i));
    }
    float figures[GasLiftGroupTable::kSlots][4] = {};
    bool read[GasLiftGroupTable::kSlots] = {};
    for (uint32_t i = 0; i < size; ++i) {
        const uint8_t m = members[i];
        if (m == 0 || m == me || m >= GetAppCount())
            continue;
        for (int f = 0; f < 4; ++f)
            figures[i][f] = GetRegFloat(m, 3, static_cast<uint16_t>(kFigures[f]));
        read[i] = true;
    }
    AppLockHold lock(this);
    float totals[4];
    for (int f = 0; f < 4; ++f) {
        // Each figure has its own block of ten, with the master's value at offset 0: figure 8 of
        // slot 2 goes to F(162).
        F(150 + 10 * f) = F(kFigures[f]);
        totals[f] = F(kFigures[f]);
    }
    for (uint32_t i = 0; i < size; ++i) {
        // Slots that were not read keep their previous figures and add nothing to the totals.
        if (!read[i])
            continue;
        for (int f = 0; f < 4; ++f) {
            F(150 + 10 * f + static_cast<int>(i)) = figures[i][f];
            AddSet(totals[f], figures[i][f]);
        }
    }
    F(119) = totals[0];
    F(118) = totals[1];
    F(120) = totals[2];
    F(117) = totals[3];
}

void cGas_Lift_App::DistributeGroupLimits()
{
    F(141) = 0;
    F(142) = 0;
    const uint32_t size = std::min<uint32_t>(U(90), GasLiftGroupTable::kSlots);
    for (uint32_t i = 0; i < size; ++i) {
        if (U(120 + i) == 0)
            continue;
        const int k = static_cast<int>(i);
        AddSet(F(142), F(220 + k));
        AddSet(F(141), F(210 + k));
        // Turns the slot's percentage into a limit: 25 percent with F(115) at 400 gives 100.
        // PushGroupLimits later sends these limits out.
        F(220 + k) = F(210 + k) / 100.0f * F(115);
    }
    m_warmDirty = true;
}

void cGas_Lift_App::PushGroupLimits()
{
    uint8_t members[GasLiftGroupTable::kSlots] = {};
    float limits[GasLiftGroupTable::kSlots] = {};
    float high = 0, low = 0, flow = 0, pressure = 0;
    uint32_t size = 0;
    const uint8_t me = GetAppNo();
    {
        AppLockHold lock(this);
        // The master is slot 0, so it takes its own limit directly and the sending loop starts at
        // slot 1.
        F(149) = F(220);
        size = std::min<uint32_t>(U(90), GasLiftGroupTable::kSlots);
        for (uint32_t i = 0; i < size; ++i) {
            members[i] = static_cast<uint8_t>(U(120 + i));
            limits[i] = F(220 + static_cast<int>(i));
        }
        high = F(115);
        low = F(116);
        flow = F(114);
        pressure = F(113);
    }
    for (uint32_t i = 1; i < size; ++i) {
        const uint8_t m = members[i];
        if (m == 0 || m == me || m >= GetAppCount())
            continue;
        // Written from the copies after this app's lock is released. The members'
        // SetInjectionSetpoint checks requests against registers 114, 115, 116 and 149.
        AppRegisterSetFloat(m, 3, 115, high);
        AppRegisterSetFloat(m, 3, 116, low);
        AppRegisterSetFloat(m, 3, 114, flow);
        AppRegisterSetFloat(m, 3, 149, limits[i]);
        AppRegisterSetFloat(m, 3, 113, pressure);
    }
}
