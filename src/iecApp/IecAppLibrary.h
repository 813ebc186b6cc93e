// Registers the IEC app class (types 13, 110-113) with the app factory.
#pragma once

void RegisterIecAppLibrary();
