#include "qxFile/qxFile.h"

#include <cwctype>

#include "osal/osal_root.h"

const wchar_t* const kDataTreePrefix = L"\\qxData";
const wchar_t* const kColdTreePrefix = L"\\Flash\\qxCold";
const wchar_t* const kDeployTreePrefix = L"\\Flash\\Deploy";
const wchar_t* const kFlashTreePrefix = L"\\Flash";

namespace {

bool StartsWithNoCase(const NVX_String& s, const wchar_t* prefix)
{
    const NVX_String p(prefix);
    return s.GetLength() >= p.GetLength() && s.Left(p.GetLength()).CompareNoCase(p) == 0;
}

NVX_String MapInto(NVX_String& path, const wchar_t* prefix)
{
    if (StartsWithNoCase(path, prefix))
        return path;
    NVX_String r(prefix);
    if (path.GetAt(0) != L'\\')
        r += L'\\';
    r += path;
    // One left-to-right pass folding doubled backslashes.
    r.Replace(L"\\\\", L"\\");
    path = r;
    return r;
}

NVX_String Mapped(NVX_String& path, bool noMap)
{
    if (noMap)
        return path;
    return MapDataPath(path);
}

uint32_t Attributes(const NVX_String& mapped)
{
    return OSAL_getFileAttributes(HostPath(mapped).c_str());
}

NVX_String Join(const NVX_String& dir, const wchar_t* name)
{
    NVX_String r(dir);
    if (r.GetLength() == 0 || r.GetAt(r.GetLength() - 1) != L'\\')
        r += L'\\';
    r += name;
    return r;
}

}  // namespace

NVX_String MapDataPath(NVX_String& path) { return MapInto(path, kDataTreePrefix); }
NVX_String MapColdPath(NVX_String& path) { return MapInto(path, kColdTreePrefix); }
NVX_String MapDeployPath(NVX_String& path) { return MapInto(path, kDeployTreePrefix); }
NVX_String MapFlashPath(NVX_String& path) { return MapInto(path, kFlashTreePrefix); }

NVX_String MapRootPath(NVX_String& path)
{
    if (path.GetAt(0) == L'\\')
        return path;
    NVX_String r(L"\\");
    r += path;
    r.Replace(L"\\\\", L"\\");
    path = r;
    return r;
}

NVX_String MapDataPath(const char* path)
{
    NVX_String p(path);
    return MapDataPath(p);
}

std::string HostPath(const NVX_String& mappedPath)
{
    NVX_String p(mappedPath);
    p.Replace(L'\\', L'/');
    return OSAL_rootPath(p.Narrow());
}

OSAL_FILE FileOpen(NVX_String& path, bool noMap)
{
    const NVX_String m = Mapped(path, noMap);
    return OSAL_createFile(HostPath(m).c_str(), OSAL_ACCESS_READ | OSAL_ACCESS_WRITE,
                           OSAL_SHARE_READ | OSAL_SHARE_WRITE, OSAL_OPEN_EXISTING, kFileAttrNormal);
}

OSAL_FILE FileOpen(const char* path)
{
    NVX_String p(path);
    return FileOpen(p, false);
}

OSAL_FILE FileCreate(NVX_String& path, uint32_t attributes, bool noMap)
{
    const NVX_String m = Mapped(path, noMap);
    const int slash = m.ReverseFind(L'\\');
    if (slash < 0)
        return OSAL_INVALID_FILE;
    NVX_String parent = m.Left(slash + 1);
    if (slash > 0 && !DirCreate(parent, true))
        return OSAL_INVALID_FILE;
    NVX_String same(m);
    OSAL_FILE f = FileOpen(same, true);
    if (FileHandleValid(f)) {
        if (OSAL_truncateFile(f, 0) != 0) {
            FileClose(f);
            return OSAL_INVALID_FILE;
        }
        return f;
    }
    return OSAL_createFile(HostPath(m).c_str(), OSAL_ACCESS_READ | OSAL_ACCESS_WRITE,
                           OSAL_SHARE_READ | OSAL_SHARE_WRITE, OSAL_CREATE_ALWAYS, attributes);
}

OSAL_FILE FileCreate(const char* path, uint32_t attributes)
{
    NVX_String p(path);
    return FileCreate(p, attributes, false);
}

bool FileClose(OSAL_FILE& file)
{
    if (!FileHandleValid(file))
        return false;
    const OSAL_FILE f = file;
    file = OSAL_INVALID_FILE;
    return OSAL_closeFile(f) == 0;
}

uint32_t FileRead(OSAL_FILE file, void* buffer, uint32_t length, int64_t offset)
{
    if (!FileHandleValid(file) || buffer == nullptr)
        return 0;
    if (offset != -1 && OSAL_setFilePointer(file, offset, 0, nullptr) != 0)
        return 0;
    uint32_t n = 0;
    if (OSAL_readFile(file, buffer, length, &n) != 0)
        return 0;
    return n;
}

uint32_t FileWrite(OSAL_FILE file, const void* buffer, uint32_t length, int64_t offset)
{
    if (!FileHandleValid(file) || buffer == nullptr)
        return 0;
    if (offset != -1 && OSAL_setFilePointer(file, offset, 0, nullptr) != 0)
        return 0;
    uint32_t n = 0;
    if (OSAL_writeFile(file, buffer, length, &n) != 0)
        return 0;
    return n;
}

bool FileExists(NVX_String& path, bool noMap)
{
    return Attributes(Mapped(path, noMap)) != OSAL_INVALID_FILE_ATTRIBUTES;
}

bool FileExists(const char* path)
{
    NVX_String p(path);
    return FileExists(p, false);
}

bool FileDelete(NVX_String& path, bool noMap)
{
    const NVX_String m = Mapped(path, noMap);
    const std::string host = HostPath(m);
    if (OSAL_getFileAttributes(host.c_str()) == OSAL_INVALID_FILE_ATTRIBUTES)
        return true;
    OSAL_setFileAttributes(host.c_str(), kFileAttrNormal);
    return OSAL_deleteFile(host.c_str()) == 0;
}

bool DirExists(NVX_String& path, bool noMap)
{
    const uint32_t a = Attributes(Mapped(path, noMap));
    return a != OSAL_INVALID_FILE_ATTRIBUTES && (a & kFileAttrDirectory) != 0;
}

bool DirExists(const char* path)
{
    NVX_String p(path);
    return DirExists(p, false);
}

bool DirCreateTree(const NVX_String& mappedPath)
{
    NVX_String p(mappedPath);
    if (p.GetAt(p.GetLength() - 1) != L'\\')
        p += L'\\';
    for (int i = 1; i < p.GetLength(); ++i) {
        if (p.GetAt(i) != L'\\')
            continue;
        const std::string host = HostPath(p.Left(i));
        if (OSAL_isDirectory(host.c_str()) == 0)
            continue;
        const int rc = OSAL_createDir(host.c_str());
        if (rc != 0 && OSAL_isDirectory(host.c_str()) != 0)
            return false;
    }
    return true;
}

bool DirCreate(NVX_String& path, bool noMap)
{
    NVX_String t(path);
    t.Trim();
    if (t.IsEmpty())
        return false;
    const NVX_String m = Mapped(t, noMap);
    if (!noMap)
        path = m;
    NVX_String probe(m);
    if (DirExists(probe, true))
        return true;
    return DirCreateTree(m);
}

bool DirCreate(const char* path)
{
    NVX_String p(path);
    return DirCreate(p, false);
}

bool DirIsEmpty(NVX_String& path, bool noMap)
{
    const NVX_String m = Mapped(path, noMap);
    const std::string host = HostPath(m);
    if (OSAL_isDirectory(host.c_str()) != 0)
        return true;
    WIN32_FIND_DATA fd{};
    OSAL_DIR d = OSAL_findFirstFile((host + "/*").c_str(), &fd);
    if (d == nullptr)
        return true;
    OSAL_findClose(d);
    return false;
}

bool DirDelete(NVX_String& path, bool noMap)
{
    const NVX_String m = Mapped(path, noMap);
    const std::string host = HostPath(m);
    WIN32_FIND_DATA fd{};
    OSAL_DIR d = OSAL_findFirstFile((host + "/*").c_str(), &fd);
    if (d != nullptr) {
        do {
            if (fd.cFileName[0] == L'.')
                continue;
            NVX_String child = Join(m, fd.cFileName);
            if (fd.dwFileAttributes & kFileAttrDirectory)
                DirDelete(child, true);
            else
                FileDelete(child, true);
        } while (OSAL_findNextFile(d, &fd));
        OSAL_findClose(d);
    }
    const NVX_String dataRoot = NVX_String(kDataTreePrefix) + L"\\";
    const NVX_String coldRoot = NVX_String(kColdTreePrefix) + L"\\";
    if (m.CompareNoCase(kDataTreePrefix) == 0 || m.CompareNoCase(dataRoot) == 0 || m.CompareNoCase(coldRoot) == 0)
        return true;
    return OSAL_removeDir(host.c_str()) == 0;
}

bool CopyToCold(const NVX_String& dir, const wchar_t* pattern, bool recursive)
{
    NVX_String src(dir), dst(dir);
    MapDataPath(src);
    MapColdPath(dst);
    if (!DirCreateTree(dst))
        return false;
    WIN32_FIND_DATA fd{};
    OSAL_DIR d = OSAL_findFirstFile((HostPath(src) + "/" + NVX_String(pattern ? pattern : L"*.*").Narrow()).c_str(), &fd);
    if (d == nullptr)
        return true;
    bool ok = true;
    do {
        if (fd.cFileName[0] == L'.')
            continue;
        const NVX_String from = Join(src, fd.cFileName);
        const NVX_String to = Join(dst, fd.cFileName);
        if (fd.dwFileAttributes & kFileAttrDirectory) {
            if (recursive) {
                // One level only: the subdirectory's files.
                NVX_String sub = Join(dir, fd.cFileName);
                NVX_String subSrc(sub), subDst(sub);
                MapDataPath(subSrc);
                MapColdPath(subDst);
                DirCreateTree(subDst);
                WIN32_FIND_DATA sd{};
                OSAL_DIR s = OSAL_findFirstFile((HostPath(subSrc) + "/*").c_str(), &sd);
                if (s != nullptr) {
                    do {
                        if (sd.cFileName[0] == L'.' || (sd.dwFileAttributes & kFileAttrDirectory))
                            continue;
                        const std::string t = HostPath(Join(subDst, sd.cFileName));
                        if (OSAL_copyFile(HostPath(Join(subSrc, sd.cFileName)).c_str(), t.c_str(),
                                          OSAL_COPY_OVERWRITE) == 0)
                            OSAL_setFileAttributes(t.c_str(), kFileAttrNormal);
                        else
                            ok = false;
                    } while (OSAL_findNextFile(s, &sd));
                    OSAL_findClose(s);
                }
            }
            continue;
        }
        const std::string t = HostPath(to);
        if (OSAL_copyFile(HostPath(from).c_str(), t.c_str(), OSAL_COPY_OVERWRITE) == 0)
            OSAL_setFileAttributes(t.c_str(), kFileAttrNormal);
        else
            ok = false;
    } while (OSAL_findNextFile(d, &fd));
    OSAL_findClose(d);
    return ok;
}

bool CopyFromCold(const NVX_String& dir, bool recursive)
{
    NVX_String src(dir), dst(dir);
    MapColdPath(src);
    MapDataPath(dst);
    WIN32_FIND_DATA fd{};
    OSAL_DIR d = OSAL_findFirstFile((HostPath(src) + "/*").c_str(), &fd);
    if (d == nullptr)
        return true;
    bool ok = true;
    do {
        if (fd.cFileName[0] == L'.')
            continue;
        if (fd.dwFileAttributes & kFileAttrDirectory) {
            if (recursive) {
                NVX_String sub = Join(dir, fd.cFileName);
                NVX_String subDst(sub);
                DirCreate(subDst);
                ok = CopyFromCold(sub, true) && ok;
            }
            continue;
        }
        const std::string to = HostPath(Join(dst, fd.cFileName));
        if (OSAL_getFileAttributes(to.c_str()) != OSAL_INVALID_FILE_ATTRIBUTES)
            continue;  // an existing file is kept
        NVX_String parent(dst);
        DirCreate(parent, true);
        if (OSAL_copyFile(HostPath(Join(src, fd.cFileName)).c_str(), to.c_str(), 0) == 0)
            OSAL_setFileAttributes(to.c_str(), kFileAttrNormal);
        else
            ok = false;
    } while (OSAL_findNextFile(d, &fd));
    OSAL_findClose(d);
    return ok;
}
