// Base of the I/O apps that poll their devices through a Modbus host
// (codes 8, 9) or Modbus/TCP client (11) of their own: the app owns no
// loop; its protocol reads register 254.0 (a Pointer) for each next request
// and writes each result into the request's result register.
#pragma once

#include <cstdint>

#include "commApp/CommApp.h"
#include "qxCommon/RegisterTypes.h"

class CmbhPollApp : public CcommApp {
public:
    CmbhPollApp(uint8_t slot, char* rowText65, char* options65);

    // Any other code falls back to the RTU host.
    bool SetProtocol(uint8_t code, OSAL_FILE configFile) override;
    // The host or client with the request block that reads 254.0.
    CProtocol* CreateProtocol(uint8_t code, OSAL_FILE configFile) override;

protected:
    // A host made for this app and not stopped; one still waiting for its
    // port counts.
    bool HostRunning();
    Register Own(uint8_t array, uint32_t index) const;
};
