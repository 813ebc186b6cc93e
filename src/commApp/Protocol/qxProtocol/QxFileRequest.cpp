#include "commApp/Protocol/qxProtocol/QxFileRequest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxFrames.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/SecurityPaths.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxFile/DosAttributes.h"
#include "qxFile/FilePath.h"
#include "qxFile/HostPaths.h"
#include "qxFile/qxFile.h"

namespace {

constexpr uint32_t kCopyPiece = 32768;
constexpr uint16_t kRead = 1;   // file rights
constexpr uint16_t kWrite = 2;
constexpr uint8_t kSystemApp = 0;
constexpr uint8_t kControlType = 41;
// A file-write record of sub-operation 1: the 11-byte head, then the data,
// which begin with the 25-byte name field.
constexpr uint32_t kOwnerWriteName = 11;
constexpr uint32_t kOwnerNameField = 25;
constexpr uint32_t kOwnerWriteHead = kOwnerWriteName + kOwnerNameField;
// The app types that keep record files, in the order they are asked.
constexpr uint8_t kOwnerTypes[] = {7,  49, 41, 4,  5,  20, 21, 55, 22, 23, 53, 24, 27,
                                   28, 30, 31, 33, 34, 35, 6,  107, 106, 72, 69, 70};
// The app's request array: meter runs 253, trend and control apps 255.
uint8_t OwnerArray(uint8_t type) { return type == 7 || type == 49 || type == 41 ? 255 : 253; }

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// A fixed text field up to its terminator.
std::string Field(const char* p, size_t n)
{
    size_t k = 0;
    while (k < n && p[k] != 0)
        ++k;
    return std::string(p, k);
}

void ReplaceFirst(std::string& s, const char* from, const char* to)
{
    const size_t at = s.find(from);
    if (at != std::string::npos)
        s.replace(at, std::strlen(from), to);
}

// The host path cut at its last separator: the directory a listing shows
// after a change.
std::string Parent(const std::string& hostPath)
{
    const size_t at = hostPath.find_last_of("\\/");
    return at == std::string::npos ? std::string() : hostPath.substr(0, at);
}

bool Allowed(const QxFileContext& ctx, const NVX_String& full, uint16_t level)
{
    // Files of secrets (the security file and its copies, the security
    // codes) only at the write level: in the security-code mode it stands
    // for the right 555 (in the log-in modes every request has it and the
    // user's rights decide).
    if (PathHoldsSecrets(full) && !ctx.writeLevel)
        return false;
    return !ctx.allowFile || ctx.allowFile(full, level);
}

void Log(const QxFileContext& ctx, const char* text, const std::string& path)
{
    if (ctx.securityLog)
        ctx.securityLog((std::string(text) + " - " + path).c_str());
}

bool IsTreeTop(const NVX_String& full)
{
    return IsTreeRoot(full, FileTree::Data) || IsTreeRoot(full, FileTree::Cold) ||
           full.CompareNoCase(L"\\SD Card") == 0;
}

// Translates for an operation that reads (write false) or changes the path:
// 0 or 't'.
uint8_t Translate(const QxFileContext& ctx, const std::string& hostPath, bool write, NVX_String* full)
{
    const HostPathAccess a = TranslateHostPath(hostPath, full);
    if (a == HostPathAccess::Refused || (write && (a != HostPathAccess::ReadWrite || !ctx.writeLevel)))
        return XResultAccess;
    return Allowed(ctx, *full, write ? kWrite : kRead) ? 0 : XResultAccess;
}

bool IsDirectory(const NVX_String& full)
{
    NVX_String p = full;
    return DirExists(p, true);
}

bool Exists(const NVX_String& full)
{
    NVX_String p = full;
    return FileExists(p, true);
}

// True when the tree below a directory holds an entry with the system
// attribute.
bool TreeHoldsSystem(const NVX_String& dir, int depth = 0)
{
    if (depth > 64)
        return true;  // deeper than any tree of the device: left alone
    const std::vector<DosAttributeRow> table = LoadDosAttributeTable(dir);
    NVX_String d = dir;
    WIN32_FIND_DATA fd{};
    OSAL_DIR search = DirFindFirst(d, &fd, true);
    if (search == nullptr)
        return false;
    bool found = false;
    do {
        const std::string name = fd.cFileNameA;
        const uint8_t a = DosAttributesOfEntry(table, name, fd.dwFileAttributes);
        if ((a & kDosSystem) != 0) {
            found = true;
            break;
        }
        const bool link = (fd.dwFileAttributes & OSAL_FILE_ATTRIBUTE_SYMLINK) != 0;
        if ((a & kDosDirectory) != 0 && !link &&
            TreeHoldsSystem(dir + L"\\" + NVX_String(name.c_str()), depth + 1)) {
            found = true;
            break;
        }
    } while (FileFindNext(search, &fd));
    FileFindClose(search);
    return found;
}

uint32_t ListStamp()
{
    uint32_t v = 0;
    AppRegisterGet(kSystemApp, 9, 2, &v, sizeof v, RegOrigin::Internal);
    return v;
}

// One entry of a listing, the name cut to the entry's field; false when
// the answer does not take it.
template <typename Entry>
bool WriteListEntry(SpoolBuffer& out, const std::string& name, uint8_t attributes, uint32_t modified, uint32_t size)
{
    Entry e{};
    std::snprintf(e.name, sizeof e.name, "%.*s", static_cast<int>(sizeof e.name - 1), name.c_str());
    e.attributes = attributes;
    e.modified = modified;
    e.size = size;
    return out.Write(&e, sizeof e) == sizeof e;
}

// Short or long listing of a host directory into out.
uint8_t List(const QxFileContext& ctx, const std::string& hostDir, bool longForm, SpoolBuffer& out)
{
    NVX_String full;
    if (const uint8_t code = Translate(ctx, hostDir, false, &full))
        return code;
    if (!IsDirectory(full))
        return XResultDirList;
    const uint32_t start = out.Tell();
    FileListHeader header{0, ListStamp()};
    if (out.Write(&header, sizeof header) != sizeof header)
        return XResultSpool;
    const std::vector<DosAttributeRow> table = LoadDosAttributeTable(full);
    NVX_String d = full;
    WIN32_FIND_DATA fd{};
    OSAL_DIR search = DirFindFirst(d, &fd, true);
    uint8_t code = 0;
    if (search != nullptr) {
        do {
            const std::string name = fd.cFileNameA;
            if (name.empty() || name[0] == '.')
                continue;
            const uint8_t a = DosAttributesOfEntry(table, name, fd.dwFileAttributes);
            if ((a & kDosHidden) != 0)
                continue;
            const uint32_t modified = FileTimeToSeconds(fd.ftLastWriteTime);
            uint32_t size = fd.nFileSizeHigh != 0 ? 0xFFFFFFFFu : fd.nFileSizeLow;
            // A file the host may not read shows no size (the security
            // file's would tell how many users it holds).
            if (size != 0 && !Allowed(ctx, full + L"\\" + NVX_String(name.c_str()), kRead))
                size = 0;
            const uint8_t attributes = a & kFileListAttributes;
            if (!(longForm ? WriteListEntry<FileListEntryLong>(out, name, attributes, modified, size)
                           : WriteListEntry<FileListEntry>(out, name, attributes, modified, size))) {
                code = XResultSpool;
                break;
            }
            ++header.count;
        } while (FileFindNext(search, &fd));
        FileFindClose(search);
    }
    if (code != 0)
        return code;
    const uint32_t end = out.Tell();
    if (!out.Seek(start) || out.Write(&header, sizeof header) != sizeof header || !out.Seek(end))
        return XResultSpool;
    return 0;
}

// Opens the file a host path names for reading: 0 with f open, or the
// answer's code (openError when the file does not open).
uint8_t OpenHostFile(const QxFileContext& ctx, const std::string& hostPath, uint8_t openError, OSAL_FILE* f)
{
    NVX_String full;
    if (const uint8_t code = Translate(ctx, hostPath, false, &full))
        return code;
    if (IsDirectory(full))
        return XResultFileOpen;
    NVX_String p = full;
    *f = FileOpenRead(p, true);
    return FileHandleValid(*f) ? 0 : openError;
}

// Plain read: a view of the range when the answer holds nothing else, else
// a copy in pieces.
uint8_t ReadFile(const QxFileContext& ctx, const std::string& hostPath, uint32_t start, uint32_t wanted,
                 SpoolBuffer& out)
{
    OSAL_FILE f = OSAL_INVALID_FILE;
    if (const uint8_t code = OpenHostFile(ctx, hostPath, XResultDirList, &f))
        return code;
    const int64_t size = FileGetSize(f);
    if (start > size) {
        FileClose(f);
        return XResultFileRead;
    }
    const uint64_t left = static_cast<uint64_t>(size - start);
    uint64_t length = wanted != 0 ? std::min<uint64_t>(wanted, left) : left;
    length = std::min<uint64_t>(length, 0xFFFFFFFFull);
    if (out.Size() == 0) {
        out.AdoptFileView(f, start, static_cast<uint32_t>(length));
        return 0;
    }
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyPiece]);
    uint64_t at = start;
    uint8_t code = 0;
    while (length != 0) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, kCopyPiece));
        if (FileRead(f, buf.get(), n, static_cast<int64_t>(at)) != n) {
            code = XResultFileRead;
            break;
        }
        if (out.Write(buf.get(), n) != n) {
            code = XResultSpool;
            break;
        }
        at += n;
        length -= n;
    }
    FileClose(f);
    return code;
}

std::string CompBuffPath(const std::string& appDir) { return appDir + "\\CompBuff"; }

// comp (closed) becomes the answer: adopted as the answer's file and moved
// to its spill path. Once comp is open the answer can no longer be lost: it
// is the file behind that handle, whatever the move does.
bool AdoptAsAnswer(const std::string& compPath, SpoolBuffer& out)
{
    OSAL_FILE f = FileOpen(compPath.c_str());
    if (!FileHandleValid(f))
        return false;
    out.Reset();
    if (!out.GetPath().empty())
        FileMove(compPath.c_str(), out.GetPath().c_str());
    out.Reset(f);
    return true;
}

// A new "\CompBuff" holding what out has so far; -1 on failure.
OSAL_FILE OpenCompBuff(const std::string& appDir, SpoolBuffer& out)
{
    OSAL_FILE f = FileCreate(CompBuffPath(appDir).c_str(), kFileAttrNormal);
    if (!FileHandleValid(f))
        return f;
    out.Rewind();
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyPiece]);
    for (;;) {
        const uint32_t got = out.Read(buf.get(), kCopyPiece);
        if (got == 0)
            break;
        if (FileWrite(f, buf.get(), got) != got) {
            FileClose(f);
            FileDelete(CompBuffPath(appDir).c_str());
            return OSAL_INVALID_FILE;
        }
    }
    return f;
}

uint8_t ReadCompressed(const QxFileContext& ctx, const std::string& hostPath, uint32_t start, SpoolBuffer& out)
{
    OSAL_FILE f = OSAL_INVALID_FILE;
    if (const uint8_t code = OpenHostFile(ctx, hostPath, XResultFileOpen, &f))
        return code;
    const int64_t size = FileGetSize(f);
    if (start > size || !FileSeek(f, start, 0)) {
        FileClose(f);
        return XResultFileRead;
    }
    const uint32_t before = out.Size();
    OSAL_FILE comp = OpenCompBuff(ctx.appDir, out);
    if (!FileHandleValid(comp)) {
        FileClose(f);
        return XResultFileRead;
    }
    IgamCompressor igam(kIgamWorkBuffer);
    const int r = igam.CompressFile(f, comp, static_cast<uint64_t>(size - start));
    FileClose(f);
    FileClose(comp);
    if (r != 0 || !AdoptAsAnswer(CompBuffPath(ctx.appDir), out)) {
        FileDelete(CompBuffPath(ctx.appDir).c_str());
        out.Truncate(before);
        return XResultFileRead;
    }
    out.Seek(out.Size());
    return 0;
}

uint8_t Create(const QxFileContext& ctx, const std::string& hostPath)
{
    NVX_String full;
    if (const uint8_t code = Translate(ctx, hostPath, true, &full))
        return code;
    Log(ctx, "File Create", hostPath);
    const bool directory = !hostPath.empty() && (hostPath.back() == '\\' || hostPath.back() == '/');
    NVX_String p = full;
    if (directory)
        return DirCreate(p, true) ? 0 : XResultFileCreate;
    if (Exists(full))
        return XResultFileCreate;
    OSAL_FILE f = FileCreate(p, kFileAttrNormal, true);
    if (!FileHandleValid(f))
        return XResultFileCreate;
    FileClose(f);
    return 0;
}

uint8_t Delete(const QxFileContext& ctx, const std::string& hostPath)
{
    NVX_String full;
    if (const uint8_t code = Translate(ctx, hostPath, true, &full))
        return code;
    if (!Exists(full) || IsTreeTop(full) || HasDosSystemAttribute(full))
        return XResultFileDelete;
    NVX_String p = full;
    if (IsDirectory(full)) {
        if (TreeHoldsSystem(full))
            return XResultFileDelete;
        Log(ctx, "File Delete", hostPath);
        return DirDelete(p, true) && !Exists(full) ? 0 : XResultFileDelete;
    }
    Log(ctx, "File Delete", hostPath);
    return FileDelete(p, true) && !Exists(full) ? 0 : XResultFileDelete;
}

uint8_t Rename(const QxFileContext& ctx, const std::string& path, std::string* listed)
{
    const size_t comma = path.find(',');
    if (comma == std::string::npos)
        return XResultFileRename;
    const std::string oldHost = path.substr(0, comma);
    const std::string name = path.substr(comma + 1);
    *listed = oldHost;
    // The new name stays in the old one's directory.
    if (name.find_first_of("\\/:") != std::string::npos || name == ".." || name == ".")
        return XResultAccess;
    if (name.empty())
        return XResultFileRename;
    const std::string parent = Parent(oldHost);
    const std::string newHost = parent + "\\" + name;
    NVX_String from, to;
    if (const uint8_t code = Translate(ctx, oldHost, true, &from))
        return code;
    if (const uint8_t code = Translate(ctx, newHost, true, &to))
        return code;
    if (!Exists(from) || IsTreeTop(from) || HasDosSystemAttribute(from))
        return XResultFileRename;
    if (Exists(to))
        return XResultFileRename;  // a rename never replaces another entry
    Log(ctx, "File Rename", oldHost);
    NVX_String a = from, b = to;
    return FileMove(a, b, true) ? 0 : XResultFileRename;
}

// The first live app of a record-keeping type whose directory holds the
// path; the slot count when none.
uint8_t OwningApp(const NVX_String& full, uint8_t* type)
{
    for (uint8_t t : kOwnerTypes) {
        for (uint8_t s = 1; s < GetAppCount(); ++s) {
            if (GetAppType(s) != t)
                continue;
            PinnedApp app(s);
            if (!app || app->GetAppDir() == nullptr)
                continue;
            const NVX_String dir = MapDataPath(NVX_String(app->GetAppDir()));
            if (!dir.IsEmpty() && PathIsWithin(full, dir)) {
                *type = t;
                return s;
            }
        }
    }
    return GetAppCount();
}

// The program path ("\Trend\x") of a full path in the data tree: the form
// the owning app's services compare with its directories. False for any
// other tree.
bool ProgramPath(const NVX_String& full, std::string* out)
{
    if (TreeOfPath(full) != FileTree::Data)
        return false;
    const size_t prefix = std::wcslen(kDataTreePrefix);
    const std::string narrow = full.Narrow();
    if (narrow.size() < prefix)
        return false;
    *out = narrow.substr(prefix);
    if (out->empty())
        *out = "\\";
    return out->size() < sizeof(FileRequest::path);
}

// One service of the owning app: the 82-byte command naming the call; the
// app's result code (0 or the code answered as it is), 'j' when the app
// offers no such service.
uint8_t OwnerService(uint8_t slot, uint8_t array, uint16_t index, FileServiceCall& call)
{
    uint8_t command[kFileServiceCommandSize];
    PutFileServiceCall(command, &call);
    // Preset: an app that answers without leaving a code has not served it.
    SetFileServiceResult(command, XResultOperation);
    const int n = index <= 1 ? AppRegisterGet(slot, array, index, command, sizeof command, RegOrigin::Internal)
                             : AppRegisterSet(slot, array, index, command, sizeof command, RegOrigin::Internal);
    if (n <= 0)
        return XResultOperation;
    const uint32_t result = FileServiceResult(command);
    return static_cast<uint8_t>(result <= 0xFF ? result : static_cast<uint32_t>(XResultOperation));
}

// The owning app of a host path: its slot and request array, the path in
// program form; 0, 't' or 'j'.
uint8_t FindOwner(const QxFileContext& ctx, const std::string& hostPath, bool write, uint8_t* slot, uint8_t* array,
                  std::string* programPath)
{
    NVX_String full;
    if (const uint8_t code = Translate(ctx, hostPath, write, &full))
        return code;
    uint8_t type = 0;
    *slot = OwningApp(full, &type);
    if (*slot >= GetAppCount())
        return XResultOperation;
    *array = OwnerArray(type);
    if (!ProgramPath(full, programPath))
        return XResultAccess;
    // A directory keeps its trailing separator: the services read it as
    // "the directory itself".
    if (!hostPath.empty() && (hostPath.back() == '\\' || hostPath.back() == '/') && programPath->back() != '\\')
        *programPath += '\\';
    return programPath->size() < sizeof(FileRequest::path) ? 0 : XResultAccess;
}

// Record operations through the owning app's services: 0, 3, 4 a read
// (index 1: upload, records only, snapshot), 2 the listing (index 0), 1 a
// delete (index 3) and then the listing of what is left. The app answers
// into out.
uint8_t OwnerRequest(const QxFileContext& ctx, const std::string& hostPath, uint16_t operation,
                     const uint8_t* record, SpoolBuffer& out)
{
    uint8_t slot = 0;
    uint8_t array = 0;
    std::string program;
    if (const uint8_t code = FindOwner(ctx, hostPath, operation == 1, &slot, &array, &program))
        return code;
    // The services work on a copy of the host's request, path in program
    // form; they may rewrite its path, start and count.
    FileRequest request;
    std::memcpy(&request, record, sizeof request);
    std::memset(request.path, 0, sizeof request.path);
    std::memcpy(request.path, program.data(), program.size());
    FileServiceCall call;
    call.spool = &out;
    call.request = &request;
    if (operation == 1) {
        Log(ctx, "File Delete", hostPath);
        if (const uint8_t code = OwnerService(slot, array, 3, call))
            return code;
    }
    return OwnerService(slot, array, operation == 1 || operation == 2 ? 0 : 1, call);
}

uint8_t ControlRequest(const QxFileContext& ctx, const uint8_t* record, uint32_t length, SpoolBuffer& out)
{
    const uint8_t slot = FindAppSlot(kControlType, ctx.ordinal);
    if (slot >= GetAppCount() || GetApp(slot) == nullptr)
        return XResultNoApp;
    QxAppRequest q;
    q.protocol = ctx.protocol;
    q.record = record;
    q.recordLength = length;
    std::vector<uint8_t> buf(kCopyPiece, 0);
    std::memcpy(buf.data(), &q, sizeof q);
    const int n = AppRegisterGet(slot, 38, 0, buf.data(), kCopyPiece, RegOrigin::Internal);
    if (n <= 0)
        return XResultOperation;
    return out.Write(buf.data(), static_cast<uint32_t>(n)) == static_cast<uint32_t>(n) ? 0 : XResultSpool;
}

}  // namespace

uint8_t ProcessFileRequest(const QxFileContext& ctx, const uint8_t* record, uint32_t length, SpoolBuffer& out)
{
    if (record == nullptr || length < sizeof(FileRequest))
        return XResultSpool;
    FileRequest req;
    std::memcpy(&req, record, sizeof req);
    if (static_cast<uint16_t>(~req.length) != req.complement)
        return XResultSpool;
    const uint16_t operation = Le16(record + offsetof(FileRequest, operation));
    const uint32_t start = Le32(record + offsetof(FileRequest, start));
    const uint32_t wanted = Le32(record + offsetof(FileRequest, readLength));
    std::string path = Field(req.path, sizeof req.path);
    ReplaceFirst(path, "TREND", "Trend");
    ReplaceFirst(path, "ANALYSIS", "Analysis");
    if (ctx.commLog) {
        char line[128];
        std::snprintf(line, sizeof line, "XPacket Type %u, Method %u, Oper %u: %s", req.type, req.method,
                      operation, path.c_str());
        ctx.commLog(line);
    }
    switch (operation) {
    case 0: case 1: case 2: case 3: case 4:
        return OwnerRequest(ctx, path, operation, record, out);
    case 16:
        return ControlRequest(ctx, record, length, out);
    case kFileOpListShort:
        return List(ctx, path, false, out);
    case kFileOpListLong:
        return List(ctx, path, true, out);
    case kFileOpRead:
        return ReadFile(ctx, path, start, wanted, out);
    case kFileOpReadCompressed: {
        const uint32_t before = out.Size();
        if (ReadCompressed(ctx, path, start, out) == 0)
            return 0;
        out.Truncate(before);
        return ReadFile(ctx, path, start, wanted, out);
    }
    case kFileOpCreate: case kFileOpCreateLong:
    case kFileOpDelete: case kFileOpDeleteLong: {
        const bool create = operation == kFileOpCreate || operation == kFileOpCreateLong;
        const uint8_t code = create ? Create(ctx, path) : Delete(ctx, path);
        if (code != 0)
            return code;
        return List(ctx, Parent(path), operation == kFileOpCreateLong || operation == kFileOpDeleteLong, out);
    }
    case kFileOpRename: case kFileOpRenameLong: {
        std::string oldPath;
        const uint8_t code = Rename(ctx, path, &oldPath);
        if (code != 0)
            return code;
        return List(ctx, Parent(oldPath), operation == kFileOpRenameLong, out);
    }
    default:
        return XResultOperation;
    }
}

// ---- File-write records ---------------------------------------------------------------

uint8_t ExecuteFileWrite(const QxFileContext& ctx, const uint8_t* record, uint32_t length)
{
    if (record == nullptr || length < sizeof(FileWriteHead))
        return XResultSpool;
    FileWriteHead head;
    std::memcpy(&head, record, sizeof head);
    const uint8_t* data = record + sizeof head;
    const uint32_t dataLength = length - static_cast<uint32_t>(sizeof head);

    if (head.subOperation == kFileWriteCreate) {
        // Through the app that owns the path named by the 25-byte name field
        // at the start of the data: the record is the one block of the
        // transfer (a definition is far shorter than a record).
        if (length < kOwnerWriteHead)
            return XResultSpool;
        const std::string hostPath = Field(reinterpret_cast<const char*>(record + kOwnerWriteName), kOwnerNameField);
        uint8_t slot = 0;
        uint8_t array = 0;
        std::string program;
        if (const uint8_t code = FindOwner(ctx, hostPath, true, &slot, &array, &program))
            return code;
        Log(ctx, "File Create", hostPath);
        FileRequest request{};
        std::memcpy(request.path, program.data(), program.size());
        SpoolBuffer blocks;
        if (blocks.Write(record, length) != length)
            return XResultSpool;
        blocks.Rewind();
        FileServiceCall call;
        call.spool = &blocks;
        call.request = &request;
        call.blocks = 1;
        return OwnerService(slot, array, 2, call);
    }
    if (head.subOperation != kFileWritePlain && head.subOperation != kFileWriteCompressed)
        return XResultOperation;
    const bool compressed = head.subOperation == kFileWriteCompressed;
    const std::string hostPath = Field(head.path, sizeof head.path);
    NVX_String target;
    if (const uint8_t code = Translate(ctx, hostPath, true, &target))
        return code;
    Log(ctx, "File Write", hostPath);
    // What a host may never write over: a directory, a system file.
    if (IsDirectory(target) || HasDosSystemAttribute(target))
        return XResultFileOpen;
    const bool first = (head.flags & kFileWriteFirst) != 0;
    const bool last = (head.flags & kFileWriteLast) != 0;
    const std::string comp = CompBuffPath(ctx.appDir);
    NVX_String dataPath = compressed ? MapDataPath(NVX_String(comp.c_str())) : target;

    OSAL_FILE f = OSAL_INVALID_FILE;
    if (first) {
        if (compressed && Exists(target)) {
            NVX_String t = target;
            if (!FileDelete(t, true))
                return XResultFileOpen;
        }
        NVX_String p = dataPath;
        f = FileCreate(p, kFileAttrNormal, true);
        // Hidden until its last piece sets what the host asked for.
        if (FileHandleValid(f) && !compressed)
            SetDosAttributes(dataPath, kDosHidden);
    } else {
        NVX_String p = dataPath;
        f = FileOpen(p, true);
        if (FileHandleValid(f) && !FileSeek(f, 0, 2)) {
            FileClose(f);
            f = OSAL_INVALID_FILE;
        }
    }
    if (!FileHandleValid(f))
        return XResultFileOpen;
    for (uint32_t at = 0; at < dataLength;) {
        const uint32_t n = std::min(dataLength - at, kCopyPiece);
        if (FileWrite(f, data + at, n) != n) {
            FileClose(f);
            return XResultSpool;
        }
        at += n;
    }
    FileClose(f);
    if (!last)
        return 0;

    if (compressed) {
        NVX_String cp = dataPath;
        OSAL_FILE in = FileOpenRead(cp, true);
        NVX_String tp = target;
        OSAL_FILE outFile = FileHandleValid(in) ? FileCreate(tp, kFileAttrNormal, true) : OSAL_INVALID_FILE;
        int r = -1;
        if (FileHandleValid(outFile)) {
            SetDosAttributes(target, kDosHidden);
            IgamCompressor igam(kIgamWorkBuffer);
            igam.SetOutputLimit(ctx.decompressLimit);
            r = igam.DecompressFile(in, outFile);
        }
        FileClose(in);
        FileClose(outFile);
        NVX_String c2 = dataPath;
        FileDelete(c2, true);
        if (r != 0) {
            NVX_String t = target;
            FileDelete(t, true);
            return XResultFileOpen;
        }
    }
    SetDosAttributes(target, head.attributes & kFileWriteAttributes);
    return 0;
}

// ---- Compressed answers ---------------------------------------------------------------

bool CompressOutBuff(const std::string& appDir, SpoolBuffer& out)
{
    if (out.Size() < kCompressMinimum || appDir.empty())
        return false;
    const std::string comp = CompBuffPath(appDir);
    OSAL_FILE f = FileCreate(comp.c_str(), kFileAttrNormal);
    if (!FileHandleValid(f))
        return false;
    out.Rewind();
    IgamCompressor igam(kIgamWorkBuffer);
    const int r = igam.CompressStream([&out](uint8_t* buf, uint32_t n) { return out.Read(buf, n); }, out.Size(), f);
    FileClose(f);
    if (r != 0) {
        FileDelete(comp.c_str());
        out.Rewind();
        return false;
    }
    if (!AdoptAsAnswer(comp, out))
        return false;
    return true;
}
