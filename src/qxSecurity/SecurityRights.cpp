/*
 * Decides whether a list of rights entries permits an access level. App access is searched from
 * the most specific kind of entry to the most general and stops at the first match, even if that
 * match refuses. Register access takes either an entry for the register or the app's access, then
 * adds a condition for writes to security settings.
 */
#include "qxSecurity/SecurityRights.h"

#include "qxBaseApp/AppQueries.h"

namespace {

bool Allows(const SecurityRight& r, uint16_t level)
{
    // An entry of level 0 refuses levels 1 and 2, so a closer entry can withhold what the all-apps
    // entry grants.
    return level <= r.level;
}

bool IsGroup(uint16_t id)
{
    return id == kRightGroupMeasurement || id == kRightGroup41 || id == kRightGroupComm;
}

}  // namespace

bool RightGroupHolds(uint16_t group, uint8_t appType)
{
    switch (group) {
    case kRightGroupMeasurement:
        return IsMeasurementAppType(appType);
    case kRightGroup41:
        return appType == 41;
    case kRightGroupComm:
        return IsCommAppType(appType);
    default:
        return false;
    }
}

bool RightsAllowApp(const std::vector<SecurityRight>& rights, uint8_t app, uint8_t appType, uint16_t level)
{
    for (const SecurityRight& r : rights)
        if (r.kind == kRightKindApp && r.App() == app)
            return Allows(r, level);
    for (const SecurityRight& r : rights)
        if (r.kind == kRightKindType && r.Id() == appType)
            return Allows(r, level);
    for (const SecurityRight& r : rights)
        if (r.kind == kRightKindType && IsGroup(r.Id()) && RightGroupHolds(r.Id(), appType))
            return Allows(r, level);
    for (const SecurityRight& r : rights)
        if (r.kind == kRightKindType && r.Id() == kRightAllApps)
            return Allows(r, level);
    return false;
}

bool RightsAllowRegisterEntry(const std::vector<SecurityRight>& rights, const Register& reg, uint16_t level)
{
    for (const SecurityRight& r : rights) {
        if (r.kind != kRightKindRegister)
            continue;
        // A refusing entry does not end the search; a later one for the same register may still
        // allow the level.
        if (r.Reg() == reg && Allows(r, level))
            return true;
    }
    return false;
}

uint16_t RightLevel(const std::vector<SecurityRight>& rights, uint16_t id)
{
    uint16_t level = 0;
    for (const SecurityRight& r : rights)
        if (r.kind == kRightKindType && r.Id() == id)
            level = r.level;
    return level;
}

bool IsSecuritySettingRegister(const Register& reg, uint8_t appType)
{
    if (reg.app == 0)
        return reg.array == kSysThrottleArray || reg.array == kSysCollectorUserArray;
    return reg.array == 0 && reg.index == 37 && IsCommAppType(appType);
}

bool RightsAllowRegister(const std::vector<SecurityRight>& rights, const Register& reg, uint8_t appType,
                         uint16_t level)
{
    // A refusing register entry does not block access that the app's rights give.
    bool ok = RightsAllowRegisterEntry(rights, reg, level) || RightsAllowApp(rights, reg.app, appType, level);
    // Whoever may change a security setting may switch the log-in off.
    if (ok && level >= kSecurityWrite && IsSecuritySettingRegister(reg, appType))
        ok = RightLevel(rights, kRightSecurityAdmin) != 0;
    return ok;
}
