// Compression of file contents, installing one file, walking a tree,
// extracting it under owner directories, and sizes.
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "iecApp/package/FsHelpers.h"
#include "iecApp/package/PackageInternal.h"
#include "qxFile/IgamCompressor.h"

using namespace pkgi;

namespace {

// Packs file contents into a temp folder while manifests are built, turns packed contents back
// into plain files on install, and walks package trees. Extraction and size totals both run
// through pkgWalk: it hands a record to a callback, and the record's data pointer carries the
// caller's owner list or running sum. Extraction writes the stored bytes to their destination
// first and then lets the install step unpack them in place. Packing and unpacking of Pzlib
// contents share one lazily made compressor, so a setting changed on it must be put back. Packing
// has an effect only after a temp folder was set.
std::string g_tempFolder;
uint32_t g_noTempCount = 0;
std::unique_ptr<IgamCompressor> g_compressor;

// Decompressed files are bounded by their manifest's UCSize; a manifest
// without one still gets this bound.
constexpr uint64_t kDefaultOutputLimit = kIgamDefaultLimit;

// Cuts at the last separator of either kind. A bare name gives "", which callers read as having no
// directory to make.
std::string DirPart(const std::string& path)
{
    const size_t s = path.find_last_of("/\\");
    return s == std::string::npos ? "" : path.substr(0, s);
}

std::string BaseName(const std::string& path)
{
    const size_t s = path.find_last_of("/\\");
    return s == std::string::npos ? path : path.substr(s + 1);
}

OSAL_FILE OpenRead(const std::string& path)
{
    return OSAL_createFile(fsPlatformPath(path).c_str(), OSAL_ACCESS_READ, OSAL_SHARE_READ, OSAL_OPEN_EXISTING, 0);
}

// A fresh file: whatever is at path (a link included) is removed first and
// the new one is made exclusively, so nothing is written through a link.
OSAL_FILE CreateFresh(const std::string& path)
{
    if (!fsRemoveFile(path))
        return OSAL_INVALID_FILE;
    return OSAL_createFile(fsPlatformPath(path).c_str(), OSAL_ACCESS_READ | OSAL_ACCESS_WRITE, OSAL_SHARE_READ,
                           OSAL_CREATE_NEW, OSAL_FILE_ATTRIBUTE_NORMAL);
}

bool MakeDirOf(const std::string& path)
{
    std::string dir = DirPart(path);
    return dir.empty() || fsMakeDirs(dir);
}

// Bytes a decompressed content may have: UCSize less the manifest.
uint64_t OutputLimit(const std::string& body)
{
    std::string uc;
    uint32_t v = 0;
    // UCSize counts the whole manifest, but body is the text between the tags, so the tag lengths
    // (11 and 12) are added back. A body of 177 characters makes a manifest of 200, and a UCSize
    // of 0000001200 then leaves 1000 bytes for the content.
    const uint32_t manifestLength = static_cast<uint32_t>(body.size() + std::strlen(kOpen) + std::strlen(kClose));
    // Digits accepts an empty string as 0, so the length test is what rejects an empty or
    // odd-width field.
    if (pkgGetKeyValue(body, "UCSize", &uc) != kPkgOk || !Digits(uc, 0, uc.size(), &v) || uc.size() != 10)
        return kDefaultOutputLimit;
    // A UCSize no larger than the manifest gives a limit of 0; the plain subtraction would wrap to
    // a huge one.
    return v > manifestLength ? v - manifestLength : 0;
}

}  // namespace

const std::string& pkgTempFolder() { return g_tempFolder; }

int pkgSetTempFolder(const std::string& path)
{
    if (path.empty())
        return kPkgEmptyTempFolder;
    std::string p = path;
    if (!fsIsDirectory(p) && !fsMakeDirs(p))
        return kPkgFail;
    // Stored only once the directory exists, so a failed call leaves the previous folder in use.
    g_tempFolder = path;
    return kPkgOk;
}

// The object is made on the first call and reused afterwards. A reference obtained here is valid
// only until pkgFreeSharedCompressor; the next call after that makes a new object.
IgamCompressor& pkgSharedCompressor()
{
    if (!g_compressor)
        g_compressor = std::make_unique<IgamCompressor>(kIgamWorkBuffer);
    return *g_compressor;
}

void pkgFreeSharedCompressor() { g_compressor.reset(); }
bool pkgHasSharedCompressor() { return g_compressor != nullptr; }

// 1 compressed, 0 stored as it is, -1 a compressed file that cannot be
// opened again (build result 1).
int FileRefPkgNode::Compress()
{
    // A folder name shorter than two characters counts as not set, and the content is then stored
    // unpacked.
    if (g_tempFolder.size() < 2) {
        // The low six bits of the counter limit the message to calls 1, 65, 129 and so on, as a
        // build may come here once for every file.
        if ((g_noTempCount & 63u) == 0)
            PKG_DEBUG("Compression Temp Folder NOT set\n");
        ++g_noTempCount;
        return 0;
    }
    std::string temp = g_tempFolder;
    if (!IsSeparator(temp.back()))
        temp += '\\';
    temp += sourceDir;
    // The added "x" stands in for a file name, so that DirPart yields the whole folder when
    // sourceDir ends in a separator: "\tmp\sub\x" gives "\tmp\sub".
    if (!MakeDirOf(temp + "x")) {
        PKG_DEBUG("Unable to create directory - %s", temp.c_str());
        return 0;
    }
    // With folder "\tmp", sourceDir "sub\" and name "a.bin", a Pzlib copy becomes
    // "\tmp\sub\a.bin.Pzlib".
    temp += name + "." + compressionType;
    int status = 0;
    if (compressionType == "Ptarxz") {
        const std::string dir = DirPart(sourcePath);
        // tar changes into the source's directory and gets only the base name, so the archive
        // records no directory part. The list 4, 6 gives the zero-based positions of temp and the
        // directory among the arguments.
        status = fsRunCommand({"tar", "-c", "-J", "-f", temp, "-C", dir.empty() ? "\\" : dir, BaseName(sourcePath)},
                              {4, 6});
    } else {
        const OSAL_FILE in = OpenRead(sourcePath);
        if (!OSAL_fileValid(in)) {
            PKG_DEBUG("Unable to open input file %s %d", sourcePath.c_str(), in);
            status = 1;
        } else {
            const OSAL_FILE out = CreateFresh(temp);
            if (!OSAL_fileValid(out)) {
                PKG_DEBUG("Unable to create compressed file %s %d", temp.c_str(), out);
                status = 1;
            } else {
                status = pkgSharedCompressor().CompressFile(in, out);
                OSAL_closeFile(out);
            }
            OSAL_closeFile(in);
        }
    }
    // Failed packing does not fail the build: the partial output is removed and 0 tells
    // buildManifest to store the content as it is.
    if (status != 0) {
        PKG_DEBUG("Unable to perform compression - %s %d", sourcePath.c_str(), status);
        fsRemoveFile(temp);
        return 0;
    }
    tempPath = temp;
    // From here the node's destructor closes the handle and deletes the temp file, also when the
    // reopening below fails.
    ownsTemp = true;
    compressedFile = OpenRead(temp);
    if (!OSAL_fileValid(compressedFile)) {
        PKG_DEBUG("Failed to open %s\n", temp.c_str());
        return -1;
    }
    // buildManifest adds this size to the manifest's to get Size. A valid compressedFile also
    // tells a later rebuild that packing is already done.
    compressedSize = static_cast<uint32_t>(OSAL_getFileSize(compressedFile));
    return 1;
}

// Content of any type other than Ptarxz or Pzlib is just moved. Packed content is unpacked to a
// ".tmp" neighbour and renamed over the destination only after success, so a failed unpacking does
// not replace what is there. This also allows source and destination to be the same path.
int pkgInstallFile(const std::string& body, const std::string& source, const std::string& destination)
{
    std::string ctype;
    pkgGetKeyValue(body, "CType", &ctype);
    if (ctype != "Ptarxz" && ctype != "Pzlib") {
        // Stored content installed in place is already where it belongs.
        if (source == destination)
            return kPkgOk;
        if (!MakeDirOf(destination))
            return kPkgCannotMakeDir;
        const int r = OSAL_moveFile(fsPlatformPath(source).c_str(), fsPlatformPath(destination).c_str());
        if (r != 0) {
            PKG_DEBUG("Failed to rename %s to %s  %d", source.c_str(), destination.c_str(), r);
            return kPkgCannotMove;
        }
        return kPkgOk;
    }
    const std::string temp = destination + ".tmp";
    if (!MakeDirOf(destination))
        return kPkgCannotMakeDir;
    const uint64_t limit = OutputLimit(body);
    int status = 0;
    bool over = false;
    if (ctype == "Ptarxz") {
        // CreateFresh clears whatever had the temp name. The handle is closed again because the
        // command's output is directed to the path, not to this handle.
        const OSAL_FILE t = CreateFresh(temp);
        if (!OSAL_fileValid(t)) {
            status = 1;
        } else {
            OSAL_closeFile(t);
            // With -O tar writes the unpacked bytes to its standard output, which goes to temp
            // under the limit. Position 4 is the source path.
            status = fsRunCommand({"tar", "-x", "-J", "-f", source, "-O"}, {4}, FsRunOutput{temp, limit});
            over = status == kFsOutputOverLimit;
            struct stat st {};
            // A run that reports success is still measured on disk, so a result larger than the
            // limit is refused in that case too.
            if (status == 0 && ::stat(fsPlatformPath(temp).c_str(), &st) == 0)
                over = static_cast<uint64_t>(st.st_size) > limit;
        }
    } else {
        const OSAL_FILE in = OpenRead(source);
        if (!OSAL_fileValid(in)) {
            PKG_DEBUG("Unable to open compressed file %s %d", source.c_str(), in);
            status = 1;
        } else {
            const OSAL_FILE out = CreateFresh(temp);
            if (!OSAL_fileValid(out)) {
                PKG_DEBUG("Unable to create uncompressed file %s %d", temp.c_str(), out);
                status = 1;
            } else {
                IgamCompressor& igam = pkgSharedCompressor();
                igam.SetOutputLimit(limit);
                status = igam.DecompressFile(in, out);
                // The compressor is shared, so the limit of this one file must not stay behind for
                // the next user.
                igam.SetOutputLimit(kIgamDefaultLimit);
                OSAL_closeFile(out);
            }
            OSAL_closeFile(in);
        }
    }
    if (over) {
        // the content unpacks past what its manifest announces
        status = status == 0 ? 1 : status;
        fsRemoveFile(temp);
    }
    if (status != 0) {
        PKG_DEBUG("system call %d", status);
        return kPkgDecompressFailed;
    }
    if (OSAL_moveFile(fsPlatformPath(temp).c_str(), fsPlatformPath(destination).c_str()) != 0)
        return kPkgCannotMove;
    return kPkgOk;
}

int pkgInstallFileInPlace(const std::string& body, const std::string& path) { return pkgInstallFile(body, path, path); }

// ---- Walk -------------------------------------------------------------------------

namespace {

// The first non-zero error ends the callbacks for the whole walk and becomes pkgWalk's result.
struct WalkState {
    PkgWalkCallback onPackage;
    PkgWalkCallback onFile;
    int error = 0;
};

// Names of the sub-packages; a package without any has an empty list.
int SubNames(PackageNode* node, std::string* out)
{
    const int r = pkgListSubPackages(node, out);
    return r == kPkgNothing ? kPkgOk : r;
}

// Pairs the names in subNames with children by position: one listed name uses up one index in
// taken, so the two must advance together. For "a;b;" the first round takes "a" and moves namePos
// to 2, the second takes "b" and moves it to 4, the end.
void WalkLevel(PkgWalkRecord* level, WalkState& w)
{
    for (;;) {
        if (level->namePos >= level->subNames.size())
            return;
        const size_t e = level->subNames.find(';', level->namePos);
        const std::string listed = level->subNames.substr(
            level->namePos, e == std::string::npos ? std::string::npos : e - level->namePos);
        // Advanced before any continue below, otherwise the loop would see the same name again.
        level->namePos = e == std::string::npos ? level->subNames.size() : e + 1;
        if (listed.empty())
            return;
        PackageNode* child = level->node->getChildNode("", level->taken++);
        // After an error the remaining names are used up without callbacks, which lets the loop
        // end normally.
        if (!child || w.error != 0)
            continue;
        // The record lives on this stack frame and points to the caller's, so a callback may
        // follow the parent chain but must not keep the pointer.
        PkgWalkRecord rec;
        rec.parent = level;
        rec.node = child;
        rec.name = listed;
        rec.data = level->data;
        const int r = pkgGetManifestValue(child, "PackageType", &rec.packageType);
        if (r != kPkgOk) {
            w.error = r;
            continue;
        }
        if (rec.packageType == "File") {
            if (w.onFile)
                w.error = w.onFile(&rec);
            continue;
        }
        // Filled before onPackage runs, so the callback already sees the names of the
        // sub-packages.
        w.error = SubNames(child, &rec.subNames);
        if (w.error == 0 && w.onPackage)
            w.error = w.onPackage(&rec);
        if (w.error == 0)
            WalkLevel(&rec, w);
        pkgRelease(&child);
    }
}

}  // namespace

// Visits a package before its children. A callback that returns non-zero stops the walk, and that
// value is returned.
int pkgWalk(PackageNode* root, PkgWalkCallback onPackage, PkgWalkCallback onFile, void* data)
{
    PkgWalkRecord rec;
    rec.node = root;
    rec.data = data;
    int r = pkgGetManifestValue(root, "PackageType", &rec.packageType);
    if (r != kPkgOk)
        return r;
    r = pkgGetManifestValue(root, "Name", &rec.name);
    if (r != kPkgOk)
        return r;
    // A file has no children, so a file as root means a single callback.
    if (rec.packageType == "File")
        return onFile ? onFile(&rec) : 0;
    r = SubNames(root, &rec.subNames);
    if (r != kPkgOk)
        return r;
    if (onPackage && (r = onPackage(&rec)) != 0)
        return r;
    WalkState w{onPackage, onFile};
    WalkLevel(&rec, w);
    return w.error;
}

// ---- Extraction -------------------------------------------------------------------

namespace {

bool IsOwnerWord(const std::string& n) { return n == "Boot" || n == "OS" || n == "App" || n == "Config"; }

// Takes the node's own Owner, else goes up to the nearest ancestor that has an Owner or is itself
// named like an owner. Failing both, the topmost ancestor's name is used: for Sys, Lib, file the
// key is "Sys", while for Sys, App, file it is "App".
std::string OwnerKey(PkgWalkRecord* rec)
{
    std::string owner;
    if (pkgGetManifestValue(rec->node, "Owner", &owner) != kPkgOk) {
        std::string farthest;
        for (PkgWalkRecord* a = rec->parent; a; a = a->parent) {
            if (pkgGetManifestValue(a->node, "Owner", &owner) == kPkgOk)
                break;
            if (IsOwnerWord(a->name)) {
                owner = a->name;
                break;
            }
            farthest = a->name;
        }
        if (owner.empty())
            owner = farthest;
    }
    // Only the part before the first '/' is the key, so "OS/fonts" gives "OS". A backslash is
    // looked for only when there is no '/'.
    size_t cut = owner.find('/');
    if (cut == std::string::npos)
        cut = owner.find('\\');
    return owner.substr(0, cut);
}

// True when a component at or below base (base itself excluded) is a link.
bool LinkBelow(const std::string& base, const std::string& path)
{
    for (size_t i = base.size(); i < path.size(); ++i)
        if (IsSeparator(path[i]) && i > base.size() && fsIsLink(path.substr(0, i)))
            return true;
    return fsIsLink(path);
}

bool SafeLinkTarget(const std::string& target)
{
    return pkgIsSafeRelativePath(target);
}

// Callback for pkgWalk; data points to the text that maps owner keys to base directories. The path
// is checked before anything is made on disk, then the content is streamed to it and unpacked
// there.
int ExtractFile(PkgWalkRecord* rec)
{
    const std::string& owners = *static_cast<const std::string*>(rec->data);
    std::string body;
    int r = getManifestBody(rec->node, &body);
    if (r != kPkgOk)
        return r;
    std::string base;
    pkgGetKeyValue(owners, OwnerKey(rec), &base);
    if (base.empty())
        return kPkgNoBase;
    std::string filePath, fileName, modeText;
    pkgGetKeyValue(body, "FilePath", &filePath);
    pkgGetKeyValue(body, "Name", &fileName);
    // names come from the package: they must stay below the base
    if (fileName.find_first_of("/\\") != std::string::npos || !pkgIsSafeRelativePath(fileName) ||
        (!filePath.empty() && !pkgIsSafeRelativePath(filePath)))
        return kPkgCannotCreate;
    std::string dest = base;
    if (!IsSeparator(dest.back()))
        dest += '\\';
    dest += filePath;
    if (!IsSeparator(dest.back()))
        dest += '\\';
    dest += fileName;
    uint32_t mode = 0;
    // FileMode is decimal text, so a symbolic link with mode 0120777 reads 0000041471.
    const bool link = pkgGetKeyValue(body, "FileMode", &modeText) == kPkgOk && Digits(modeText, 0, modeText.size(), &mode) &&
                      S_ISLNK(mode);
    // never through a link that an earlier entry made
    if (LinkBelow(base, DirPart(dest)) || (!link && (fsIsLink(dest) || fsIsLink(dest + ".tmp"))))
        return kPkgCannotCreate;
    if (!MakeDirOf(dest))
        return kPkgCannotMakeDir;
    if (link) {
        std::string target;
        uint8_t block[1000];
        uint32_t n = 0;
        // Mode 2 asks for content without the manifest. The first call passes 0, which rewinds the
        // node; later calls pass a non-zero count, which continues. The end of the content shows
        // as a result other than kPkgOk.
        for (uint32_t done = 0; rec->node->readData(done, 2, block, sizeof block, &n) == kPkgOk && n > 0; done += n) {
            target.append(reinterpret_cast<char*>(block), n);
            if (target.size() > 4096)
                return kPkgNoBase;
        }
        // The target is checked before the old entry is removed, so a refused link leaves the disk
        // as it was.
        if (!SafeLinkTarget(target) || !fsRemoveFile(dest) ||
            OSAL_createSymbolicLink(target.c_str(), fsPlatformPath(dest).c_str()) != 0)
            return kPkgNoBase;
        return kPkgOk;
    }
    const OSAL_FILE out = CreateFresh(dest);
    if (!OSAL_fileValid(out))
        return kPkgCannotCreate;
    uint8_t block[1000];
    uint32_t n = 0;
    bool written = true;
    for (uint32_t done = 0; rec->node->readData(done, 2, block, sizeof block, &n) == kPkgOk && n > 0; done += n) {
        uint32_t w = 0;
        if (OSAL_writeFile(out, block, n, &w) != 0 || w != n) {
            written = false;
            break;
        }
    }
    // Must be closed before the install step, which reopens this path and renames over it.
    OSAL_closeFile(out);
    if (!written)
        return kPkgCannotCreate;
    return pkgInstallFileInPlace(body, dest);
}

// A package adds only its manifest, since its contents are counted when the walk reaches the
// children.
int AddPackageSize(PkgWalkRecord* rec)
{
    *static_cast<uint32_t*>(rec->data) += rec->node->manifestSize;
    return 0;
}

int AddFileSize(PkgWalkRecord* rec)
{
    std::string body;
    getManifestBody(rec->node, &body);
    *static_cast<uint32_t*>(rec->data) += pkgFileDataSize(body);
    return 0;
}

}  // namespace

int pkgExtract(PackageNode* root, const std::string& owners)
{
    // The walk passes data as a non-const pointer, so it gets a local copy, which lives until
    // pkgWalk returns.
    std::string text = owners;
    return pkgWalk(root, nullptr, ExtractFile, &text);
}

uint32_t pkgTotalSize(PackageNode* root)
{
    uint32_t sum = 0;
    pkgWalk(root, AddPackageSize, AddFileSize, &sum);
    return sum;
}

// Gives the unpacked size of a file, manifest included, or 0xFFFFFFFF when the body is no file
// manifest with a ten-digit Size. Size 0000000500 with CType Pzlib and UCSize 0000001200 gives
// 1200; with CType none it gives 500.
uint32_t pkgFileDataSize(const std::string& body)
{
    std::string type, size, ctype, uc;
    uint32_t v = 0;
    if (pkgGetKeyValue(body, "PackageType", &type) != kPkgOk || type != "File" ||
        pkgGetKeyValue(body, "Size", &size) != kPkgOk || size.size() != 10 || !Digits(size, 0, 10, &v))
        return 0xFFFFFFFFu;
    uint32_t u = 0;
    if (pkgGetKeyValue(body, "CType", &ctype) == kPkgOk && ctype != "none" &&
        pkgGetKeyValue(body, "UCSize", &uc) == kPkgOk && uc.size() == 10 && Digits(uc, 0, 10, &u))
        return u;
    return v;
}
