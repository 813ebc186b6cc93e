#include "qxBaseApp/SecurityPaths.h"

#include "qxFile/FilePath.h"

#include <algorithm>

const wchar_t* const kSecurityFilePath = L"\\Shared\\qxsrf.cfg";

bool PathHoldsSecurityFile(const NVX_String& fullPath)
{
    NVX_String data(kSecurityFilePath), cold(kSecurityFilePath);
    MapDataPath(data);
    MapColdPath(cold);
    for (const NVX_String* f : {&data, &cold})
        if (!f->IsEmpty() && (PathIsWithin(fullPath, *f) || PathIsWithin(*f, fullPath)))
            return true;
    return false;
}

bool PathHoldsUnitCodes(const NVX_String& fullPath)
{
    const int slash = std::max(fullPath.ReverseFind(L'\\'), fullPath.ReverseFind(L'/'));
    return fullPath.Mid(slash + 1).CompareNoCase(L"RDTU.cfg") == 0;
}
