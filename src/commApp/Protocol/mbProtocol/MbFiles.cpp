/*
 * Loads and saves the settings files of the Modbus protocols and manages the folders and reference
 * files beside them. App-relative names become full paths through the owner, and an empty path
 * means failure. Loading falls back to a section of the old configuration file, while saving
 * writes only the separate file. Both writers replace the file whole, so a new version never goes
 * out in pieces.
 */
#include "commApp/Protocol/mbProtocol/MbFiles.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxFile/qxFile.h"

uint32_t MbLoadSettings(CcommApp* owner, const char* fileName, void* out, uint32_t size, OSAL_FILE commFile,
                        bool* oldLayout)
{
    if (oldLayout != nullptr)
        *oldLayout = false;
    if (owner == nullptr || out == nullptr)
        return 0;
    const std::string path = owner->MakeAppPath(fileName);
    if (!path.empty()) {
        OSAL_FILE f = FileOpenRead(path.c_str());
        // Once the protocol's own file opens it decides the result, even if it yields 0 bytes; the
        // old section is then not tried. The count may be below size, and the caller has to allow
        // for that.
        if (FileHandleValid(f)) {
            const uint32_t n = FileRead(f, out, size, 0);
            FileClose(f);
            return n;
        }
    }
    if (!FileHandleValid(commFile))
        return 0;
    // The old layout is told by its header: a file of the current layout
    // has the settings record where the old section was.
    FileHeader3 header{};
    // All three tests must pass before anything goes into out: a complete header, a version below
    // the app's, and a file longer than 159 bytes.
    if (FileRead(commFile, &header, sizeof header, 0) != sizeof header || header.version >= owner->GetVersion() ||
        FileGetSize(commFile) <= kMbOldSectionOffset)
        return 0;
    const uint32_t n = FileRead(commFile, out, size, kMbOldSectionOffset);
    if (n == 0)
        return 0;
    {
        // Done only after the section was read, so a failed load leaves the app's settings
        // untouched. The lock covers just this change of the shared record, not the file reads
        // above.
        AppLockHold lock(owner);
        auto* s = reinterpret_cast<uint8_t*>(&owner->Settings());
        std::memset(s + sizeof(CommSettings) - 4, 0, 4);
    }
    if (oldLayout != nullptr)
        *oldLayout = true;
    return n;
}

bool MbSaveSettings(CcommApp* owner, const char* fileName, const void* data, uint32_t size)
{
    if (owner == nullptr)
        return false;
    const std::string path = owner->MakeAppPath(fileName);
    if (path.empty())
        return false;
    // The release lasts until the return and so spans the whole write. Other threads may take the
    // lock meanwhile, so data should be a buffer that does not depend on it for protection.
    AppLockReleased released(owner);
    return FileWriteAtomic(path.c_str(), data, size);
}

std::string MbDefaultFolder(CcommApp* owner)
{
    return owner != nullptr ? owner->MakeAppPath("\\Modbus") : std::string();
}

bool MbEnsureFolder(const std::string& folder, bool fillFromCold, bool* created)
{
    if (created != nullptr)
        *created = false;
    if (folder.empty() || !IsPlainDirPath(folder.c_str()))
        return false;
    // An existing folder is a success with *created left false, and it is not filled from the cold
    // store, so its files stay as they are.
    if (DirExists(folder.c_str()))
        return true;
    if (!DirCreate(folder.c_str()))
        return false;
    if (created != nullptr)
        *created = true;
    // The outcome of the copy does not affect the result: the folder exists by now, and *created
    // is already set.
    if (fillFromCold)
        CopyFromCold(NVX_String(folder.c_str()), false);
    return true;
}

bool MbFolderInAppDir(CcommApp* owner, const std::string& folder)
{
    if (owner == nullptr || owner->GetAppDir() == nullptr || folder.empty() || !IsPlainDirPath(folder.c_str()))
        return false;
    // Both paths are mapped the same way before they are compared. An app directory that is the
    // root of the data tree is refused, because every folder of the tree would count as lying
    // below it.
    const NVX_String dir = MapDataPath(owner->GetAppDir());
    const NVX_String path = MapDataPath(folder.c_str());
    if (dir.IsEmpty() || path.IsEmpty() || IsTreeRoot(dir, FileTree::Data))
        return false;
    // Below, not the directory itself (each lies within the other only
    // when they are the same).
    return PathIsWithin(path, dir) && !PathIsWithin(dir, path);
}

std::string MbFolderName(const char* text)
{
    // The 65th byte stays zero, which ends the string when strncpy copies a full 64 characters.
    // The cut comes before the trimming, so a long name with 3 leading blanks keeps at most 61
    // characters.
    char name[65] = {};
    if (text != nullptr)
        std::strncpy(name, text, 64);
    std::string s(name);
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return std::string();
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

std::vector<std::string> MbListFolder(const std::string& folder, const char* extension)
{
    std::vector<std::string> names;
    if (folder.empty() || extension == nullptr)
        return names;
    const NVX_String full = MapDataPath(folder.c_str());
    if (full.IsEmpty())
        return names;
    // The listing matches names as the device's file system does (case
    // ignored); hidden names never come back.
    CStringSort* list = DirList(full + L"\\*" + NVX_String(extension), false, false);
    for (int i = 0; i < list->GetSize(); ++i)
        names.push_back((*list)[i].Narrow());
    // The list belongs to this function; its names were copied into the vector above, so they
    // outlive it.
    delete list;
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    return names;
}

bool MbWriteRefFile(const char* path, const void* header, uint32_t headerSize, const Register* refs,
                    uint32_t refCount)
{
    // Null refs are fine with a count of 0, which writes a file of the header alone.
    if (path == nullptr || (refs == nullptr && refCount != 0))
        return false;
    // Header and references are joined in one buffer so that a single replacing write covers both:
    // a 40-byte header and 3 references make 52 bytes. Each Register must therefore take exactly 4
    // bytes.
    std::vector<uint8_t> bytes(headerSize + 4u * refCount);
    std::memcpy(bytes.data(), header, headerSize);
    if (refCount != 0)
        std::memcpy(bytes.data() + headerSize, refs, 4u * refCount);
    return FileWriteAtomic(path, bytes.data(), static_cast<uint32_t>(bytes.size()));
}
