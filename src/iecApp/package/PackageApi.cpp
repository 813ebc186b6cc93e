// The flat package API: creating nodes and trees, opening, finding,
// streaming, saving and releasing, and the C-string forms.
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "iecApp/package/FsHelpers.h"
#include "iecApp/package/PackageInternal.h"

using namespace pkgi;

namespace {

// Result pointers are optional in this API. Several functions store a failure code first, so that
// their early returns need no further call.
void SetResult(int* result, int value)
{
    if (result)
        *result = value;
}

// Building a std::string from a null pointer is undefined, so the C-string forms pass their texts
// through here.
std::string Str(const char* s) { return s ? s : ""; }

// One step of a directory recursion. The package pointer is borrowed: the caller that made the
// node releases it after the scan of that level has returned.
struct ScanLevel {
    std::string path;
    // Path relative to the scan root, used to form Name and DirPath. The manifest scan leaves it
    // empty because its names come from descriptors.
    std::string rel;
    PackageNode* package = nullptr;  // the package new items join
};

// The caller has to test the handle with OSAL_fileValid before using it.
OSAL_FILE OpenRead(const std::string& path)
{
    return OSAL_createFile(fsPlatformPath(path).c_str(), OSAL_ACCESS_READ, OSAL_SHARE_READ, OSAL_OPEN_EXISTING, 0);
}

// Entry names of a directory ("." and ".." are never listed).
bool ListNames(const std::string& dir, std::vector<std::string>* names)
{
    WIN32_FIND_DATA d{};
    OSAL_DIR h = fsFindFirst(dir, &d);
    if (!h)
        return false;
    // The first entry is already in d after fsFindFirst, so it is stored before the search moves
    // on; a plain while loop would lose it.
    do {
        names->push_back(d.cFileNameA);
    } while (OSAL_findNextFile(h, &d));
    OSAL_findClose(h);
    return true;
}

// Adds a backslash unconditionally, so dir should come without a trailing separator. The open
// helpers convert the result with fsPlatformPath.
std::string Join(const std::string& dir, const std::string& name) { return dir + "\\" + name; }

// Turns subdirectories into packages and files into file nodes, depth first. It returns 0 only
// when this level itself cannot be listed; trouble with a single entry is printed and the scan
// goes on.
int ScanDirectory(const ScanLevel& level, const std::string& extra)
{
    // All names are collected and the search is closed before any recursion, so a deep tree does
    // not hold one open search per level.
    std::vector<std::string> names;
    if (!ListNames(level.path, &names))
        return 0;
    for (const std::string& entry : names) {
        const std::string full = Join(level.path, entry);
        // With level.rel "bin" and entry "a.dll" this gives "bin\a.dll"; at the top with no prefix
        // it is just the entry.
        const std::string rel = level.rel.empty() ? entry : level.rel + "\\" + entry;
        // a link to a directory is taken as a link, never followed
        if (fsIsRealDirectory(full)) {
            std::printf(" Dir: %s", rel.c_str());
            // extra stands in the middle of the text, so it has to be empty or end with ';'. Name
            // is later cut to its last component, while DirPath matches no known key and keeps the
            // whole relative path in extraFields.
            const std::string fields = "Name:" + rel + ";" + extra + "DirPath:" + rel + ";";
            int r = 1;
            PackageNode* pkg = pkgCreatePackage(fields, &r);
            if (level.package) {
                // A failed add changes r, which also skips the recursion below: nothing is scanned
                // into a package that is outside the tree.
                if (pkg && pkgAddChild(level.package, pkg, false) != kPkgOk)
                    r = kPkgFail;
            } else {
                std::printf(" - Missing Parent pkg - ");
            }
            if (pkg && r == kPkgOk) {
                std::printf(" - added successfully\n");
                ScanDirectory(ScanLevel{full, rel, pkg}, extra);
            } else {
                std::printf("creating pkg error\n");
            }
            // Comes after the recursion, which still uses pkg. A package that no parent took has
            // refCount 0 and is freed here.
            pkgRelease(&pkg);
            continue;
        }
        std::printf("File: %s", rel.c_str());
        const std::string fields = "Name:" + rel + ";" + extra;
        int r = 1;
        PackageNode* node = nullptr;
        // A file that is already a valid package joins the tree as it is, with its own manifest.
        // Links are kept out because opening one would read its target.
        if (!fsIsDirectory(full) && !fsIsLink(full)) {
            node = pkgOpenPackage(full, &r);
            if (node)
                std::printf(" - Added valid package\n");
        }
        // An ordinary file normally fails the size or checksum test of pkgOpenPackage and is
        // wrapped here as a file node. Only this route uses fields.
        if (!node) {
            node = pkgCreateFileNode(full, fields, &r);
            if (!node)
                std::printf(" - Unable to create file package %s\n", full.c_str());
            else
                std::printf(" - Created file package\n");
        }
        if (level.package) {
            if (node && r == kPkgOk && pkgAddChild(level.package, node, false) != kPkgOk)
                std::printf("Failed to add file package %s to parent package %s\n", level.path.c_str(),
                            level.path.c_str());
        } else {
            std::printf("not able to add file package to NULL parent");
        }
        pkgRelease(&node);
    }
    return 1;
}

// Builds a tree from descriptor files, with the content taken from baseDir. It returns 1 for
// success and 0 for failure, and unlike ScanDirectory it stops at the first failure it records.
int ScanManifestDir(const ScanLevel& level, const std::string& baseDir)
{
    std::vector<std::string> names;
    if (!ListNames(level.path, &names)) {
        PKG_DEBUG("Nothing to scan");
        return 0;
    }
    // Runs opposite to the return value: 0 means good so far, which lets kPkgOk from pkgAddChild
    // be stored here directly.
    int result = 0;
    for (const std::string& entry : names) {
        const std::string full = Join(level.path, entry);
        if (fsIsLink(full))
            continue;  // neither a level nor a descriptor: links are not followed
        if (fsIsRealDirectory(full)) {
            const std::string text = Join(full, "pkg.qxma");
            // A directory holding pkg.qxma becomes a package of its own. One without it only
            // groups files, so its contents join the package of the enclosing level.
            if (fsExists(text)) {
                int r = 1;
                PackageNode* pkg = pkgCreatePackage(pkgReadTextManifest(text, kPkgExcludeGenerated), &r);
                if (!pkg) {
                    PKG_DEBUG("creating pkg error");
                    result = 1;
                    break;
                }
                if (level.package && pkgAddChild(level.package, pkg, false) != kPkgOk)
                    result = 1;
                // Not entered after a failed add. A return of 0 from below, which includes a
                // directory that cannot be listed, fails this level too and so ends the whole
                // build.
                if (result == 0 && ScanManifestDir(ScanLevel{full, "", pkg}, baseDir) == 0)
                    result = 1;
                pkgRelease(&pkg);
            } else if (ScanManifestDir(ScanLevel{full, "", level.package}, baseDir) == 0) {
                result = 1;
            }
        } else if (entry != "pkg.qxma") {
            // Reached for each entry that is neither link nor directory, except pkg.qxma, which
            // describes the level itself and was already read by the caller.
            const std::string descriptor = level.path + "/" + entry;
            const std::string d = pkgReadTextManifest(descriptor, kPkgExcludeGenerated);
            std::string fp, nm;
            pkgGetKeyValue(d, "FilePath", &fp);
            pkgGetKeyValue(d, "Name", &nm);
            // Joined without a separator, so FilePath has to end with one: "bin/" and "a.dll" give
            // "bin/a.dll".
            const std::string rel = fp + nm;
            // a descriptor names a file below the base directory, no other
            if (!pkgIsSafeRelativePath(rel)) {
                PKG_DEBUG(" - Unable to create file package ");
                result = 1;
                break;
            }
            // The descriptor is read again without Name and FilePath, and the joined path is added
            // as Name. On a "File" node applyManifestField splits it back into filePath "bin/" and
            // name "a.dll".
            const std::string fields = pkgReadTextManifest(descriptor, kPkgExcludeWithName) + "Name:" + rel + ";";
            int r = 1;
            // baseDir has to end with a separator, since rel never starts with one.
            PackageNode* node = pkgCreateFileNode(baseDir + rel, fields, &r);
            if (!node)
                PKG_DEBUG(" - Unable to create file package ");
            if (!level.package) {
                PKG_DEBUG("not able to add file package to NULL parent");
            } else if (node && r == kPkgOk) {
                result = pkgAddChild(level.package, node, false);
                if (result != kPkgOk)
                    PKG_DEBUG("Failed to add file package %s to parent pkg %s", level.path.c_str(),
                              level.path.c_str());
            }
            pkgRelease(&node);
        }
        if (result != 0)
            break;
    }
    if (result != 0) {
        PKG_DEBUG("Nothing to scan");
        return 0;
    }
    return 1;
}

// Splits a path at sep up to its first empty component.
std::vector<std::string> Components(std::string path)
{
    // A '/' anywhere wins: "a\b/c" splits into "a\b" and "c", while "a\b" without any '/' splits
    // at the backslash.
    char sep = '/';
    if (path.find('/') == std::string::npos && path.find('\\') != std::string::npos)
        sep = '\\';
    // With a separator guaranteed at the end, the find below always succeeds and the last
    // component needs no special case.
    if (!path.empty() && path.back() != sep)
        path += sep;
    std::vector<std::string> out;
    size_t b = 0;
    while (b < path.size()) {
        const size_t e = path.find(sep, b);
        // "a//b" yields only "a", and a path with a leading separator yields an empty list, which
        // leaves a lookup at its root.
        if (e == b)
            break;
        out.push_back(path.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

}  // namespace

const char* pkgGetVersion() { return "4.5.0-2"; }

// The text needs at least one usable field: an empty one ends in kPkgNothing and a null return.
// The node is deleted on any failure, so the caller never gets a half-set one.
PackageNode* pkgCreatePackage(const std::string& fields, int* result)
{
    auto* node = new RamPkgNode();
    const int r = setManifestFields(node, fields);
    SetResult(result, r);
    if (r != kPkgOk) {
        delete node;
        return nullptr;
    }
    return node;
}

PackageNode* pkgCreateFileNode(const std::string& path, const std::string& fields, int* result)
{
    SetResult(result, kPkgFail);
    const std::string host = fsPlatformPath(path);
    // a link is stored as a link: it is not opened (its target may be
    // anywhere, or nowhere)
    const bool link = S_ISLNK(OSAL_getFileMode(host.c_str()));
    // Stays invalid for a link, so the node has no file to read and the failure test below applies
    // to real files only.
    OSAL_FILE f = OSAL_INVALID_FILE;
    if (!link) {
        f = OpenRead(path);
        if (!OSAL_fileValid(f)) {
            PKG_DEBUG("Open file err filepath %s length %d", path.c_str(), static_cast<int>(path.size()));
            return nullptr;
        }
    }
    // Passing true makes the node the owner of f, which is why the failure path deletes the node
    // and does not close f itself.
    auto* node = new FileRefPkgNode(f, 0, true, path);
    const size_t s = path.find_last_of("/\\");
    // "in/a.txt" gives "in/"; a bare "a.txt" gives an empty directory.
    node->sourceDir = s == std::string::npos ? "" : path.substr(0, s + 1);
    const int r = setManifestFields(node, fields);
    SetResult(result, r);
    if (r != kPkgOk) {
        delete node;
        return nullptr;
    }
    return node;
}

// Reports kPkgFail when the file cannot be opened, and kPkgDamaged when it opens but its size or
// checksums do not fit. The scan of a directory relies on this refusal to tell packages from other
// files.
PackageNode* pkgOpenPackage(const std::string& path, int* result)
{
    SetResult(result, kPkgFail);
    const OSAL_FILE f = OpenRead(path);
    if (!OSAL_fileValid(f))
        return nullptr;
    auto* node = new FileRefPkgNode(f, 0, false, path);
    // The node is responsible for f from here on; no path below closes the handle directly.
    node->ownsFile = true;
    // the stored root must cover the file exactly
    const int64_t size = OSAL_getFileSize(f);
    // Compared in 64 bits so that a file of 4 GiB or more cannot wrap around to match totalSize.
    // The cheap size test comes first, so the checksums are read only when the length fits.
    if (size != static_cast<int64_t>(node->totalSize) || node->verifyCrc(nullptr, nullptr) != kPkgOk) {
        SetResult(result, kPkgDamaged);
        delete node;
        return nullptr;
    }
    SetResult(result, kPkgOk);
    return node;
}

PackageNode* pkgCreateFromDirectory(const std::string& dir, const std::string& relPrefix, const std::string& name,
                                    const std::string& rootFields, const std::string& extraFields, int* result)
{
    SetResult(result, kPkgFail);
    if (name.empty())
        return nullptr;
    int r = 1;
    // Later fields win: name replaces a Name given in rootFields, but a Name in extraFields would
    // replace name. rootFields has to be empty or end with ';', or its last field would run into
    // "Name:".
    PackageNode* root = pkgCreatePackage(rootFields + "Name:" + name + ";" + extraFields, &r);
    if (!root) {
        SetResult(result, r);
        return nullptr;
    }
    // Only an unlistable top directory ends up here; single entries that failed have been printed
    // and left out.
    if (ScanDirectory(ScanLevel{dir, relPrefix, root}, extraFields) == 0) {
        pkgRelease(&root);
        SetResult(result, kPkgFail);
        return nullptr;
    }
    SetResult(result, kPkgOk);
    return root;
}

PackageNode* pkgCreateFromManifestDir(const std::string& manifestDir, const std::string& baseDir, int* result)
{
    SetResult(result, kPkgOk);
    // manifestDir has to end with a separator for this join. If the file cannot be read the text
    // is empty, and pkgCreatePackage then reports kPkgNothing.
    const std::string fields = pkgReadTextManifest(manifestDir + "pkg.qxma", kPkgExcludeGenerated);
    PackageNode* root = pkgCreatePackage(fields, result);
    if (!root)
        return nullptr;
    std::string dir = manifestDir;
    // Trailing separators go because Join adds its own. The size test leaves one character, so a
    // root such as "/" is not reduced to nothing.
    while (dir.size() > 1 && IsSeparator(dir.back()))
        dir.pop_back();
    if (ScanManifestDir(ScanLevel{dir, "", root}, baseDir) == 0) {
        PKG_DEBUG("Create pkg from manifest dir error - %s and bin_baseDir - %s", manifestDir.c_str(),
                  baseDir.c_str());
        pkgRelease(&root);
        SetResult(result, kPkgFail);
        return nullptr;
    }
    return root;
}

int pkgListSubPackages(PackageNode* node, std::string* out)
{
    // Cleared before the null check, so a failed call never leaves old text behind.
    out->clear();
    if (!node)
        return kPkgFail;
    int r = kPkgFail;
    *out = node->getSubPackageNames(&r);
    return r;
}

// path leads to a parent and index picks one of its children; an empty path picks among the
// children of root itself. A missing path component gives kPkgFail, a missing child at index
// kPkgNoSuchChild.
PackageNode* pkgFindNode(PackageNode* root, const std::string& path, int32_t index, int* result)
{
    SetResult(result, kPkgFail);
    if (!root)
        return nullptr;
    PackageNode* node = root;
    for (const std::string& c : Components(path)) {
        node = node->getChildNode(c, -1);
        if (!node)
            return nullptr;
    }
    node = node->getChildNode("", index);
    SetResult(result, node ? kPkgOk : kPkgNoSuchChild);
    return node;
}

// Here the last component is a name, not an index. The separator style follows base, so "a\b" and
// "c" become "a\b\c".
PackageNode* pkgFindByPath(PackageNode* root, const std::string& base, const std::string& name, int* result)
{
    SetResult(result, kPkgFail);
    if (!root || name.empty())
        return nullptr;
    std::string full = name;
    if (!base.empty()) {
        char sep = '/';
        if (base.find('/') == std::string::npos && base.find('\\') != std::string::npos)
            sep = '\\';
        full = base;
        // Avoids a doubled separator, at which Components would stop and drop the name.
        if (full.back() != sep)
            full += sep;
        full += name;
    }
    PackageNode* node = root;
    for (const std::string& c : Components(full)) {
        node = node->getChildNode(c, -1);
        if (!node)
            return nullptr;
    }
    // Components may stop early, so the node reached need not be the one asked for. With base
    // "a//" and name "b" the walk ends at "a", and this comparison turns that into
    // kPkgNoSuchChild.
    if (node->name != name) {
        SetResult(result, kPkgNoSuchChild);
        return nullptr;
    }
    SetResult(result, kPkgOk);
    return node;
}

// Accepts null for either node, so the result of a failed create can be passed straight in.
int pkgAddChild(PackageNode* parent, PackageNode* child, bool allowDuplicate)
{
    if (!parent || !child)
        return kPkgFail;
    return parent->addChildNode(child, allowDuplicate);
}

PackageNode* pkgClone(PackageNode* node, bool share, int* result)
{
    SetResult(result, kPkgFail);
    if (!node)
        return nullptr;
    PackageNode* c = node->clone(share);
    SetResult(result, c ? kPkgOk : kPkgFail);
    return c;
}

int pkgRead(PackageNode* node, uint32_t cont, uint32_t mode, uint8_t* buffer, uint32_t size, uint32_t* count)
{
    // Set before the other checks, so a refused call reports no bytes.
    if (count)
        *count = 0;
    if (!node || !buffer || !count)
        return kPkgFail;
    return node->readData(cont, mode, buffer, size, count);
}

// Takes the address of the handle so that it can be cleared: a second release through the same
// variable returns kPkgFail and does not touch the node again.
int pkgRelease(PackageNode** handle)
{
    if (!handle || !*handle)
        return kPkgFail;
    // The count is tested but not lowered: this call frees only nodes that nothing else holds.
    if ((*handle)->refCount == 0)
        delete *handle;
    *handle = nullptr;
    // Has to follow the delete, which may have removed the last node.
    if (PackageNode::totalObjects == 0)
        pkgFreeSharedCompressor();
    return kPkgOk;
}

int pkgSaveToFile(const std::string& path, PackageNode* node)
{
    if (!node)
        return kPkgFail;
    // The target is created anew before the first read, so path must not name a file that the node
    // still reads from.
    const OSAL_FILE f = OSAL_createFile(fsPlatformPath(path).c_str(), OSAL_ACCESS_WRITE, 0, OSAL_CREATE_ALWAYS,
                                        OSAL_FILE_ATTRIBUTE_NORMAL);
    if (!OSAL_fileValid(f))
        return kPkgFail;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[100000]);
    uint32_t written = 0;
    bool ok = true;
    for (;;) {
        uint32_t n = 0;
        // A read error leaves the loop just like the end of the data. The comparison with
        // totalSize at the end tells them apart.
        if (node->readData(written, 3, buffer.get(), 100000, &n) != kPkgOk || n == 0)
            break;
        uint32_t w = 0;
        // a short write is a failed save, not a shorter package
        if (OSAL_writeFile(f, buffer.get(), n, &w) != 0 || w != n) {
            ok = false;
            break;
        }
        written += n;
    }
    // Closing can fail as well, and then the save counts as failed even if each write succeeded.
    if (OSAL_closeFile(f) != 0)
        ok = false;
    return ok && written == node->totalSize ? kPkgOk : kPkgFail;
}

// Placeholder entry that always fails and ignores its arguments.
int pkgReserved(PackageNode*, const std::string&) { return kPkgFail; }

// ---- C-string forms ------------------------------------------------------------

void pkgCopyOut(const std::string& text, char* buffer, uint32_t size)
{
    // Checking for 0 also keeps size - 1 from wrapping to a huge count.
    if (!buffer || size == 0)
        return;
    // "abcdef" with size 4 copies three characters and ends as "abc".
    const size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Str matters for more than null here: its std::string result selects the other overload, whereas
// passing path on directly would call this function again without end. The same holds for each
// wrapper below.
int pkgSetTempFolder(const char* path) { return pkgSetTempFolder(Str(path)); }
PackageNode* pkgCreatePackage(const char* fields, int* result) { return pkgCreatePackage(Str(fields), result); }
PackageNode* pkgCreateFileNode(const char* path, const char* fields, int* result)
{
    return pkgCreateFileNode(Str(path), Str(fields), result);
}
PackageNode* pkgOpenPackage(const char* path, int* result) { return pkgOpenPackage(Str(path), result); }
PackageNode* pkgCreateFromDirectory(const char* dir, const char* relPrefix, const char* name, const char* rootFields,
                                    const char* extraFields, int* result)
{
    return pkgCreateFromDirectory(Str(dir), Str(relPrefix), Str(name), Str(rootFields), Str(extraFields), result);
}
PackageNode* pkgCreateFromManifestDir(const char* manifestDir, const char* baseDir, int* result)
{
    return pkgCreateFromManifestDir(Str(manifestDir), Str(baseDir), result);
}
int pkgSetManifestFields(PackageNode* node, const char* text) { return pkgSetManifestFields(node, Str(text)); }
int pkgRemoveManifestFields(PackageNode* node, const char* keys) { return pkgRemoveManifestFields(node, Str(keys)); }
// The text is copied out even on failure. out is empty then, so the caller's buffer becomes an
// empty string and does not keep old content.
int pkgGetManifest(PackageNode* node, char* buffer, uint32_t size)
{
    std::string out;
    const int r = pkgGetManifest(node, &out);
    pkgCopyOut(out, buffer, size);
    return r;
}
int pkgGetManifestValue(PackageNode* node, const char* key, char* buffer, uint32_t size)
{
    std::string out;
    const int r = pkgGetManifestValue(node, Str(key), &out);
    pkgCopyOut(out, buffer, size);
    return r;
}
int pkgGetKeyValue(const char* text, const char* key, char* buffer, uint32_t size)
{
    std::string out;
    const int r = pkgGetKeyValue(Str(text), Str(key), &out);
    pkgCopyOut(out, buffer, size);
    return r;
}
int pkgListSubPackages(PackageNode* node, char* buffer, uint32_t size)
{
    std::string out;
    const int r = pkgListSubPackages(node, &out);
    pkgCopyOut(out, buffer, size);
    return r;
}
PackageNode* pkgFindNode(PackageNode* root, const char* path, int32_t index, int* result)
{
    return pkgFindNode(root, Str(path), index, result);
}
PackageNode* pkgFindByPath(PackageNode* root, const char* base, const char* name, int* result)
{
    return pkgFindByPath(root, Str(base), Str(name), result);
}
int pkgSaveToFile(const char* path, PackageNode* node) { return pkgSaveToFile(Str(path), node); }
int pkgExtract(PackageNode* root, const char* owners) { return pkgExtract(root, Str(owners)); }
uint32_t pkgFileDataSize(const char* body) { return pkgFileDataSize(Str(body)); }
int pkgInstallFile(const char* body, const char* source, const char* destination)
{
    return pkgInstallFile(Str(body), Str(source), Str(destination));
}
int pkgInstallFileInPlace(const char* body, const char* path) { return pkgInstallFileInPlace(Str(body), Str(path)); }
int pkgCheckFilters(const char* manifest, const char* device) { return pkgCheckFilters(Str(manifest), Str(device)); }
int pkgReserved(PackageNode* node, const char* text) { return pkgReserved(node, Str(text)); }
