// The factory of the app types.
//
// The framework knows every type of the catalog but not the classes of the
// higher libraries. Each library registers the classes of its types with
// RegisterAppClass from an explicit registration function of its own
// (RegisterSysAppLibrary, ...), which main and the tests call before the
// start-up; there is no registration by static initialisers. A type whose
// class has not been registered is built as a CPlaceholderApp: it has the
// catalog identity of its type and its own directory, serves no registers
// and leaves its files as they are, so a table with any type starts.
//
// The factory's rules stay here whatever class builds a type: single
// types (0, 1, 2, 7, 49), at most 4 Station (75) and DTU Interface (114)
// apps, at most 10 Batch Log apps (77), one IEC app of the types 13 and
// 110-113 in total and only on an operating system of 2.0.0 or newer; one
// Units Conversion app (26). A type the factory does not build (and 255)
// answers the app in the slot, null for an empty slot.
#pragma once

#include <cstdint>

#include "qxBaseApp/qxApp.h"

// Builds the app of a type for a slot: a fully built object with its type,
// version and instance set (a failure is told by its start code, not by
// null). rowText65 and options65 are the slot's texts, 65-byte areas the
// constructor may rewrite ("Dir = \X-1").
using AppClassFactory = CqxBaseApp* (*)(uint8_t type, uint8_t slot, char* rowText65, char* options65);

// Registers (or replaces) the class of a type; null puts the placeholder
// back. Call before apps of the type are built.
void RegisterAppClass(uint8_t type, AppClassFactory create);
// The registered class of a type, null for the placeholder.
AppClassFactory GetAppClass(uint8_t type);
// True for the types the factory builds (the catalog's, 67 and the
// selectable-units ones).
bool IsFactoryAppType(uint8_t type);

// The stand-in of a type whose class is not in this program.
class CPlaceholderApp : public CqxApp {
public:
    CPlaceholderApp(uint8_t type, uint8_t slot, char* rowText65, char* options65, uint16_t version = 0);
    // Nothing to write: the app's files stay as they are.
    void WriteConfig() override;
};

// Directory stem of a type for its first directory "\<stem>-1" when the row
// names none (the stems the app classes use; else the catalog name without
// blanks and punctuation).
void GetAppDirStem(uint8_t type, char* out65);
