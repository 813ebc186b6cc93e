// The I/O Interface app (type 1, at most one): the board's own I/O of
// cPkdIosBaseApp and the local I/O module bus of CkmioApp in "\IOS".
// Fail-safe supervision starts suspended (255) until a host sets a mode.
#pragma once

#include "iosApp/pkdioApp/pkdIosBaseApp.h"

class CiosApp : public cPkdIosBaseApp {
public:
    CiosApp(uint8_t slot, char* rowText65, char* options65);
};

CqxBaseApp* CreateIosApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
