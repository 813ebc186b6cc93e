// The Modbus host (RTU, ASCII) or Modbus/TCP client that the Coriolis
// interfaces run with their request block. A protocol change carries the
// old object's settings over to the new one; without any, the new object
// gets settings that need no file.
#pragma once

#include <cstdint>

#include "commApp/CommApp.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"

class CorProtocolCarry {
public:
    static bool Accepted(uint8_t code);
    // The protocol object for an accepted code (null for others).
    CProtocol* Create(CcommApp* owner, uint8_t code, const MbhBlockSpec& spec);
    // SetProtocol of the apps: the same code only restarts the protocol;
    // another keeps the settings of the one it replaces; codes other than
    // the Modbus host and client remove it. A protocol made without
    // settings asks for a configuration write in 3000 ms.
    bool SetProtocol(CcommApp* app, uint8_t code, OSAL_FILE configFile);

private:
    bool m_have = false;
    bool m_usedFallback = false;
    uint8_t m_cfg[74] = {};
};
