// Package nodes: the byte format, manifests, CRCs, streaming and the
// lazily read children of a stored package.
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "iecApp/package/Crc32c.h"
#include "iecApp/package/FsHelpers.h"
#include "iecApp/package/PackageInternal.h"

using namespace pkgi;

// Builds, reads, checks and streams the nodes of a package tree. A RamPkgNode keeps its children
// in memory, while a FileRefPkgNode stands either for a source file to be packed or for a byte
// range of a stored package whose children are found by scanning. Manifests are built from the
// bottom up, because a parent's Size and CRC cover the manifests and contents below it. The
// readData and updateCrc methods must send and sum bytes in the same order, manifest first and
// then content, or a stored CRC would not match. Children are held by reference count; parent
// pointers are not counted.
uint32_t PackageNode::totalObjects = 0;

namespace pkgi {

// Ten digits hold the largest 32-bit value, 4294967295, so the text fits a ten-character
// placeholder exactly and filling it in does not change the manifest's length.
std::string Dec10(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%010u", v);
    return b;
}

std::string Hex8(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

bool ReadAt(OSAL_FILE file, uint64_t offset, void* buffer, uint32_t length, uint32_t* got)
{
    *got = 0;
    // Seeks before reading because several nodes can share one handle, so the current file
    // position means nothing.
    if (!OSAL_fileValid(file) || OSAL_setFilePointer(file, static_cast<int64_t>(offset), 0, nullptr) != 0)
        return false;
    return OSAL_readFile(file, buffer, length, got) == 0;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The order matters: the content CRC goes in first because the manifest CRC covers it. The
// manifest CRC is taken while its own field is still empty, and its 8 digits are then inserted,
// which lengthens the manifest by 8.
void FinishManifest(std::string& m, uint32_t contentCrc)
{
    const size_t c = m.find("CRC32C:########;");
    if (c != std::string::npos)
        m.replace(c + 7, 8, Hex8(Crc32c::finish(contentCrc)));
    const uint32_t mcrc = Crc32c::finish(Crc32c::update(Crc32c::init(), m.data(), static_cast<uint32_t>(m.size())));
    const size_t p = m.rfind("MCRC32C:;");
    if (p != std::string::npos)
        m.insert(p + 8, Hex8(mcrc));
}

// Uses the first match of marker anywhere in the text. A field without a closing ';' counts as
// missing; found is what tells an empty value from a missing one.
std::string FieldAfter(const std::string& text, const char* marker, bool* found)
{
    const size_t p = text.find(marker);
    if (found)
        *found = p != std::string::npos;
    if (p == std::string::npos)
        return "";
    const size_t b = p + std::strlen(marker);
    const size_t e = text.find(';', b);
    if (e == std::string::npos) {
        if (found)
            *found = false;
        return "";
    }
    return text.substr(b, e - b);
}

// On failure *value is left alone. Zero digits succeed with the value 0, so callers that need a
// certain width check it themselves.
bool Digits(const std::string& text, size_t pos, size_t digits, uint32_t* value)
{
    if (pos + digits > text.size())
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits can reach 9999999999, which the 64-bit sum holds but the result cannot, so such a
    // number is refused.
    if (v > 0xFFFFFFFFu)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Takes exactly eight digits in either case, which fill 32 bits without overflow; *value changes
// only on success.
bool HexDigits(const std::string& text, size_t pos, uint32_t* value)
{
    if (pos + 8 > text.size())
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < 8; ++i) {
        const char c = text[pos + i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else
            return false;
        v = v << 4 | d;
    }
    *value = v;
    return true;
}

// When the field is missing or misplaced, *computed keeps the marker 0xDEADBEEF. Otherwise it
// holds the CRC found, also when that differs from the stored one.
bool CheckManifestCrc(const std::string& m, uint32_t* computed)
{
    *computed = 0xDEADBEEFu;
    const size_t p = m.find("MCRC32C:");
    if (p == std::string::npos)
        return false;
    const size_t digits = p + 8;
    const std::string tail = std::string(";") + kClose;
    // The field must be the last one: after its 8 digits exactly ";</manifest>;" has to remain.
    if (digits + 8 + tail.size() != m.size() || m.compare(digits + 8, tail.size(), tail) != 0)
        return false;
    // Sums the text up to the digits and then the tail, skipping the digits themselves. That is
    // the text FinishManifest summed before inserting them.
    uint32_t crc = Crc32c::update(Crc32c::init(), m.data(), static_cast<uint32_t>(digits));
    crc = Crc32c::update(crc, tail.data(), static_cast<uint32_t>(tail.size()));
    *computed = Crc32c::finish(crc);
    uint32_t stored = 0;
    return HexDigits(m, digits, &stored) && stored == *computed;
}

bool ContentCrcField(const std::string& m, uint32_t* value)
{
    const size_t p = m.find("CRC32C:");
    // The search also hits the end of "MCRC32C:". If the first hit follows an 'M', there is no
    // content field ahead of the manifest's own.
    if (p == std::string::npos || (p > 0 && m[p - 1] == 'M'))
        return false;
    return HexDigits(m, p + 7, value);
}

// A node that nobody ever held has a count of 0 and is deleted as well, so the caller must not use
// the pointer afterwards.
void Unref(PackageNode* node)
{
    if (!node)
        return;
    if (node->refCount > 0)
        --node->refCount;
    if (node->refCount == 0)
        delete node;
}

}  // namespace pkgi

// ---- PackageNode ------------------------------------------------------------

PackageNode::PackageNode() { ++totalObjects; }

// The count starts at 0 because nobody holds the copy yet. Class-specific state such as children
// and handles is left to the derived constructors.
PackageNode::PackageNode(const PackageNode& o)
    : refCount(0),
      parent(o.parent),
      packageType(o.packageType),
      compressionType(o.compressionType),
      manifest(o.manifest),
      fileOffset(o.fileOffset),
      readPosition(o.readPosition),
      manifestSize(o.manifestSize),
      totalSize(o.totalSize),
      uncompressedTotal(o.uncompressedTotal),
      contentSize(o.contentSize),
      compressedSize(o.compressedSize),
      extraFields(o.extraFields),
      name(o.name),
      manifestInMemory(o.manifestInMemory),
      ownsFile(o.ownsFile),
      sourcePath(o.sourcePath),
      fileMode(o.fileMode),
      isLink(o.isLink),
      filePath(o.filePath)
{
    ++totalObjects;
}

PackageNode::~PackageNode() { --totalObjects; }

// Goes from the node up to the root, since each parent's Size and CRC depend on the manifest just
// rebuilt below it.
void rebuildManifests(PackageNode* node)
{
    for (PackageNode* n = node; n; n = n->parent)
        n->buildManifest();
}

namespace {

// Copies manifest bytes from the read position; answers how many.
uint32_t CopyManifest(PackageNode& n, uint8_t* buffer, uint32_t size)
{
    // A small buffer gets the manifest over several calls: 300 bytes with room for 200 go out as
    // 200 and then 100, after which this answers 0.
    if (n.readPosition >= n.manifestSize)
        return 0;
    const uint32_t k = std::min(n.manifestSize - n.readPosition, size);
    std::memcpy(buffer, n.manifest.data() + n.readPosition, k);
    n.readPosition += k;
    return k;
}

// The fields go into the manifest as they are, with ';' added. A ';' inside one would end it early
// for a reader.
std::string ExtraText(const PackageNode& n)
{
    std::string s;
    for (const auto& f : n.extraFields)
        s += f + ";";
    return s;
}

}  // namespace

// ---- RamPkgNode ---------------------------------------------------------------

RamPkgNode::RamPkgNode() { packageType = "Package"; }

RamPkgNode::RamPkgNode(const RamPkgNode& o, bool share) : PackageNode(o), cursor(o.cursor), cursorOffset(o.cursorOffset)
{
    // no package holds the copy: a rebuild must not reach the original's
    // parent, which may be gone by then
    parent = nullptr;
    // A shared copy takes a hold on the same child nodes, whose parent pointers stay with the
    // original. Without share the copy starts with no children.
    if (share) {
        children = o.children;
        for (PackageNode* c : children)
            ++c->refCount;
    }
}

RamPkgNode::~RamPkgNode()
{
    for (PackageNode* c : children) {
        // A shared child may belong to another package, whose parent pointer must survive this
        // destructor.
        if (c->parent == this)
            c->parent = nullptr;
        Unref(c);
    }
}

PackageNode* RamPkgNode::clone(bool share) { return new RamPkgNode(*this, share); }

// Writes the manifest with placeholders, then fills in Size and the CRCs from the children, whose
// own manifests must be up to date by then.
int RamPkgNode::buildManifest()
{
    if (name.empty())
        return kPkgFail;
    char count[16];
    std::snprintf(count, sizeof count, "%010d", static_cast<int>(children.size()));
    std::string m = std::string(kOpen) + "Size:##########;PackageType:Package;NumSubPkgs:" + count + ";Name:" + name +
                    ";" + ExtraText(*this) + "CRC32C:########;MCRC32C:;" + kClose;
    // a reader looks for the end of a manifest within its first 999 bytes
    if (m.size() + 8 > kPkgMaxManifest)
        return kPkgFail;
    // The extra 8 are the MCRC32C digits, which FinishManifest inserts only later but Size must
    // already count.
    manifestSize = static_cast<uint32_t>(m.size() + 8);
    uint32_t total = manifestSize;
    uint32_t crc = Crc32c::init();
    // A manifest of 150 bytes with children of 400 and 250 gives a Size of 800.
    for (PackageNode* c : children) {
        crc = c->updateCrc(crc);
        total += c->totalSize;
    }
    // The first run of ten '#' belongs to Size; the CRC32C placeholder has only eight and is left
    // for FinishManifest.
    m.replace(m.find("##########"), 10, Dec10(total));
    FinishManifest(m, crc);
    manifest = m;
    totalSize = uncompressedTotal = total;
    return kPkgOk;
}

// Manifest first, then the children depth first: the order in which readData sends them.
uint32_t RamPkgNode::updateCrc(uint32_t crc)
{
    crc = Crc32c::update(crc, manifest.data(), static_cast<uint32_t>(manifest.size()));
    for (PackageNode* c : children)
        crc = c->updateCrc(crc);
    return crc;
}

// The first child that fits either the name or the index wins. Pass "" to go by index and -1 to go
// by name. The pointer is borrowed, as no count is added.
PackageNode* RamPkgNode::getChildNode(const std::string& n, int32_t index)
{
    for (size_t i = 0; i < children.size(); ++i)
        if (children[i]->name == n || static_cast<int64_t>(i) == index)
            return children[i];
    return nullptr;
}

int RamPkgNode::addChildNode(PackageNode* child, bool allowDuplicate)
{
    if (!child)
        return kPkgFail;
    // a package inside itself would make every walk endless
    for (PackageNode* a = this; a; a = a->parent)
        if (a == child)
            return kPkgFail;
    // Two files clash only when both path and name agree, so "a.txt" may occur under two
    // FilePaths. In any other pairing, a file beside a package included, the name alone decides.
    if (!allowDuplicate) {
        const bool childFile = child->packageType == "File";
        for (PackageNode* c : children) {
            if (childFile && c->packageType == "File") {
                if (c->filePath == child->filePath && c->name == child->name) {
                    std::printf("addChildNode error - %s file subpackage already exists in %s\n", child->name.c_str(),
                                name.c_str());
                    return kPkgDuplicate;
                }
            } else if (c->name == child->name) {
                std::printf("addChildNode error - %s subpackage already exists in %s\n", child->name.c_str(),
                            name.c_str());
                return kPkgDuplicate;
            }
        }
    }
    // This package's own hold, given back by removeChildNode or the destructor.
    ++child->refCount;
    children.push_back(child);
    child->parent = this;
    // Size and CRC of this package and of those above it changed with the new child.
    rebuildManifests(this);
    return kPkgOk;
}

// Removes every child of that name, not just the first. After an erase the next child has moved to
// index i, so i stays.
int RamPkgNode::removeChildNode(const std::string& n)
{
    bool removed = false;
    for (size_t i = 0; i < children.size();) {
        if (children[i]->name == n) {
            PackageNode* c = children[i];
            children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
            // Cleared before Unref, which may delete the child.
            if (c->parent == this)
                c->parent = nullptr;
            Unref(c);
            removed = true;
        } else {
            ++i;
        }
    }
    // The cursor is an index into children and no longer fits after an erase; a stream in progress
    // has to start again with cont 0.
    cursor = 0;
    cursorOffset = 0;
    return removed ? kPkgOk : kPkgNoSuchChild;
}

// Recomputes both CRCs and reports them even when the check fails, so a caller can show what was
// found. A missing content field makes the manifest value 0xDEADBEEF.
int RamPkgNode::verifyCrc(uint32_t* contentCrc, uint32_t* manifestCrc)
{
    uint32_t mcrc = 0;
    const bool manifestOk = CheckManifestCrc(manifest, &mcrc);
    uint32_t crc = Crc32c::init();
    for (PackageNode* c : children)
        crc = c->updateCrc(crc);
    crc = Crc32c::finish(crc);
    uint32_t stored = 0;
    const bool contentOk = ContentCrcField(manifest, &stored) && stored == crc;
    if (!ContentCrcField(manifest, &stored))
        mcrc = 0xDEADBEEFu;
    if (manifestCrc)
        *manifestCrc = mcrc;
    if (contentCrc)
        *contentCrc = crc;
    return manifestOk && contentOk ? kPkgOk : kPkgFail;
}

// Streams the package in pieces. A cont of 0 starts over and any other value continues at the
// saved position. In mode, bit 1 asks for the manifest and bit 2 for the children.
int RamPkgNode::readData(uint32_t cont, uint32_t mode, uint8_t* buffer, uint32_t size, uint32_t* count)
{
    *count = 0;
    if (manifest.empty())
        return kPkgFail;
    if (cont == 0) {
        // Without the manifest bit the manifest counts as already sent, so the content test below
        // passes at once.
        readPosition = (mode & 1) ? 0 : manifestSize;
        cursor = 0;
        cursorOffset = 0;
    }
    uint32_t done = (mode & 1) ? CopyManifest(*this, buffer, size) : 0;
    // Leaves here when no content is wanted or when the buffer filled up before the manifest was
    // complete; children must not start until all of it is out.
    if (!(mode & 2) || readPosition < manifestSize) {
        PKG_DEBUG("Pkg error -not enough room to copy data");
        *count = done;
        return done ? kPkgOk : kPkgFail;
    }
    int last = kPkgFail;
    while (cursor < children.size() && done < size) {
        uint32_t n = 0;
        const uint32_t room = size - done;
        // The child's own manifest is part of this package's content, hence mode 3. A cursorOffset
        // of 0 makes the child start from its beginning.
        last = children[cursor]->readData(cursorOffset, 3, buffer + done, room, &n);
        if (last == kPkgOk && n > 0) {
            done += n;
            readPosition += n;
            // A child that fills the room may have more, so the cursor stays on it. With room for
            // 1000, a child of 1500 bytes gives 1000 now and 500 on the next call, and then the
            // next child follows.
            if (n == room) {
                cursorOffset += n;
                break;
            }
        } else {
            PKG_DEBUG("Pkg Error - irc %d read_data %u", last, n);
        }
        ++cursor;
        cursorOffset = 0;
    }
    *count = done;
    if (done > 0)
        return kPkgOk;
    // No bytes must not look like success, because callers loop until the result is something
    // other than kPkgOk.
    return last == kPkgOk ? kPkgFail : last;
}

std::string RamPkgNode::getSubPackageNames(int* result)
{
    std::string s;
    for (PackageNode* c : children)
        s += c->name + ";";
    if (result)
        *result = children.empty() ? kPkgNothing : kPkgOk;
    return s;
}

// ---- FileRefPkgNode -------------------------------------------------------------

FileRefPkgNode::FileRefPkgNode(OSAL_FILE f, uint32_t offset, bool inMemory, const std::string& source) : file(f)
{
    fileOffset = offset;
    manifestInMemory = inMemory;
    sourcePath = source;
    // A source file: the node takes over the handle and closes it later. The manifest stays empty
    // until buildManifest.
    if (inMemory) {
        packageType = "File";
        ownsFile = true;
        return;
    }
    // a stored node: its manifest ends within the first 999 bytes
    std::string text(kPkgMaxManifest, '\0');
    uint32_t got = 0;
    // A failed read is treated as empty text, so the parse below gives up and the manifest stays
    // empty, which readData answers with kPkgFail.
    if (!ReadAt(file, offset, text.data(), kPkgMaxManifest, &got))
        got = 0;
    text.resize(got);
    // The closing tag must lie within the bytes read and the opening tag exactly at the offset,
    // otherwise this is not the start of a node.
    const size_t end = text.find(kClose);
    if (end == std::string::npos || text.compare(0, std::strlen(kOpen), kOpen) != 0)
        return;
    manifest = text.substr(0, end + std::strlen(kClose));
    manifestSize = static_cast<uint32_t>(manifest.size());
    bool found = false;
    name = FieldAfter(manifest, "Name:", &found);
    if (!found)
        return;
    // UCSize contains the same marker, but buildManifest writes Size first, so the first hit is
    // the right one.
    const size_t s = manifest.find("Size:");
    if (s == std::string::npos || !Digits(manifest, s + 5, 10, &totalSize))
        return;
    packageType = FieldAfter(manifest, "PackageType:");
    uint32_t mode = 0;
    const size_t m = manifest.find("FileMode:");
    if (m != std::string::npos && Digits(manifest, m + 9, 10, &mode)) {
        fileMode = mode;
        isLink = S_ISLNK(mode);
    }
    uncompressedTotal = totalSize;
}

// The copy uses the original's handles and temp file without owning them, so they work only as
// long as the original is alive. Cached children are shared and counted.
FileRefPkgNode::FileRefPkgNode(const FileRefPkgNode& o)
    : PackageNode(o),
      file(o.file),
      compressedFile(o.compressedFile),
      sourceDir(o.sourceDir),
      tempPath(o.tempPath),
      ownsTemp(false),
      childCache(o.childCache),
      linkText(o.linkText)
{
    ownsFile = false;
    parent = nullptr;
    for (PackageNode* c : childCache)
        ++c->refCount;
}

FileRefPkgNode::~FileRefPkgNode()
{
    for (PackageNode* c : childCache)
        Unref(c);
    if (ownsFile && OSAL_fileValid(file))
        OSAL_closeFile(file);
    // Only the node that made the temp file removes it, and it closes its handle first.
    if (ownsTemp) {
        if (OSAL_fileValid(compressedFile))
            OSAL_closeFile(compressedFile);
        if (!tempPath.empty())
            fsRemoveFile(tempPath);
    }
}

// A stored package cannot take children, so an unshared clone becomes a RamPkgNode filled from the
// manifest fields, without the stored children. Files and shared clones remain references to the
// same data.
PackageNode* FileRefPkgNode::clone(bool share)
{
    if (!share && packageType != "File") {
        auto* p = new RamPkgNode();
        std::string body;
        if (getManifestBody(this, &body) == kPkgOk)
            setManifestFields(p, body);
        return p;
    }
    return new FileRefPkgNode(*this);
}

// Reads from the start of the handle, so it fits only nodes built from a source file, not byte
// ranges of a stored package. A packed copy takes precedence because its bytes are the ones
// stored. On a failed read ok turns false and the CRC covers the bytes read so far.
uint32_t FileRefPkgNode::ContentCrc(uint32_t crc, bool* ok)
{
    *ok = true;
    // The content of a link is its target text, not the file it points to.
    if (isLink && manifestInMemory)
        return Crc32c::update(crc, linkText.data(), static_cast<uint32_t>(linkText.size()));
    const OSAL_FILE f = OSAL_fileValid(compressedFile) ? compressedFile : file;
    std::unique_ptr<uint8_t[]> block(new uint8_t[kBlock]);
    uint64_t at = 0;
    for (;;) {
        uint32_t got = 0;
        if (!ReadAt(f, at, block.get(), kBlock, &got)) {
            *ok = false;
            break;
        }
        if (got == 0)
            break;
        crc = Crc32c::update(crc, block.get(), got);
        at += got;
    }
    return crc;
}

int FileRefPkgNode::buildManifest()
{
    // A stored node keeps the manifest it was read with, since its bytes are already fixed in the
    // file.
    if (!manifestInMemory) {
        isLink = S_ISLNK(fileMode);
        return kPkgOk;
    }
    if (name.empty())
        return kPkgFail;
    int result = kPkgOk;
    std::string m = std::string(kOpen) + "Size:##########;PackageType:File;Name:" + name + ";";
    if (!filePath.empty())
        m += "FilePath:" + filePath + ";";
    bool typed = false;  // CType and UCSize are written
    // A packed copy from an earlier build is used again, so adding siblings does not pack the file
    // a second time.
    if (OSAL_fileValid(compressedFile)) {
        typed = true;
    } else {
        const int64_t fsize = OSAL_fileValid(file) ? OSAL_getFileSize(file) : -1;
        if (fsize < 0) {
            contentSize = 0;
        } else if (compressionType != "Ptarxz" && compressionType != "Pzlib") {
            contentSize = static_cast<uint32_t>(fsize);
            // A type such as "none" is recorded in the manifest although the content is stored as
            // it is, so the packed size equals the plain one.
            if (!compressionType.empty() && compressionType[0] != 'P') {
                compressedSize = contentSize;
                typed = true;
            }
        } else {
            contentSize = static_cast<uint32_t>(fsize);
            const int c = Compress();
            if (c < 0)
                result = kPkgFail;
            // When Compress answers 0 the manifest gets no CType, and a reader takes the content
            // as plain.
            typed = c > 0;
        }
    }
    if (typed)
        m += "CType:" + compressionType + ";UCSize:##########;";
    m += ExtraText(*this) + "FileMode:##########;CRC32C:########;MCRC32C:;" + kClose;
    if (m.size() + 8 > kPkgMaxManifest)
        return kPkgFail;
    const std::string host = fsPlatformPath(sourcePath);
    fileMode = OSAL_getFileMode(host.c_str());
    if (fileMode == 0) {
        PKG_DEBUG("Failed OSAL_getFileMode() on %s\n", sourcePath.c_str());
        result = kPkgFail;
        isLink = false;
    } else {
        // Looked up by field name because Size and UCSize still hold the same ten '#' at this
        // point.
        m.replace(m.find("FileMode:##########") + 9, 10, Dec10(fileMode));
        isLink = S_ISLNK(fileMode);
        if (isLink) {
            linkText = OSAL_readSymbolicLink(host.c_str());
            // Replaces the size taken from the handle, since what gets stored for a link is the
            // target text.
            contentSize = static_cast<uint32_t>(linkText.size());
            if (linkText.empty()) {
                PKG_DEBUG("Failed OSAL_getSymbolicLinkSize() on %s\n", sourcePath.c_str());
                result = kPkgFail;
            }
        }
    }
    manifestSize = static_cast<uint32_t>(m.size() + 8);
    // With 5000 bytes of content packed to 1200 and a manifest of 250, Size becomes 1450 and
    // UCSize 5250.
    if (typed && !isLink) {
        totalSize = compressedSize + manifestSize;
        uncompressedTotal = manifestSize + contentSize;
    } else {
        totalSize = uncompressedTotal = manifestSize + contentSize;
    }
    // Size stands first in the manifest, so the first run of ten '#' is its placeholder.
    m.replace(m.find("##########"), 10, Dec10(totalSize));
    const size_t uc = m.find("UCSize:##########");
    if (uc != std::string::npos)
        m.replace(uc + 7, 10, Dec10(uncompressedTotal));
    bool ok = true;
    // Comes last because the manifest CRC must cover the final sizes and mode.
    const uint32_t crc = ContentCrc(Crc32c::init(), &ok);
    FinishManifest(m, crc);
    manifest = m;
    return result;
}

// A stored node is summed as one range of totalSize bytes. The range already holds the manifest
// and any children in stream order, so there is no need to visit them.
uint32_t FileRefPkgNode::updateCrc(uint32_t crc)
{
    if (manifestInMemory) {
        crc = Crc32c::update(crc, manifest.data(), static_cast<uint32_t>(manifest.size()));
        bool ok = true;
        return ContentCrc(crc, &ok);
    }
    if (totalSize == 0)
        return crc;
    std::unique_ptr<uint8_t[]> block(new uint8_t[kBlock]);
    uint32_t done = 0;
    while (done < totalSize) {
        uint32_t got = 0;
        if (!ReadAt(file, static_cast<uint64_t>(fileOffset) + done, block.get(), std::min(kBlock, totalSize - done),
                    &got) ||
            got == 0)
            break;
        crc = Crc32c::update(crc, block.get(), got);
        done += got;
    }
    return crc;
}

// Checks the manifest first, because the sizes and the content CRC used afterwards come from it.
int FileRefPkgNode::verifyCrc(uint32_t* contentCrc, uint32_t* manifestCrc)
{
    uint32_t mcrc = 0;
    if (!CheckManifestCrc(manifest, &mcrc))
        return kPkgFail;
    uint32_t stored = 0;
    if (!ContentCrcField(manifest, &stored))
        return kPkgFail;
    uint32_t crc = Crc32c::init();
    if (manifestInMemory) {
        bool ok = true;
        crc = ContentCrc(crc, &ok);
        if (!ok)
            return kPkgFail;
    } else {
        // Keeps the subtraction below from wrapping to a huge length.
        if (totalSize < manifestSize)
            return kPkgFail;
        const uint32_t length = totalSize - manifestSize;
        std::unique_ptr<uint8_t[]> block(new uint8_t[kBlock]);
        uint32_t done = 0;
        while (done < length) {
            uint32_t got = 0;
            // The content starts right behind the stored manifest. A file that ends before Size is
            // reached fails the check.
            if (!ReadAt(file, static_cast<uint64_t>(fileOffset) + manifestSize + done, block.get(),
                        std::min(kBlock, length - done), &got) ||
                got == 0)
                return kPkgFail;
            crc = Crc32c::update(crc, block.get(), got);
            done += got;
        }
    }
    crc = Crc32c::finish(crc);
    (void)contentCrc;
    (void)manifestCrc;
    return crc == stored ? kPkgOk : kPkgFail;
}

int FileRefPkgNode::readData(uint32_t cont, uint32_t mode, uint8_t* buffer, uint32_t size, uint32_t* count)
{
    *count = 0;
    // a stored manifest that did not parse has no Size to stream by
    if (manifest.empty() || totalSize < manifestSize)
        return kPkgFail;
    if (cont == 0)
        readPosition = (mode & 1) ? 0 : manifestSize;
    const uint32_t done = (mode & 1) ? CopyManifest(*this, buffer, size) : 0;
    const bool linkContent = isLink && manifestInMemory;
    const OSAL_FILE f = OSAL_fileValid(compressedFile) ? compressedFile : file;
    if (!linkContent && !OSAL_fileValid(f)) {
        PKG_DEBUG("Invalid file handle");
        *count = done;
        return kPkgInvalidFile;
    }
    // Stops after a manifest-only request, a full buffer or the end of the node. With no bytes
    // delivered the answer is kPkgFail, which is how a reader sees the end.
    if (!(mode & 2) || readPosition < manifestSize || readPosition >= totalSize || done == size) {
        *count = done;
        return done ? kPkgOk : kPkgFail;
    }
    // Limits the read to this node; in a stored package the next bytes belong to a sibling.
    const uint32_t want = std::min(size - done, totalSize - readPosition);
    uint32_t got = 0;
    bool ok;
    if (linkContent) {
        const uint32_t at = readPosition - manifestSize;
        got = at < linkText.size() ? std::min(want, static_cast<uint32_t>(linkText.size()) - at) : 0;
        std::memcpy(buffer + done, linkText.data() + at, got);
        ok = true;
    } else {
        // A source file holds only content, so the manifest is subtracted; a stored node includes
        // its manifest. With a manifest of 250 and position 300, the first reads at 50, while a
        // node stored at 1000 reads at 1300.
        const uint64_t at = manifestInMemory ? readPosition - manifestSize
                                             : static_cast<uint64_t>(fileOffset) + readPosition;
        ok = ReadAt(f, at, buffer + done, want, &got);
    }
    if (!ok || got == 0) {
        PKG_DEBUG("\n%s Error reading file - %d, %u \n", name.c_str(), ok ? 0 : 1, got);
        *count = done;
        // Any manifest bytes copied before the failure are still reported in count.
        return kPkgReadError;
    }
    readPosition += got;
    *count = done + got;
    return kPkgOk;
}

// Goes through the stored children by reading one manifest after another and skipping ahead by its
// Size. visit gets the name, the offset from this node's start and the mode; returning true ends
// the scan with kPkgOk. A broken child manifest gives kPkgDamaged, and no children give
// kPkgNothing.
template <typename Visit>
int FileRefPkgNode::ScanChildren(Visit visit)
{
    uint32_t count = 0;
    const size_t n = manifest.find("NumSubPkgs:");
    if (packageType != "Package" || n == std::string::npos || !Digits(manifest, n + 11, 10, &count) || count == 0 ||
        totalSize <= manifestSize)
        return kPkgNothing;
    uint32_t offset = manifestSize;
    std::string text(kPkgMaxManifest, '\0');
    bool any = false;
    for (uint32_t i = 0; i < count && offset < totalSize; ++i) {
        uint32_t got = 0;
        // The previous round cut the text to one manifest, so the buffer must be widened before it
        // is read into again.
        text.resize(kPkgMaxManifest);
        if (!ReadAt(file, static_cast<uint64_t>(fileOffset) + offset, text.data(),
                    std::min(kPkgMaxManifest, totalSize - offset), &got))
            break;
        text.resize(got);
        const size_t end = text.find(kClose);
        if (end == std::string::npos)
            return kPkgDamaged;
        // Cut to this child's manifest, so the field searches below cannot hit content or the next
        // child.
        text.resize(end + std::strlen(kClose));
        bool found = false;
        const std::string childName = FieldAfter(text, "Name:", &found);
        if (!found)
            return kPkgDamaged;
        uint32_t mode = 0;
        const size_t m = text.find("FileMode:");
        if (m != std::string::npos && !Digits(text, m + 9, 10, &mode))
            mode = 0;
        uint32_t size = 0;
        const size_t s = text.find("Size:");
        if (s == std::string::npos || !Digits(text, s + 5, 10, &size))
            return kPkgDamaged;
        // a sub-node shorter than its manifest, or reaching past its parent,
        // is damage (a Size of 0 would never move the scan on)
        if (size < text.size() || size > totalSize - offset)
            return kPkgDamaged;
        any = true;
        if (visit(childName, offset, mode))
            return kPkgOk;
        // With a manifest of 150 and children of 400 and 250, the scan visits offsets 150 and 550
        // and ends at 800.
        offset += size;
    }
    return any ? kPkgOk : kPkgNothing;
}

// The node returned belongs to the cache and is freed with this one unless somebody else holds it
// too.
PackageNode* FileRefPkgNode::getChildNode(const std::string& wanted, int32_t index)
{
    PackageNode* result = nullptr;
    int32_t position = 0;
    ScanChildren([&](const std::string& childName, uint32_t offset, uint32_t mode) {
        // position counts the names that do not match, so with an empty name and index 2 the third
        // child is taken.
        if (childName != wanted && position++ != index)
            return false;
        for (PackageNode* c : childCache) {
            // The offset is compared too, because two files with different paths may share a name.
            if (c->name == childName && c->fileOffset == fileOffset + offset) {
                std::printf("subPkg already added - %s\n", childName.c_str());
                result = c;
                return true;
            }
        }
        // The child reads through this node's handle without owning it, at an offset counted from
        // the start of the file.
        auto* c = new FileRefPkgNode(file, fileOffset + offset, false, childName);
        c->fileMode = mode;
        c->isLink = S_ISLNK(mode);
        // This is the cache's hold, which the destructor gives back.
        c->refCount = 1;
        childCache.push_back(c);
        result = c;
        return true;
    });
    return result;
}

// A stored package is read only; clone(false) gives a RamPkgNode that accepts children.
int FileRefPkgNode::addChildNode(PackageNode*, bool) { return kPkgFail; }
int FileRefPkgNode::removeChildNode(const std::string&) { return kPkgFail; }

std::string FileRefPkgNode::getSubPackageNames(int* result)
{
    std::string names;
    // Returning false keeps the scan going to the last child.
    const int r = ScanChildren([&](const std::string& childName, uint32_t, uint32_t) {
        names += childName + ";";
        return false;
    });
    // Damage outranks the names found before it, though those are still returned.
    if (result)
        *result = r == kPkgDamaged ? kPkgDamaged : (names.empty() ? kPkgNothing : kPkgOk);
    return names;
}
