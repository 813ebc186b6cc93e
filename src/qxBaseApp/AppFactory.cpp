/*
 * Turns a type number into an app object for a slot and enforces how many apps of a type may
 * exist. cSuBaseApp::CreateApp takes the selectable-units types itself, answers an occupied slot
 * with its app and hands the rest to CqxBaseApp::CreateApp, where the counting rules sit. Requests
 * that pass go to Build, which calls the creator held in g_classes or falls back to
 * CPlaceholderApp. A null result can therefore mean a refused request as well as an empty slot.
 */
#include "qxBaseApp/AppFactory.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"

namespace {

// Indexed directly by the 8-bit type, so the 256 entries cover every possible value without a
// range check. Null, the start state, selects the placeholder.
std::atomic<AppClassFactory> g_classes[256];

template <uint8_t... Types>
bool OneOf(uint8_t type)
{
    return ((type == Types) || ...);
}

// Types of the base factory.
bool IsBaseFactoryType(uint8_t type)
{
    return OneOf<0, 1, 2, 3, 4, 5, 7, 8, 10, 11, 13, 14, 15, 16, 18, 19, 23, 32, 37, 49, 53, 55, 56, 57, 58, 59, 61,
                 62, 63, 65, 67, 68, 69, 70, 72, 75, 77, 105, 106, 107, 109, 110, 111, 112, 113, 114>(type);
}

// Types the selectable-units factory builds before the base factory.
bool IsSuFactoryType(uint8_t type)
{
    return OneOf<9, 12, 20, 21, 26>(type);
}

bool IsSingleType(uint8_t type)
{
    return OneOf<0, 1, 2, 7, 49>(type);
}

bool IsIecType(uint8_t type)
{
    return OneOf<13, 110, 111, 112, 113>(type);
}

// The most apps of a type, 0 for no limit.
uint32_t LimitOf(uint8_t type)
{
    switch (type) {
    case 75: case 114: return 4;
    case 77: return 10;
    default: return 0;
    }
}

// Configuration versions the factory gives (the selectable-units valve).
uint16_t FactoryVersion(uint8_t type)
{
    return type == 9 ? 7 : 0;
}

CqxBaseApp* Build(uint8_t type, uint8_t slot, char* rowText65, char* options65)
{
    // The pointer is loaded once, so the test and the call use the same value even if
    // RegisterAppClass stores another one meanwhile.
    if (AppClassFactory create = g_classes[type].load())
        return create(type, slot, rowText65, options65);
    // FactoryVersion reaches only the placeholder; a registered class is handed no version and has
    // to set its own.
    return new CPlaceholderApp(type, slot, rowText65, options65, FactoryVersion(type));
}

struct StemRow {
    uint8_t type;
    const char* stem;
};
// The stems the app classes make their directories from.
constexpr StemRow kStems[] = {
    {3, "Comm"},         {5, "AGA7"},        {8, "Alarms"},      {19, "Host"},       {58, "CDI"},
    {109, "COR"},        {10, "Hold"},       {11, "Therms"},     {12, "ZPN"},
    {13, "IEC"},         {14, "ThermsSlave"}, {23, "VCone"},     {53, "SuVCone"},    {56, "Plunger"},
    {57, "WLIO"},        {61, "AZRClient"},  {62, "PadCtl"},     {63, "PID"},        {65, "SUPlunger"},
    {68, "GasLift"},     {77, "Blog"},       {106, "SUNOZZLE"},  {110, "IEC"},       {111, "IEC"},
    {112, "IEC"},        {113, "IEC"},
};

}  // namespace

void RegisterAppClass(uint8_t type, AppClassFactory create)
{
    g_classes[type].store(create);
}

AppClassFactory GetAppClass(uint8_t type)
{
    return g_classes[type].load();
}

bool IsFactoryAppType(uint8_t type)
{
    return IsBaseFactoryType(type) || IsSuFactoryType(type);
}

void GetAppDirStem(uint8_t type, char* out65)
{
    if (out65 == nullptr)
        return;
    for (const StemRow& r : kStems) {
        if (r.type == type) {
            std::snprintf(out65, 65, "%s", r.stem);
            return;
        }
    }
    // Types outside kStems keep just the letters and digits of their name, so "Type?99?" becomes
    // "Type99". Copying stops at 64 characters to leave room for the NUL.
    char name[65];
    GetAppTypeName(type, name);
    size_t n = 0;
    for (size_t i = 0; name[i] != 0 && n < 64; ++i)
        if (std::isalnum(static_cast<unsigned char>(name[i])))
            out65[n++] = name[i];
    out65[n] = 0;
}

// ---- Placeholder ---------------------------------------------------------------------

CPlaceholderApp::CPlaceholderApp(uint8_t type, uint8_t slot, char* rowText65, char* options65, uint16_t version)
    : CqxApp(slot, rowText65, options65)
{
    m_type = type;
    m_version = version;
    // The instance number goes into the directory name, so it has to be assigned before MakeAppDir
    // uses it.
    AssignInstance();
    // The System app lives in the data tree's root (its row says "\"); any
    // other app without a directory of its own gets the next free one.
    if (m_appDir == nullptr && type != 0) {
        char stem[65];
        GetAppDirStem(type, stem);
        MakeAppDir(stem, m_instance, rowText65);
    }
}

void CPlaceholderApp::WriteConfig() {}

// ---- The factory ------------------------------------------------------------------------

CqxBaseApp* cSuBaseApp::CreateApp(uint8_t type, uint8_t slot, char* rowText65, char* options65)
{
    // With a type 26 app present, another request for 26 drops through: an occupied slot answers
    // its app, and an empty one ends as null because the base factory does not list 26.
    if (IsSuFactoryType(type) && (type != 26 || CountAppsOfType(26) == 0))
        return Build(type, slot, rowText65, options65);
    if (CqxBaseApp* app = GetApp(slot))
        return app;
    return CqxBaseApp::CreateApp(type, slot, rowText65, options65);
}

CqxBaseApp* CqxBaseApp::CreateApp(uint8_t type, uint8_t slot, char* rowText65, char* options65)
{
    if (type == kEmptyAppType) {
        if (rowText65 != nullptr)
            std::memset(rowText65, 0, 65);
        return GetApp(slot);
    }
    // Type 88 is not built here: the slot's present app is answered, or null once an app of that
    // type exists.
    if (type == 88)
        return CountAppsOfType(88) > 0 ? nullptr : GetApp(slot);
    if (!IsBaseFactoryType(type))
        return GetApp(slot);
    if (IsSingleType(type) && CountAppsOfType(type) > 0)
        return nullptr;
    if (IsIecType(type)) {
        if (!IecAppsAllowed())
            return nullptr;
        uint32_t iec = 0;
        for (uint8_t t : {13, 110, 111, 112, 113})
            iec += CountAppsOfType(t);
        if (iec > 0)
            return nullptr;
    }
    // With limit 4, three existing apps give 3 > 3, so the fourth is built; four give 4 > 3 and
    // the request is refused.
    if (const uint32_t limit = LimitOf(type); limit != 0 && CountAppsOfType(type) > limit - 1)
        return nullptr;
    CqxBaseApp* app = Build(type, slot, rowText65, options65);
    if (app != nullptr && type == 67) {
        // The pass-through is a communication app with protocol 17.
        const uint8_t protocol = 17;
        app->RegisterSet(0, 6, &protocol, RegAccess(sizeof protocol));
    }
    return app;
}
