/*
 * Turns backslash device paths into normalised full paths inside one of five trees, and full paths
 * into host paths. The text is split into components, the leading ones choose the tree, ".." is
 * resolved within the rest, and the path is rebuilt with the tree's own spelling. A refusal
 * travels back as false with an empty string. IsTreeRoot and PathIsWithin normalise before they
 * compare, so letter case and detours through ".." do not change their answer. HostPath adds a
 * mutex-guarded cache shared by its callers.
 */
#include "qxFile/FilePath.h"

#include <sys/stat.h>

#include <cwctype>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "osal/osal_file.h"
#include "osal/osal_root.h"
#include "qxFile/PathParts.h"

// PrefixParts holds the same prefixes as component lists, and matching and rebuilding use those
// lists; a changed prefix must be changed in both places.
const wchar_t* const kDataTreePrefix = L"\\qxData";
const wchar_t* const kColdTreePrefix = L"\\Flash\\qxCold";
const wchar_t* const kDeployTreePrefix = L"\\Flash\\Deploy";
const wchar_t* const kFlashTreePrefix = L"\\Flash";
const wchar_t* const kRootTreePrefix = L"\\";

namespace {

using Parts = std::vector<std::wstring>;

bool IsSep(wchar_t c) { return IsPathSeparator(c); }

// Components without empty and "." ones; false for a path holding a NUL.
bool Split(const std::wstring& s, Parts* parts, bool* trailing)
{
    parts->clear();
    *trailing = !s.empty() && IsSep(s.back());
    // A C call on the finished host path would stop at the NUL and reach another name than the one
    // compared here.
    if (s.find(L'\0') != std::wstring::npos)
        return false;
    *parts = SplitPathParts(s);
    return true;
}

bool SameNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    return true;
}

const Parts& PrefixParts(FileTree tree)
{
    static const Parts data{L"qxData"};
    static const Parts cold{L"Flash", L"qxCold"};
    static const Parts deploy{L"Flash", L"Deploy"};
    static const Parts flash{L"Flash"};
    // An empty list is a leading part of any path, and Resolve then puts nothing in front of the
    // body.
    static const Parts root{};
    switch (tree) {
    case FileTree::Data: return data;
    case FileTree::Cold: return cold;
    case FileTree::Deploy: return deploy;
    case FileTree::Flash: return flash;
    case FileTree::Root: break;
    }
    return root;
}

bool StartsWith(const Parts& parts, const Parts& prefix)
{
    if (parts.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (!SameNoCase(parts[i], prefix[i]))
            return false;
    return true;
}

// Longest tree prefix that the leading components name.
FileTree TreeOfParts(const Parts& parts)
{
    // "\Flash\qxCold\a" also starts with the Flash prefix, so the two longer prefixes must be
    // tried before Flash.
    for (FileTree t : {FileTree::Cold, FileTree::Deploy, FileTree::Data, FileTree::Flash})
        if (StartsWith(parts, PrefixParts(t)))
            return t;
    return FileTree::Root;
}

// prefix + body with ".." resolved inside body; false when it climbs out.
bool Resolve(const Parts& prefix, const Parts& body, bool trailing, NVX_String* out)
{
    // The prefix never enters the stack, so ".." can only remove body components. With prefix
    // qxData, the body a, "..", b gives "\qxData\b", while "..", b finds the stack empty and is
    // refused.
    Parts stack;
    for (const std::wstring& c : body) {
        if (c == L"..") {
            if (stack.empty())
                return false;
            stack.pop_back();
        } else {
            stack.push_back(c);
        }
    }
    std::wstring r;
    for (const std::wstring& c : prefix)
        r += L'\\' + c;
    for (const std::wstring& c : stack)
        r += L'\\' + c;
    // Only the root tree with nothing left in the body gets here empty. Its single separator is
    // already the whole path, so a trailing one is not added again.
    if (r.empty())
        r = L"\\";
    else if (trailing)
        r += L'\\';
    *out = NVX_String(r);
    return true;
}

bool Refuse(NVX_String* out)
{
    if (out)
        *out = NVX_String();
    return false;
}

// A full path split into its tree and the rest.
bool Classify(const NVX_String& path, FileTree* tree, Parts* body, bool* trailing)
{
    Parts parts;
    if (!Split(path.wstr(), &parts, trailing))
        return false;
    *tree = TreeOfParts(parts);
    // TreeOfParts has matched the prefix, so there are at least that many components to skip:
    // "\flash\QXCOLD\a" leaves just a, with Cold as the tree.
    body->assign(parts.begin() + static_cast<long>(PrefixParts(*tree).size()), parts.end());
    return true;
}

NVX_String MapInPlace(FileTree tree, NVX_String& path)
{
    NVX_String r;
    MapPathInto(tree, path, &r);
    path = r;
    return r;
}

}  // namespace

const wchar_t* TreePrefix(FileTree tree)
{
    switch (tree) {
    case FileTree::Data: return kDataTreePrefix;
    case FileTree::Cold: return kColdTreePrefix;
    case FileTree::Deploy: return kDeployTreePrefix;
    case FileTree::Flash: return kFlashTreePrefix;
    case FileTree::Root: break;
    }
    return kRootTreePrefix;
}

bool MapPathInto(FileTree tree, const NVX_String& path, NVX_String* out)
{
    // A root path may still name another tree, so it takes the full-path rules: "\qxData\..\x" is
    // refused here too, although it would not leave the root.
    if (tree == FileTree::Root) {
        NVX_String p(path);
        if (p.GetAt(0) != L'\\' && p.GetAt(0) != L'/')
            p = NVX_String(L"\\") + p;
        return NormalizePath(p, out);
    }
    Parts parts;
    bool trailing = false;
    if (!Split(path.wstr(), &parts, &trailing))
        return Refuse(out);
    const Parts& prefix = PrefixParts(tree);
    Parts body;
    // A path already in the tree loses its prefix here and gets it back from Resolve, so mapping
    // twice does not double it. For Data, "\QXDATA\a" gives "\qxData\a", but "\Flash\a" gives
    // "\qxData\Flash\a".
    if (StartsWith(parts, prefix))
        body.assign(parts.begin() + static_cast<long>(prefix.size()), parts.end());
    else
        body = std::move(parts);
    NVX_String r;
    if (!Resolve(prefix, body, trailing, &r))
        return Refuse(out);
    if (out)
        *out = r;
    return true;
}

bool NormalizePath(const NVX_String& path, NVX_String* out)
{
    if (path.IsEmpty())
        return Refuse(out);
    FileTree tree = FileTree::Root;
    Parts body;
    bool trailing = false;
    if (!Classify(path, &tree, &body, &trailing))
        return Refuse(out);
    NVX_String r;
    if (!Resolve(PrefixParts(tree), body, trailing, &r))
        return Refuse(out);
    if (out)
        *out = r;
    return true;
}

FileTree TreeOfPath(const NVX_String& fullPath)
{
    Parts parts;
    bool trailing = false;
    if (!Split(fullPath.wstr(), &parts, &trailing))
        return FileTree::Root;
    return TreeOfParts(parts);
}

bool IsTreeRoot(const NVX_String& fullPath, FileTree tree)
{
    NVX_String n;
    if (!NormalizePath(fullPath, &n))
        return false;
    Parts parts;
    bool trailing = false;
    Split(n.wstr(), &parts, &trailing);
    const Parts& prefix = PrefixParts(tree);
    // StartsWith alone would also accept paths below the top directory, hence the equal length.
    return parts.size() == prefix.size() && StartsWith(parts, prefix);
}

bool PathIsWithin(const NVX_String& path, const NVX_String& dir)
{
    NVX_String p, d;
    if (!NormalizePath(path, &p) || !NormalizePath(dir, &d))
        return false;
    Parts pp, dp;
    bool trailing = false;
    Split(p.wstr(), &pp, &trailing);
    Split(d.wstr(), &dp, &trailing);
    // A dir of "\" has no components, so any path that normalises lies within it.
    return StartsWith(pp, dp);
}

bool IsPlainDirPath(const NVX_String& dir)
{
    const std::wstring& s = dir.wstr();
    if (s.empty() || !IsSep(s[0]))
        return false;
    size_t end = s.size();
    if (end > 1 && IsSep(s[end - 1]))
        --end;  // one trailing separator
    size_t i = 1;
    int count = 0;
    // The bound includes end so that an empty last name is still seen: "\" alone, or "\a\\" after
    // its one allowed separator is taken off, yields an empty component and fails.
    while (i <= end) {
        size_t j = i;
        while (j < end && !IsSep(s[j]))
            ++j;
        const std::wstring c = s.substr(i, j - i);
        if (c.empty() || c == L"." || c == L"..")
            return false;
        for (wchar_t ch : c)
            if (ch < 0x20 || ch == 0x7F || ch == L'*' || ch == L'?')
                return false;
        ++count;
        i = j + 1;
    }
    return count > 0;
}

bool IsPlainDirPath(const char* dir)
{
    return dir != nullptr && IsPlainDirPath(NVX_String(dir));
}

bool IsHostWritablePath(const NVX_String& fullPath)
{
    NVX_String full;
    // This must be tested apart from the loop: PathIsWithin is false for a refused path, which
    // would then pass as writable.
    if (!NormalizePath(fullPath, &full))
        return false;
    // The backup script runs as the program: nobody else may put it there.
    static const wchar_t* const kRefused[] = {L"\\qxData\\qxbackup", L"\\Flash\\qxCold\\qxbackup"};
    for (const wchar_t* dir : kRefused)
        if (PathIsWithin(full, NVX_String(dir)))
            return false;
    return true;
}

NVX_String MapDataPath(NVX_String& path) { return MapInPlace(FileTree::Data, path); }

// Chosen for const strings and temporaries, such as those the forms below pass; a caller's
// non-const string picks the in-place form and is overwritten.
NVX_String MapDataPath(const NVX_String& path)
{
    NVX_String r;
    MapPathInto(FileTree::Data, path, &r);
    return r;
}

NVX_String MapDataPath(const char* path) { return MapDataPath(NVX_String(path)); }

NVX_String MapDataPath(const NVX_String& dir, const NVX_String& file)
{
    return MapDataPath(JoinDirFile(dir, file));
}

NVX_String MapDataPath(const char* dir, const char* file)
{
    return MapDataPath(NVX_String(dir), NVX_String(file));
}

NVX_String MapColdPath(NVX_String& path) { return MapInPlace(FileTree::Cold, path); }
NVX_String MapDeployPath(NVX_String& path) { return MapInPlace(FileTree::Deploy, path); }
NVX_String MapFlashPath(NVX_String& path) { return MapInPlace(FileTree::Flash, path); }
NVX_String MapRootPath(NVX_String& path) { return MapInPlace(FileTree::Root, path); }

NVX_String JoinDirFile(const NVX_String& dir, const NVX_String& file)
{
    // A dir that ends in a separator gives a double one here, which mapping later drops as an
    // empty component.
    NVX_String r(dir);
    if (!IsSep(file.GetAt(0)))
        r += L'\\';
    r += file;
    return r;
}

namespace {

// The host paths of device paths that named an existing entry in exactly
// the case given, by device path, for one root. Such a mapping stays what
// the full one answers for as long as the entry exists, which a hit checks
// (one look at the storage for the path walk and its strings). Bounded:
// emptied when full.
class HostPathCache {
public:
    bool Find(const std::wstring& device, const std::string& root, std::string* host)
    {
        // The host path is copied out under the lock, so the caller's look at the storage runs
        // without holding it.
        std::lock_guard<std::mutex> g(m_);
        if (root != root_)
            return false;
        auto it = map_.find(device);
        if (it == map_.end())
            return false;
        *host = it->second;
        return true;
    }
    void Put(const std::wstring& device, const std::string& root, const std::string& host)
    {
        std::lock_guard<std::mutex> g(m_);
        // Entries of a former root must go before root_ changes, as the key does not include the
        // root.
        if (root != root_ || map_.size() >= kMaxEntries) {
            map_.clear();
            root_ = root;
        }
        map_[device] = host;
    }

private:
    static constexpr size_t kMaxEntries = 4096;
    std::mutex m_;
    std::string root_;
    std::unordered_map<std::wstring, std::string> map_;
};

HostPathCache& Cache()
{
    static HostPathCache* c = new HostPathCache;  // never destroyed: paths are mapped late at exit
    return *c;
}

bool HostEntryExists(const std::string& host)
{
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still counts as an existing
    // entry.
    return ::lstat(host.c_str(), &st) == 0;
}

}  // namespace

std::string HostPath(const NVX_String& fullPath)
{
    const std::string root = OSAL_getRoot();
    std::string host;
    // The key is the path as given, before normalising, so two spellings of one path take two
    // entries. A hit whose entry has vanished falls through to the full mapping.
    if (Cache().Find(fullPath.wstr(), root, &host) && HostEntryExists(host))
        return host;
    NVX_String n;
    if (!NormalizePath(fullPath, &n))
        return std::string();
    std::string p = n.Narrow();
    for (char& c : p)
        if (c == '\\')
            c = '/';
    const std::string direct = OSAL_rootPath(p);
    if (!direct.empty() && HostEntryExists(direct)) {
        Cache().Put(fullPath.wstr(), root, direct);
        return direct;
    }
    // This answer is not cached: it may rest on another letter case, and an entry created later in
    // the exact case would have to win over it.
    return OSAL_fileNameCase(direct, root.size());
}
