// The package library: a package is a tree of nodes streamed into one file,
// each node a text manifest ("<manifest>;Key:Value;...</manifest>;")
// followed by its content (a package's children, or a file's bytes),
// protected by CRC-32C over content (CRC32C) and manifest (MCRC32C).
// docs/packages.md gives the byte format for the people who build packages.
//
// Result codes are the kPkg* values below. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "osal/osal_file.h"

// The values are fixed because the directory scans start their results at plain 1, which has to
// equal kPkgFail, and test for 0 as success. pkgApplyFilter and pkgCheckFilters return 0 or 1 with
// meanings of their own, not codes from this list.
enum : int {
    kPkgOk = 0,
    kPkgFail = 1,
    kPkgNothing = 2,
    kPkgNoValue = 3,
    kPkgDamaged = 7,
    kPkgCannotCreate = 10,
    kPkgNoSuchChild = 11,
    kPkgDuplicate = 12,
    kPkgNoExtraFields = 13,
    kPkgEmptyTempFolder = 16,
    kPkgReadError = 17,
    kPkgInvalidFile = 18,
    kPkgCannotMakeDir = 19,
    kPkgDecompressFailed = 20,
    kPkgCannotMove = 21,
    kPkgNoBase = 22,
};

// A manifest must end within this many bytes of its node.
constexpr uint32_t kPkgMaxManifest = 999;

// Fields and manifest text have to stay in step: setManifestFields and pkgRemoveManifestFields
// change the fields first and then call rebuildManifests, which renews this node and its ancestors
// up to the root. Code that changes a manifest field directly has to make the same call, or the
// stored text goes stale.
class PackageNode {
public:
    PackageNode();
    PackageNode(const PackageNode& other);
    // Derived nodes hold raw child pointers and file handles, which a memberwise assignment would
    // share between two nodes. Copies are made through clone.
    PackageNode& operator=(const PackageNode&) = delete;
    // Virtual because pkgRelease deletes nodes through a PackageNode pointer.
    virtual ~PackageNode();

    // Returns null on failure, which pkgClone turns into kPkgFail.
    virtual PackageNode* clone(bool shareChildren) = 0;
    virtual int buildManifest() = 0;
    virtual uint32_t updateCrc(uint32_t crc) = 0;
    // Path lookups pass a name with index -1; pkgFindNode makes its last step with an empty name
    // and the caller's index. Null means no such child.
    virtual PackageNode* getChildNode(const std::string& name, int32_t index) = 0;
    // Callers keep their own handle after the add and still pass it to pkgRelease, whether the add
    // worked or not.
    virtual int addChildNode(PackageNode* child, bool allowDuplicate) = 0;
    virtual int removeChildNode(const std::string& name) = 0;
    // Both output pointers may be null when just the verdict matters, as in pkgOpenPackage.
    virtual int verifyCrc(uint32_t* contentCrc, uint32_t* manifestCrc) = 0;
    // pkgSaveToFile passes the number of bytes received so far as cont, so it is 0 on the first
    // call and non-zero afterwards. kPkgOk with a count of 0 ends the stream.
    virtual int readData(uint32_t cont, uint32_t mode, uint8_t* buffer, uint32_t size, uint32_t* count) = 0;
    virtual std::string getSubPackageNames(int* result) = 0;
    virtual bool isFileRef() const = 0;

    // Shared by all nodes. When it is 0 after a release, pkgRelease frees the shared compressor.
    static uint32_t totalObjects;

    // pkgRelease deletes a node only while this is 0. With any other value the caller's handle is
    // cleared but the node lives on.
    uint32_t refCount = 0;
    PackageNode* parent = nullptr;
    // The value "File" decides whether applyManifestField fills in filePath.
    std::string packageType;
    std::string compressionType;
    // The full text with its opening and closing markers; getManifestBody cuts out the part
    // between them.
    std::string manifest;
    uint32_t fileOffset = 0;
    uint32_t readPosition = 0;
    // setManifestFields fails once this exceeds kPkgMaxManifest.
    uint32_t manifestSize = 0;
    // Has to equal the file size when a stored package is opened, and the number of bytes written
    // when one is saved.
    uint32_t totalSize = 0;
    uint32_t uncompressedTotal = 0;
    uint32_t contentSize = 0;
    uint32_t compressedSize = 0;
    // Holds whole "Key:Value" texts that no dedicated member takes. Removal empties an entry but
    // leaves its slot, so loops over this list have to expect empty strings.
    std::vector<std::string> extraFields;
    // Set from a Name field as the last path component only; pkgFindByPath compares against it.
    std::string name;
    bool manifestInMemory = false;
    // Set by pkgOpenPackage, which hands its open file over to the root node.
    bool ownsFile = false;
    std::string sourcePath;
    uint32_t fileMode = 0;
    bool isLink = false;
    // Ends with its separator when taken from a Name field: "bin/a.dll" gives "bin/" here and
    // "a.dll" in name.
    std::string filePath;  // file nodes only
};

// A package assembled in memory, as made by pkgCreatePackage. Its children are separate nodes
// reached by pointer, whereas a FileRefPkgNode on a stored package finds its children by scanning
// the file.
class RamPkgNode : public PackageNode {
public:
    RamPkgNode();
    RamPkgNode(const RamPkgNode& other, bool shareChildren);
    ~RamPkgNode() override;

    PackageNode* clone(bool shareChildren) override;
    int buildManifest() override;
    uint32_t updateCrc(uint32_t crc) override;
    PackageNode* getChildNode(const std::string& name, int32_t index) override;
    int addChildNode(PackageNode* child, bool allowDuplicate) override;
    int removeChildNode(const std::string& name) override;
    int verifyCrc(uint32_t* contentCrc, uint32_t* manifestCrc) override;
    int readData(uint32_t cont, uint32_t mode, uint8_t* buffer, uint32_t size, uint32_t* count) override;
    std::string getSubPackageNames(int* result) override;
    bool isFileRef() const override { return false; }

    std::vector<PackageNode*> children;
    size_t cursor = 0;
    uint32_t cursorOffset = 0;
};

// Serves two cases, chosen by manifestInMemory: pkgCreateFileNode wraps a source file whose
// manifest is built from fields, and pkgOpenPackage wraps a stored package whose manifest is read
// at offset 0.
class FileRefPkgNode : public PackageNode {
public:
    // manifestInMemory: a source-file node on file (owned); else a node
    // stored in a package file, whose manifest is read at offset.
    FileRefPkgNode(OSAL_FILE file, uint32_t offset, bool manifestInMemory, const std::string& sourcePath);
    FileRefPkgNode(const FileRefPkgNode& other);
    ~FileRefPkgNode() override;

    PackageNode* clone(bool shareChildren) override;
    int buildManifest() override;
    uint32_t updateCrc(uint32_t crc) override;
    PackageNode* getChildNode(const std::string& name, int32_t index) override;
    int addChildNode(PackageNode* child, bool allowDuplicate) override;
    int removeChildNode(const std::string& name) override;
    int verifyCrc(uint32_t* contentCrc, uint32_t* manifestCrc) override;
    int readData(uint32_t cont, uint32_t mode, uint8_t* buffer, uint32_t size, uint32_t* count) override;
    std::string getSubPackageNames(int* result) override;
    bool isFileRef() const override { return true; }

    // Stays OSAL_INVALID_FILE for a node made from a link, because the link is never opened.
    OSAL_FILE file = OSAL_INVALID_FILE;
    OSAL_FILE compressedFile = OSAL_INVALID_FILE;
    // Keeps the trailing separator, and is empty when the source path has none.
    std::string sourceDir;
    std::string tempPath;
    bool ownsTemp = false;
    std::vector<PackageNode*> childCache;
    std::string linkText;

private:
    // Scans the stored sub-nodes; visit(name, offset, fileMode) true stops.
    template <typename Visit>
    int ScanChildren(Visit visit);
    int Compress();
    uint32_t ContentCrc(uint32_t crc, bool* ok);
};

// Builds the node, then its parent, up to the root.
void rebuildManifests(PackageNode* node);

// ---- Fields, text manifests, filters --------------------------------------
int setManifestFields(PackageNode* node, const std::string& text);
// Returns 1 when the key is dealt with here, including reserved keys that are dropped, and 0 when
// the caller should keep the field in extraFields.
int applyManifestField(PackageNode* node, const std::string& key, const std::string& value);
int getManifestBody(PackageNode* node, std::string* out);
int pkgSetManifestFields(PackageNode* node, const std::string& text);
int pkgRemoveManifestFields(PackageNode* node, const std::string& keys);
int pkgGetManifest(PackageNode* node, std::string* out);
int pkgGetKeyValue(const std::string& text, const std::string& key, std::string* value);
int pkgGetManifestValue(PackageNode* node, const std::string& key, std::string* value);
extern const char* const kPkgExcludeGenerated;  // keys a node generates
extern const char* const kPkgExcludeWithName;   // the same, Name and FilePath
// A field is left out when its key occurs anywhere inside the exclusion text. An empty exclusion
// keeps each field that has both a key and a value.
std::string pkgReadTextManifest(const std::string& path, const char* exclusion);
int pkgGetTextManifestValue(const std::string& path, const std::string& key, std::string* value);
int pkgCheckFilters(const std::string& manifest, const std::string& device);
int pkgApplyFilter(const std::string& key, const std::string& entries, const std::string& device, int* pass);
// Positive when b is the newer version, negative when a is, 0 for a match, and -999 when either
// text has no digits.
int pkgCompareVersions(const std::string& a, const std::string& b);
// True for a relative path that stays below its base: no "..", no leading
// separator, no drive letter, no empty text.
bool pkgIsSafeRelativePath(const std::string& path);

// ---- Compression, installation, walk, extraction --------------------------
int pkgSetTempFolder(const std::string& path);
const std::string& pkgTempFolder();
class IgamCompressor;
IgamCompressor& pkgSharedCompressor();
void pkgFreeSharedCompressor();
bool pkgHasSharedCompressor();

int pkgInstallFile(const std::string& body, const std::string& source, const std::string& destination);
int pkgInstallFileInPlace(const std::string& body, const std::string& path);

struct PkgWalkRecord {
    PkgWalkRecord* parent = nullptr;
    PackageNode* node = nullptr;
    std::string packageType;
    std::string name;
    std::string subNames;
    size_t namePos = 0;
    int32_t taken = 0;
    void* data = nullptr;
};
using PkgWalkCallback = int (*)(PkgWalkRecord* record);
int pkgWalk(PackageNode* root, PkgWalkCallback onPackage, PkgWalkCallback onFile, void* data);
int pkgExtract(PackageNode* root, const std::string& owners);
uint32_t pkgTotalSize(PackageNode* root);
uint32_t pkgFileDataSize(const std::string& body);

// ---- The flat API ----------------------------------------------------------
const char* pkgGetVersion();
PackageNode* pkgCreatePackage(const std::string& fields, int* result);
PackageNode* pkgCreateFileNode(const std::string& path, const std::string& fields, int* result);
PackageNode* pkgOpenPackage(const std::string& path, int* result);
PackageNode* pkgCreateFromDirectory(const std::string& dir, const std::string& relPrefix, const std::string& name,
                                    const std::string& rootFields, const std::string& extraFields, int* result);
PackageNode* pkgCreateFromManifestDir(const std::string& manifestDir, const std::string& baseDir, int* result);
int pkgListSubPackages(PackageNode* node, std::string* out);
PackageNode* pkgFindNode(PackageNode* root, const std::string& path, int32_t index, int* result);
PackageNode* pkgFindByPath(PackageNode* root, const std::string& base, const std::string& name, int* result);
int pkgAddChild(PackageNode* parent, PackageNode* child, bool allowDuplicate);
PackageNode* pkgClone(PackageNode* node, bool shareChildren, int* result);
int pkgRead(PackageNode* node, uint32_t cont, uint32_t mode, uint8_t* buffer, uint32_t size, uint32_t* count);
int pkgRelease(PackageNode** handle);
int pkgSaveToFile(const std::string& path, PackageNode* node);
int pkgReserved(PackageNode* node, const std::string& text);

// C-string forms: texts in are NUL-terminated; texts out are copied into
// (buffer, size): at most size - 1 characters and a NUL.
void pkgCopyOut(const std::string& text, char* buffer, uint32_t size);
// A string literal or char pointer picks these overloads over the std::string ones. A null text
// counts as an empty one.
int pkgSetTempFolder(const char* path);
PackageNode* pkgCreatePackage(const char* fields, int* result);
PackageNode* pkgCreateFileNode(const char* path, const char* fields, int* result);
PackageNode* pkgOpenPackage(const char* path, int* result);
PackageNode* pkgCreateFromDirectory(const char* dir, const char* relPrefix, const char* name, const char* rootFields,
                                    const char* extraFields, int* result);
PackageNode* pkgCreateFromManifestDir(const char* manifestDir, const char* baseDir, int* result);
int pkgSetManifestFields(PackageNode* node, const char* text);
int pkgRemoveManifestFields(PackageNode* node, const char* keys);
// A buffer that is too small shortens the text without changing the result code.
int pkgGetManifest(PackageNode* node, char* buffer, uint32_t size);
int pkgGetManifestValue(PackageNode* node, const char* key, char* buffer, uint32_t size);
int pkgGetKeyValue(const char* text, const char* key, char* buffer, uint32_t size);
int pkgListSubPackages(PackageNode* node, char* buffer, uint32_t size);
PackageNode* pkgFindNode(PackageNode* root, const char* path, int32_t index, int* result);
PackageNode* pkgFindByPath(PackageNode* root, const char* base, const char* name, int* result);
int pkgSaveToFile(const char* path, PackageNode* node);
int pkgExtract(PackageNode* root, const char* owners);
uint32_t pkgFileDataSize(const char* body);
int pkgInstallFile(const char* body, const char* source, const char* destination);
int pkgInstallFileInPlace(const char* body, const char* path);
int pkgCheckFilters(const char* manifest, const char* device);
int pkgReserved(PackageNode* node, const char* text);
