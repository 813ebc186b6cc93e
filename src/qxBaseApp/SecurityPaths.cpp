/*
 * Decides from a path whether a file operation concerns protected files. Two of the tests map a
 * fixed path into the data tree and the cold store and compare by containment. The third looks at
 * the last name in the path, so a copy in another directory matches as well.
 */
#include "qxBaseApp/SecurityPaths.h"

#include "qxFile/FilePath.h"

#include <algorithm>
#include <cctype>
#include <string>

const wchar_t* const kSecurityFilePath = L"\\Shared\\qxsrf.cfg";
const wchar_t* const kSharedDirPath = L"\\Shared";

namespace {

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The name a replacing write is for (".x.qxtmp", ".x.3.qxtmp" -> "x"); the
// name itself otherwise.
std::string TargetName(const std::string& name)
{
    static const std::string kSuffix = ".qxtmp";
    // At least one character must remain between the leading dot and the suffix, so ".qxtmp" and
    // "..qxtmp" come back unchanged.
    if (name.size() <= kSuffix.size() + 1 || name[0] != '.' || name.compare(name.size() - kSuffix.size(),
                                                                           kSuffix.size(), kSuffix) != 0)
        return name;
    std::string t = name.substr(1, name.size() - 1 - kSuffix.size());
    const size_t dot = t.rfind('.');
    // A non-empty tail of digits is a counter: ".qxsrf.cfg.3.qxtmp" is first cut to "qxsrf.cfg.3"
    // and then to "qxsrf.cfg", whose own ending stays because it is not numeric.
    if (dot != std::string::npos && dot + 1 < t.size() &&
        std::all_of(t.begin() + static_cast<long>(dot) + 1, t.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
        t.resize(dot);
    return t;
}

}  // namespace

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

bool PathHoldsSecrets(const NVX_String& fullPath)
{
    NVX_String full;
    if (!NormalizePath(fullPath, &full))
        return false;
    const int slash = std::max(full.ReverseFind(L'\\'), full.ReverseFind(L'/'));
    const std::string name = Lower(TargetName(full.Mid(slash + 1).Narrow()));
    return name == "qxsrf.cfg" || name == "system.cfg" || name == "system.bak" || name == "rdtu.cfg";
}

bool PathIsInShared(const NVX_String& fullPath)
{
    NVX_String data(kSharedDirPath), cold(kSharedDirPath);
    MapDataPath(data);
    MapColdPath(cold);
    // Two paths that lie within each other are the same directory, which does not count as below
    // it.
    for (const NVX_String* d : {&data, &cold})
        if (!d->IsEmpty() && PathIsWithin(fullPath, *d) && !PathIsWithin(*d, fullPath))
            return true;
    return false;
}
