/*
 * Lists, reads, writes and deletes an app's trend files, passing data through the call's spool and
 * answering with a result code. The requests first go through ConfineTrendPath, which reduces the
 * given path to one of the app's directories and a bare file name. A read copies the loaded
 * definition's counters, gives up the app's lock, picks slots from the ring of records and spools
 * them. A write collects checked blocks in a replacement file and reconciles its header with the
 * loaded definition before the file takes its place. Callers must hold the lock, since pointers
 * from FindDefinition are used under it.
 */
#include "trendApp/TrendFileServices.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "qxBaseApp/RegConvert.h"
#include "osal/osal_thread.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"
#include "trendApp/TrendFileWriter.h"
#include "trendApp/TrendFiles.h"
#include "trendApp/TrendSystem.h"
#include "trendApp/trendApp.h"

namespace {

// The protocol's transfer buffer: no piece is larger.
constexpr uint32_t kTransferPiece = 32732;
// A block begins with a u16 length, its u16 complement at byte 2 and the last-block mark at byte
// 10.
constexpr uint32_t kBlockHeaderSize = 11;
// The length counts the 7 header bytes after the two length words plus the data, so a length of 7
// is a block without data.
constexpr uint32_t kBlockMinLength = 7;
constexpr uint32_t kBlockMaxLength = 32774;
constexpr uint32_t kNameFieldSize = 25;
// The 25-byte name field followed by 42 bytes of the file's header.
constexpr uint32_t kListEntrySize = 67;
constexpr uint32_t kListedHeaderBytes = 42;
// Upload appends this byte to the path it returns when the definition is sent but its records
// could not be.
constexpr uint8_t kFailedReadMark = 0xB0;

// A name in a fixed field, cut and NUL-padded.
void PutNameField(char* field, size_t size, const char* name, size_t maxLen)
{
    std::memset(field, 0, size);
    // maxLen bounds the search for the end, because a request's path may fill its array without a
    // NUL. A name of size characters or more fills the field and leaves no terminator, so a reader
    // must go by the field width.
    const size_t n = strnlen(name, maxLen);
    std::memcpy(field, name, n < size ? n : size);
}

// Splits at both kinds of slash and drops empty parts, so "\a\\b/" and "a/b" both give a and b.
// Leading and doubled separators therefore make no difference when paths are compared.
std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// The components after dir's, or false when path does not begin with dir.
bool After(const std::vector<std::string>& path, const std::string& dir, std::vector<std::string>* rest)
{
    // Whole components are compared, without regard to case, so \Trend2 does not count as lying in
    // \Trend. An empty dir is refused because it would be the beginning of every path.
    const std::vector<std::string> d = Components(dir);
    if (d.empty() || path.size() < d.size())
        return false;
    for (size_t i = 0; i < d.size(); ++i)
        if (strcasecmp(path[i].c_str(), d[i].c_str()) != 0)
            return false;
    rest->assign(path.begin() + static_cast<std::ptrdiff_t>(d.size()), path.end());
    return true;
}

const std::string& DirOf(CtrendApp* app, TrendDir dir)
{
    return dir == TrendDir::Data ? app->DataDir() : dir == TrendDir::State ? app->StateDir() : app->DefinitionsDir();
}

// Zero bytes succeed without touching the spool; a partial write counts as failure.
bool Append(TrendFileCall& call, const void* data, uint32_t n)
{
    return n == 0 || call.spool->Write(data, n) == n;
}

std::string RequestPath(const TrendFileRequest& r)
{
    return std::string(r.path, strnlen(r.path, sizeof r.path));
}

// Clears the whole field first, so nothing of a longer old path remains, and cuts the new one so
// that at least one NUL is left.
void SetRequestPath(TrendFileRequest& r, const std::string& path)
{
    std::memset(r.path, 0, sizeof r.path);
    std::memcpy(r.path, path.data(), path.size() < sizeof r.path - 1 ? path.size() : sizeof r.path - 1);
}

// What an upload needs of the loaded definition, copied under the lock.
struct LoadedCopy {
    bool loaded = false;
    // Taken modulo recordCount, this gives the slot to be written next.
    uint32_t counter = 0;
    uint32_t recordCount = 0;
    uint32_t recordSize = 0;
    // Set when an item takes more than 7 bytes; such records are sent only if the request allows
    // them.
    bool wideItem = false;
};

// The records to send: start slot and count, oldest first.
struct Selection {
    // A slot index, not a record number. The selection may run past the last slot and continue at
    // slot 0.
    uint32_t start = 0;
    uint32_t count = 0;
};

// Returns a record's time from its first four bytes. A failed read gives 0 as well, so such a
// record is treated like one never written.
uint32_t ReadTime(OSAL_FILE f, uint32_t slot, uint32_t size)
{
    uint32_t t = 0;
    if (FileRead(f, &t, 4, static_cast<int64_t>(TrendSlotOffset(slot, size))) != 4)
        return 0;
    return t;
}

// The data file is a ring of recordCount slots. The switch sets a window of candidate slots from
// the counter, then the two loops trim it by reading record times from the file: first at the old
// end, then, for a time range, at the new end.
Selection SelectRecords(const TrendFileRequest& r, const LoadedCopy& d, OSAL_FILE f)
{
    Selection sel;
    const uint32_t cap = d.recordCount;
    if (cap == 0 || d.recordSize == 0)
        return sel;
    // The slot written next, which in a full ring is also the oldest record.
    const uint32_t next = d.counter % cap;
    // The slot n records before next. With cap 10, next 3 and n 5 it gives (3 + 10 - 5) % 10 = 8.
    // The sum is 64-bit so that a large cap cannot overflow it.
    const auto back = [&](uint32_t n) { return static_cast<uint32_t>((static_cast<uint64_t>(next) + cap - n % cap) % cap); };
    uint32_t firstTime = 0;
    uint32_t lastTime = 0;
    switch (r.selection) {
    case kTrendSelectNewest:
        sel.count = r.count < cap ? r.count : cap;
        sel.start = back(sel.count);
        break;
    case kTrendSelectTime:
        // In this mode start and count carry the first and last time. Zero as the last time means
        // no upper limit, tested below.
        firstTime = r.start == 0 ? 1 : r.start;
        lastTime = r.count;
        // The window is the whole ring from its oldest slot; the trimming loops do the actual
        // selection.
        sel.start = next;
        sel.count = cap;
        break;
    case kTrendSelectNumbers: {
        // The lowest record number still in the ring. Here start and count are the first and last
        // number wanted, both inclusive. With counter 25 and cap 10, a request for 18 to 20 gives
        // oldest 15, n 7 and start slot 8, and then three records in slots 8, 9 and 0.
        const uint32_t oldest = d.counter > cap ? d.counter - cap : 0;
        const uint32_t first = r.start > oldest ? r.start : oldest;
        if (d.counter < first || r.count < first)
            return Selection{};
        const uint32_t n = d.counter - first < cap ? d.counter - first : cap;
        sel.start = back(n);
        // Computed in 64 bits because a last number of 0xFFFFFFFF plus one would wrap to 0.
        const uint64_t wanted = static_cast<uint64_t>(r.count) + 1 - first;
        sel.count = wanted < n ? static_cast<uint32_t>(wanted) : n;
        break;
    }
    default:
        // As given, clamped to the file.
        sel.start = r.start < cap ? r.start : 0;
        sel.count = r.count < cap ? r.count : cap;
        break;
    }
    // Oldest first: records never written (time 0) are skipped.
    while (sel.count > 0) {
        const uint32_t t = ReadTime(f, sel.start, d.recordSize);
        if (t != 0 && (r.selection != kTrendSelectTime || t >= firstTime))
            break;
        if (t != 0) {
            // A written record that is too old is dropped and the search moves one slot on. It
            // stops at the first record that fits, so it relies on times rising along the ring.
            --sel.count;
            sel.start = (sel.start + 1) % cap;
        } else if (sel.start == 0) {
            sel.count = 0;
        } else {
            // Not wrapped yet: the records begin at slot 0.
            const uint64_t end = static_cast<uint64_t>(sel.start) + sel.count;
            // An unwritten slot means the written records start at slot 0, so only the part of the
            // window that wrapped past the end is kept. With cap 10, three records written and the
            // newest five wanted, the window starts at slot 8 and ends at 13, which leaves 3
            // records from slot 0. A window that does not wrap becomes empty.
            sel.count = end > cap ? static_cast<uint32_t>(end - cap) : 0;
            sel.start = 0;
        }
    }
    if (r.selection == kTrendSelectTime && lastTime != 0) {
        while (sel.count > 0) {
            // Looks at the newest record still selected and shortens the window until one is
            // written and not later than lastTime.
            const uint32_t t = ReadTime(f, (sel.start + sel.count - 1) % cap, d.recordSize);
            if (t != 0 && t <= lastTime)
                break;
            --sel.count;
        }
    }
    return sel;
}

// Copies count records from slot start on, in pieces of whole records that
// fit the transfer buffer (a record larger than the buffer in parts).
bool CopyRecords(TrendFileCall& call, OSAL_FILE f, Selection sel, uint32_t size, uint32_t cap)
{
    // size must not be 0; Upload checks this before it selects anything. Records of 100 bytes go
    // out 327 at a time, 32700 bytes a piece.
    const uint32_t perPiece = size <= kTransferPiece ? kTransferPiece / size : 1;
    std::vector<uint8_t> piece(size <= kTransferPiece ? perPiece * size : kTransferPiece);
    while (sel.count > 0) {
        uint32_t n = sel.count < perPiece ? sel.count : perPiece;
        // A piece stops at the last slot because the ring is not contiguous there: with cap 10,
        // five records from slot 8 go out as two and then three.
        if (sel.start + n > cap)
            n = cap - sel.start;
        const uint64_t bytes = static_cast<uint64_t>(n) * size;
        uint64_t done = 0;
        while (done < bytes) {
            const auto part = static_cast<uint32_t>(bytes - done < piece.size() ? bytes - done : piece.size());
            const uint64_t at = TrendSlotOffset(sel.start, size) + done;
            // The result of the read below is not tested. Clearing first makes a short read send
            // zeros instead of the previous piece's bytes, and the output keeps the length already
            // announced to the receiver.
            std::fill(piece.begin(), piece.end(), 0);
            FileRead(f, piece.data(), part, static_cast<int64_t>(at));
            if (!Append(call, piece.data(), part))
                return false;
            done += part;
        }
        sel.count -= n;
        sel.start = (sel.start + n) % cap;
    }
    return true;
}

// Returns the first file, in the order of DirList, whose header byte 44 is 1, or an empty string
// if there is none.
std::string FirstDefaultDefinition(CtrendApp* app)
{
    const NVX_String pattern = MapDataPath(NVX_String(TrendJoin(app->DefinitionsDir(), "*.*").c_str()));
    std::unique_ptr<CStringSort> list(DirList(pattern, false, true));
    for (int i = 0; list && i < list->GetSize(); ++i) {
        const std::string name = (*list)[i].Narrow();
        uint8_t flags = 0;
        if (FileRead(TrendJoin(app->DefinitionsDir(), name).c_str(), &flags, 1, 44) == 1 && flags == 1)
            return name;
    }
    return {};
}

// Sends a definition and its selected records, or the records alone. It enters with the app's lock
// held, works without it during the transfer and takes it again before returning. Missing data
// does not fail the request: the definition still goes out, with no records and a marked path.
uint32_t Upload(CtrendApp* app, TrendFileCall& call)
{
    TrendFileRequest& r = RequestOf(call);
    std::string path = RequestPath(r);
    TrendDir dir{};
    char name[65] = {};
    if (!ConfineTrendPath(app, r.path, sizeof r.path, &dir, name) || dir != TrendDir::Definitions)
        return kTrendFileRefused;
    // A path that names only the directory asks for the default definition. The name found is
    // added to the request's path, so the reply shows which file was sent.
    if (name[0] == 0) {
        const std::string def = FirstDefaultDefinition(app);
        if (def.empty())
            return kTrendFileNotFound;
        std::snprintf(name, sizeof name, "%s", def.c_str());
        if (path.empty() || (path.back() != '\\' && path.back() != '/'))
            path += '\\';
        path += name;
        SetRequestPath(r, path);
    }
    OSAL_FILE def = FileOpenRead(TrendJoin(app->DefinitionsDir(), name).c_str());
    if (!FileHandleValid(def))
        return kTrendFileNotFound;
    TrendDefinitionFileHeader h{};
    if (FileRead(def, &h, sizeof h, 0) != sizeof h) {
        FileClose(def);
        return kTrendFileReadFailed;
    }
    // Taken under the lock: the sampler may purge the definition once the
    // lock is let go for the transfer.
    LoadedCopy d;
    if (const TrendDefinition* loaded = app->FindDefinition(name)) {
        d.loaded = true;
        d.counter = loaded->header.recordCounter;
        d.recordCount = loaded->header.s.recordCount;
        d.recordSize = loaded->header.s.recordSize;
        for (const TrendItem& item : loaded->items)
            d.wideItem = d.wideItem || TrendItemSize(item.type) > 7;
    }
    // The number of holds released is needed to restore them. From here on errors are kept in
    // result instead of returned, because each way out has to pass the closes and AccessRelock at
    // the end.
    const int holds = AccessUnlockAll(app, nullptr);
    OSAL_FILE data = d.loaded ? FileOpenRead(TrendJoin(app->DataDir(), name).c_str()) : OSAL_INVALID_FILE;
    Selection sel;
    // A definition that is not loaded gives no data handle, so it takes the failed path as well.
    bool ok = FileHandleValid(data) && d.recordSize != 0;
    if (ok) {
        sel = SelectRecords(r, d, data);
        if (r.wideItems == 0 && sel.count != 0 && d.wideItem)
            ok = false;
        // A definition file without items gets no records, but this is not a failure and the path
        // stays unmarked.
        if (h.s.itemCount == 0)
            sel.count = 0;
    }
    if (!ok) {
        sel = Selection{};
        if (path.size() < sizeof r.path - 1)
            path += static_cast<char>(kFailedReadMark);
        SetRequestPath(r, path);
    }
    // Changes only the copy being sent: the receiver finds in this field how many records follow.
    h.s.recordCounterAtRewrite = sel.count;
    uint32_t result = kTrendFileOk;
    if (r.operation == kTrendOpRecordsOnly) {
        // The short header: 10 and 0x81, then the record size at byte 2 and the record count at
        // byte 6. SnapshotTrendValues builds the same layout.
        uint8_t block[10] = {10, 0x81};
        std::memcpy(block + 2, &d.recordSize, 4);
        std::memcpy(block + 6, &sel.count, 4);
        if (!Append(call, block, sizeof block))
            result = kTrendFileSpool;
    } else {
        char field[kNameFieldSize] = {};
        PutNameField(field, sizeof field, r.path, sizeof r.path);
        // The header goes out without its first three bytes, the app's type and version.
        // ReceiveBlocks writes those itself, so an upload has the name field and contents in the
        // form a download expects.
        if (!Append(call, field, sizeof field) ||
            !Append(call, reinterpret_cast<const uint8_t*>(&h) + 3, sizeof h - 3))
            result = kTrendFileSpool;
        std::vector<uint8_t> piece(kTransferPiece);
        int64_t at = kTrendDefinitionItemsOffset;
        while (result == kTrendFileOk) {
            const uint32_t n = FileRead(def, piece.data(), kTransferPiece, at);
            if (n == 0)
                break;
            if (!Append(call, piece.data(), n))
                result = kTrendFileSpool;
            at += n;
        }
    }
    if (result == kTrendFileOk && ok && sel.count > 0 && h.s.recordSizeWanted != 0 &&
        !CopyRecords(call, data, sel, d.recordSize, d.recordCount))
        result = kTrendFileSpool;
    // Reports the slots actually chosen back in the request, in place of the selection asked for.
    r.start = sel.start;
    r.count = sel.count;
    if (FileHandleValid(data))
        FileClose(data);
    FileClose(def);
    AccessRelock(app, holds, nullptr);
    return result;
}

// Reads one block from the spool; its data into out.
uint32_t ReadBlock(TrendFileCall& call, std::vector<uint8_t>* out, bool* last, bool first)
{
    uint8_t head[kBlockHeaderSize];
    if (call.spool->Read(head, sizeof head) != sizeof head)
        return kTrendFileSpool;
    uint16_t length = 0;
    uint16_t complement = 0;
    std::memcpy(&length, head, 2);
    std::memcpy(&complement, head + 2, 2);
    // The complement guards against a damaged or shifted header: length 0x0020 needs 0xFFDF. The
    // cast is required because ~ works on int and would set the upper bits. The lower limit also
    // keeps the subtraction below from wrapping.
    if (static_cast<uint16_t>(~length) != complement || length < kBlockMinLength || length > kBlockMaxLength)
        return kTrendFileBadBlock;
    // The first block carries the 25-byte name field before its data.
    if (first && length < kBlockMinLength + kNameFieldSize)
        return kTrendFileBadBlock;
    *last = head[10] != 0;
    out->resize(length - kBlockMinLength);
    if (call.spool->Read(out->data(), static_cast<uint32_t>(out->size())) != out->size())
        return kTrendFileSpool;
    return kTrendFileOk;
}

uint32_t ReceiveBlocks(CtrendApp* app, TrendFileCall& call, OSAL_FILE f)
{
    // The file starts with this app's own type and version, low byte first, whatever the sender
    // had; the received contents follow at offset 3.
    const uint8_t own[3] = {app->GetType(), static_cast<uint8_t>(app->GetVersion()),
                            static_cast<uint8_t>(app->GetVersion() >> 8)};
    std::vector<uint8_t> data;
    int64_t at = 0;
    for (uint32_t block = 0;; ++block) {
        if (block >= call.blocks)
            return kTrendFileBlocksEnded;
        bool last = false;
        const bool first = block == 0;
        if (const uint32_t r = ReadBlock(call, &data, &last, first))
            return r;
        if (first) {
            if (FileWrite(f, own, sizeof own, 0) != sizeof own)
                return kTrendFileWriteFailed;
            at = sizeof own;
        }
        const uint32_t skip = first ? kNameFieldSize : 0;
        // The name field of the first block is not stored. ReadBlock has made sure that block is
        // long enough, so this cannot go below zero.
        const auto n = static_cast<uint32_t>(data.size() - skip);
        if (n != 0 && FileWrite(f, data.data() + skip, n, at) != n)
            return kTrendFileWriteFailed;
        at += n;
        if (last)
            return kTrendFileOk;
    }
}

// Reconciles the received header with a loaded definition of that name.
uint32_t Reconcile(CtrendApp* app, OSAL_FILE f, const char* name)
{
    // The header is read back from the file just received, because ReceiveBlocks writes the stream
    // without interpreting it.
    TrendDefinitionFileHeader h{};
    if (FileRead(f, &h, sizeof h, 0) != sizeof h)
        return kTrendFileHeaderFailed;
    TrendDefinition* loaded = app->FindDefinition(name);
    TrendDefinitionSettings& s = h.s;
    if (loaded != nullptr) {
        TrendDefinitionSettings& l = loaded->header.s;
        // A changed record count is a fresh start too: the data file was
        // reserved for the old one.
        const bool compatible = (s.flags & 0x80) == 0 && s.recordSize == l.recordSize &&
                                s.layoutWord == l.layoutWord && s.recordCount == l.recordCount;
        if (compatible) {
            // The running definition keeps its records, so the new file must carry on from the
            // live counter and not from the one the sender had.
            s.recordCounterAtRewrite = loaded->header.recordCounter;
            s.rewriteTime = GetLocalSeconds();
            // Saved because the block copy below overwrites them, while the loaded items
            // themselves are not replaced.
            const uint32_t items = l.itemCount;
            const uint32_t itemsWanted = l.itemCountWanted;
            l.layoutWord = s.layoutWord;
            l.rewriteTime = s.rewriteTime;
            // Copies everything from flags to the end of the settings, so the order of the fields
            // matters. A field placed before flags has to be copied by hand, as the two above are.
            std::memcpy(&l.flags, &s.flags, sizeof l - offsetof(TrendDefinitionSettings, flags));
            // The items in memory stay those of the running definition.
            l.itemCount = items;
            l.itemCountWanted = itemsWanted;
        } else {
            // Bit 0x80 asks for a fresh start. It is cleared before the settings are stored, so
            // the file does not repeat the request. After the unload, loaded must not be used any
            // more.
            s.flags = static_cast<uint8_t>(s.flags & 0x7F);
            UnloadTrendDefinition(app, name, true);
        }
    } else {
        // Nothing is running under this name, so counting starts at 0 and the wanted layout
        // becomes the actual one.
        s.recordCounterAtRewrite = 0;
        s.itemCount = s.itemCountWanted;
        s.recordSize = s.recordSizeWanted;
    }
    s.rewriteTime = GetLocalSeconds();
    if (FileWrite(f, &s, sizeof s, kTrendSettingsOffset) != sizeof s)
        return kTrendFileHeaderFailed;
    return kTrendFileOk;
}

}  // namespace

// Succeeds when the path is one of the app's trend directories or a file directly in it. name65
// needs room for 65 bytes and stays empty when the path names just the directory, so callers that
// need a file must test it. *dir is set only on success.
bool ConfineTrendPath(CtrendApp* app, const char* path, size_t maxLen, TrendDir* dir, char* name65)
{
    name65[0] = 0;
    if (path == nullptr)
        return false;
    const std::vector<std::string> comps = Components(std::string(path, strnlen(path, maxLen)));
    // Refused in any position, so that the comparison of components below cannot be led elsewhere
    // by a relative step or a drive prefix.
    for (const std::string& c : comps)
        if (c == "." || c == ".." || c.find(':') != std::string::npos)
            return false;
    std::vector<std::string> rest;
    // The first match wins, so the order matters: if the data directory lies inside the
    // definitions directory, its own path must match as Data and not as a file name in
    // Definitions. A path that is too deep for one directory moves on to the next instead of
    // failing.
    for (TrendDir d : {TrendDir::Data, TrendDir::State, TrendDir::Definitions}) {
        if (!After(comps, DirOf(app, d), &rest) || rest.size() > 1)
            continue;
        if (!rest.empty()) {
            const std::string& n = rest[0];
            // 64 characters and the NUL fill name65 exactly, so a longer name is refused rather
            // than cut to a different one.
            if (n[0] == '.' || n.size() > 64)
                return false;
            if (DirExists(TrendJoin(DirOf(app, d), n).c_str()))
                return false;
            // The app's own configuration may share the definitions
            // directory: it is no trend file.
            if (!app->ConfigPath().empty() &&
                strcasecmp(TrendJoin(DirOf(app, d), n).c_str(), app->ConfigPath().c_str()) == 0)
                return false;
            std::snprintf(name65, 65, "%s", n.c_str());
        }
        *dir = d;
        return true;
    }
    return false;
}

uint32_t ListTrendFiles(CtrendApp* app, TrendFileCall& call)
{
    TrendDir dir{};
    char name[65];
    if (!ConfineTrendPath(app, RequestOf(call).path, sizeof RequestOf(call).path, &dir, name) ||
        dir != TrendDir::Definitions || (name[0] != 0 && std::strcmp(name, "*.*") != 0 && std::strcmp(name, "*") != 0))
        return kTrendFileRefused;
    // Two words are reserved here and written again at the end, because the number of entries is
    // known only after the files have been read.
    const uint32_t base = call.spool->Tell();
    uint32_t header[2] = {0, 0};
    if (!Append(call, header, sizeof header))
        return kTrendFileSpool;
    const NVX_String pattern = MapDataPath(NVX_String(TrendJoin(app->DefinitionsDir(), "*.*").c_str()));
    std::unique_ptr<CStringSort> list(DirList(pattern, false, true));
    for (int i = 0; list && i < list->GetSize(); ++i) {
        const std::string file = (*list)[i].Narrow();
        if (file.empty() || file[0] == '.')
            continue;
        uint8_t entry[kListEntrySize] = {};
        PutNameField(reinterpret_cast<char*>(entry), kNameFieldSize, file.c_str(), file.size());
        // A file too short to hold these header bytes is left out of the list and does not fail
        // the request.
        if (FileRead(TrendJoin(app->DefinitionsDir(), file).c_str(), entry + kNameFieldSize, kListedHeaderBytes, 3) !=
            kListedHeaderBytes)
            continue;
        if (!Append(call, entry, sizeof entry))
            return kTrendFileSpool;
        ++header[0];
    }
    header[1] = GetRegU32(0, 9, 2);
    const uint32_t end = call.spool->Tell();
    if (!call.spool->Seek(base) || call.spool->Write(header, sizeof header) != sizeof header)
        return kTrendFileSpool;
    // Back to the end of the list, since the spool still stands just behind the rewritten header.
    call.spool->Seek(end);
    return kTrendFileOk;
}

namespace {

// A read runs at the priority of the file services, the caller's restored
// afterwards.
class ReadPriority {
public:
    // A priority of 0 or less is taken as unusable: it is neither changed here nor restored in the
    // destructor.
    ReadPriority() : m_self(OSAL_thread_current()), m_before(GetThreadPriority(m_self))
    {
        if (m_before > 0)
            SetThreadPriority(m_self, kReadPriority);
    }
    ~ReadPriority()
    {
        if (m_before > 0)
            SetThreadPriority(m_self, m_before);
    }
    // A copy would restore the priority a second time when destroyed, possibly while the read is
    // still going on.
    ReadPriority(const ReadPriority&) = delete;
    ReadPriority& operator=(const ReadPriority&) = delete;

private:
    static constexpr int kReadPriority = 13;
    OSAL_THREAD m_self;
    int m_before;
};

}  // namespace

uint32_t ReadTrendFileRequest(CtrendApp* app, TrendFileCall& call)
{
    // Stays in scope until the function returns, so the priority covers the whole transfer and is
    // restored on each return.
    ReadPriority priority;
    TrendFileRequest& r = RequestOf(call);
    if (r.operation != kTrendOpSnapshot)
        return Upload(app, call);
    TrendDir dir{};
    char name[65];
    if (!ConfineTrendPath(app, r.path, sizeof r.path, &dir, name) || dir != TrendDir::Definitions || name[0] == 0)
        return kTrendFileRefused;
    std::vector<uint8_t> out(65536);
    const uint32_t n = SnapshotTrendValues(app, name, out.data(), static_cast<uint32_t>(out.size()), true,
                                           r.wideItems != 0);
    // Zero covers several causes: no usable state file, a wide item that was not allowed, or
    // values that do not fit the buffer. The caller gets one code for all of them.
    if (n == 0)
        return kTrendFileReadFailed;
    return Append(call, out.data(), n) ? kTrendFileOk : kTrendFileSpool;
}

uint32_t WriteTrendFileRequest(CtrendApp* app, TrendFileCall& call)
{
    TrendDir dir{};
    char name[65];
    if (!ConfineTrendPath(app, RequestOf(call).path, sizeof RequestOf(call).path, &dir, name) ||
        dir != TrendDir::Definitions || name[0] == 0)
        return kTrendFileRefused;
    // Received beside the definition and put in its place only when whole:
    // a broken download leaves the running definition and its records.
    const std::string path = TrendJoin(app->DefinitionsDir(), name);
    OSAL_FILE f = FileCreateReplace(path.c_str(), kFileAttrNormal);
    if (!FileHandleValid(f))
        return kTrendFileRefused;
    uint32_t result = ReceiveBlocks(app, call, f);
    if (result == kTrendFileOk)
        result = Reconcile(app, f, name);
    // FileDiscard instead of FileClose, because closing is what puts the new file in place.
    if (result != kTrendFileOk) {
        FileDiscard(f);
        return result;
    }
    return FileClose(f) ? kTrendFileOk : kTrendFileWriteFailed;
}

// Unlike listing, reading and writing, this works in all three directories, so data and state
// files can be deleted one by one.
uint32_t DeleteTrendFile(CtrendApp* app, TrendFileCall& call)
{
    TrendFileRequest& r = RequestOf(call);
    TrendDir dir{};
    char name[65];
    if (!ConfineTrendPath(app, r.path, sizeof r.path, &dir, name) || name[0] == 0)
        return kTrendFileRefused;
    const std::string path = TrendJoin(DirOf(app, dir), name);
    if (!FileExists(path.c_str()))
        return kTrendFileNotFound;
    DropTrendFileJobs(DirOf(app, dir), name);
    if (!FileDelete(path.c_str()))
        return kTrendFileNotFound;
    std::string p = RequestPath(r);
    // The reply holds the directory of the deleted file: \a\b.x becomes \a, and a path without a
    // separator becomes empty.
    const size_t cut = p.find_last_of("\\/");
    SetRequestPath(r, cut == std::string::npos ? std::string() : p.substr(0, cut));
    return kTrendFileOk;
}

// Writes the local time and then the current value of each item, packed without gaps. The items
// come from the loaded definition or, if there is none, from its state file; the values are read
// afresh in both cases. Returns the bytes written, or 0.
uint32_t SnapshotTrendValues(CtrendApp* app, const char* fileName, uint8_t* out, uint32_t capacity,
                             bool withHeader, bool allowWideItems)
{
    TrendDefinition copy;
    if (const TrendDefinition* loaded = app->FindDefinition(fileName)) {
        copy = *loaded;
    } else {
        const std::string path = TrendJoin(app->StateDir(), fileName);
        std::vector<uint8_t> bytes(TrendStateBytes(kTrendMaxItems));
        // Shrinks the buffer to what was read. The read finishes before resize begins, so the
        // pointer passed to it is still valid.
        bytes.resize(FileRead(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()), 0));
        if (ParseTrendStateFile(bytes.data(), bytes.size(), kTrendMaxItems, &copy) == TrendStateResult::Bad)
            return 0;
    }
    // Starts at 4 for the time. Two items of 4 bytes give a length of 12, and 22 with the header.
    uint64_t length = 4;
    for (const TrendItem& item : copy.items) {
        const uint32_t size = TrendItemSize(item.type);
        if (size > 7 && !allowWideItems)
            return 0;
        length += size;
    }
    const uint32_t head = withHeader ? 10 : 0;
    // The full size is known and checked before the first byte is written, so a refused call
    // leaves out untouched.
    if (length + head > capacity || out == nullptr)
        return 0;
    uint8_t* p = out + head;
    const uint32_t now = GetLocalSeconds();
    std::memcpy(p, &now, 4);
    p += 4;
    for (const TrendItem& item : copy.items) {
        const TrendValue v = app->ReadTrendSource(copy, item.type, item.source);
        const uint32_t size = TrendItemSize(item.type);
        std::memcpy(p, v.b, size);
        p += size;
    }
    if (withHeader) {
        // Bytes 6 to 9 say one record; bytes 2 to 5 receive its size just below, counting the time
        // but not this header.
        const uint8_t block[10] = {10, 0x81, 0, 0, 0, 0, 1, 0, 0, 0};
        std::memcpy(out, block, sizeof block);
        const auto n = static_cast<uint32_t>(length);
        std::memcpy(out + 2, &n, 4);
    }
    return static_cast<uint32_t>(length) + head;
}
