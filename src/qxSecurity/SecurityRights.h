// What a user's rights entries allow. Nothing is allowed unless an entry
// grants it: a user without entries has no access (the all-apps right
// kRightAllApps grants what no closer entry decides).
#pragma once

#include <cstdint>
#include <vector>

#include "qxCommon/RegisterTypes.h"
#include "qxSecurity/SecurityFile.h"

// True when the group id (300, 301, 302) holds the app type.
bool RightGroupHolds(uint16_t group, uint8_t appType);

// Access to an app at a level (1 read, 2 write), in this order, the first
// entry found deciding (allowed when the level is at most the entry's):
//  1. a kind-2 entry for the app number;
//  2. a kind-0 entry for the app's type;
//  3. a kind-0 entry for a group holding the type;
//  4. the kind-0 all-apps entry.
// Without any of them: refused.
bool RightsAllowApp(const std::vector<SecurityRight>& rights, uint8_t app, uint8_t appType, uint16_t level);

// True when a kind-1 entry for exactly this register allows the level.
bool RightsAllowRegisterEntry(const std::vector<SecurityRight>& rights, const Register& reg, uint16_t level);

// Level of the last kind-0 entry with the id; 0 when there is none.
uint16_t RightLevel(const std::vector<SecurityRight>& rights, uint16_t id);

// The System app's security settings: log-in throttling (0.48.0 - 0.48.3)
// and the data collector's user (0.49.0).
constexpr uint8_t kSysThrottleArray = 48;
constexpr uint8_t kSysCollectorUserArray = 49;

// Registers that set security itself: a communication app's security mode
// (0.37) and the System app's security settings. Writing them needs the
// right 555 besides the write right.
bool IsSecuritySettingRegister(const Register& reg, uint8_t appType);

// A register operation: a kind-1 entry for exactly the register, else the
// app's access; a write of a security setting also needs the right 555.
bool RightsAllowRegister(const std::vector<SecurityRight>& rights, const Register& reg, uint8_t appType,
                         uint16_t level);
