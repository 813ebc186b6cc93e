// The host download: the configuration, log definitions, records and
// events as a stream of tagged blocks appended to the requesting
// connection's spool. A count announced in a header is the count of what
// follows: a record or event that cannot be read is left out and the
// header's count is patched afterwards.
#include <cstring>

#include "batchLog/BatchLogApp.h"
#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "qxCommon/TimeUtils.h"

namespace {

// Copies the bytes in the machine's own order. memcpy is needed because many fields sit at odd
// offsets, such as 9 or 41 in the app block, where a direct 32-bit store could be misaligned.
void Put32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

void Put16(uint8_t* p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}

// Fills a fixed 32-byte field with at most 31 characters of text. The rest stays zero, so the
// field is always terminated and carries no leftover bytes to the host.
void PutText(uint8_t* p, const char* text32)
{
    std::memset(p, 0, 32);
    std::memcpy(p, text32, strnlen(text32, 31));
}

// Bytes appended, 0 when the spool did not take them whole.
uint32_t Append(SpoolBuffer& spool, const void* data, uint32_t n)
{
    // A short write counts as 0, which the record and event loops take as the signal to stop
    // sending.
    return spool.Write(data, n) == n ? n : 0;
}

// The count at offset of a header written at headerAt, when fewer
// elements than announced were sent.
void PatchCount(SpoolBuffer& spool, uint32_t headerAt, uint32_t offset, uint32_t count)
{
    // The end is remembered and restored so that the next append continues after the data already
    // spooled and does not overwrite what follows the patched count.
    const uint32_t end = spool.Size();
    if (spool.Seek(headerAt + offset))
        spool.Write(&count, 4);
    spool.Seek(end);
}

uint8_t LocateKind(uint8_t opcode)
{
    // Opcode 21 selects by sequence number and 23 by time; every other opcode falls through to
    // selection by days.
    return opcode == 21 ? kQtrBySequence : opcode == 23 ? kQtrByTime : kQtrByDays;
}

// The located range of a ring for a request: first sequence and count.
// The count passed in allows a range across the wrap of the sequence
// numbers and bounds the answer by what the ring holds.
uint32_t Locate(QTR& ring, const BatchLogRequest& request, uint32_t* first)
{
    QtrLocateRequest r{};
    r.type = request.request;
    r.kind = LocateKind(request.opcode);
    r.log = request.operation;
    const uint32_t held = ring.GetCount();
    // The request's count field has 16 bits, so a ring holding 70000 records passes 65535 rather
    // than the truncated 4464.
    r.count = static_cast<uint16_t>(held > 0xFFFF ? 0xFFFF : held);
    r.first = request.first;
    r.last = request.last;
    // An empty ring returns before first is written, so callers set it to 0 beforehand.
    if (held == 0)
        return 0;
    ring.LocateRecords(&r);
    *first = r.first;
    // The ring replaces r.first and r.count with the range it found; the limit keeps a download
    // loop from running over more sequence numbers than there are records.
    return r.count < held ? r.count : held;
}

}  // namespace

bool BatchLogRequestFromRecord(const uint8_t* record, uint32_t length, BatchLogRequest* out)
{
    if (record == nullptr || out == nullptr || length < kBlogRequestRecordBytes)
        return false;
    *out = BatchLogRequest{};
    // The record lacks the first four bytes of the request structure, so it is copied in at offset
    // 4 and those four bytes stay zero. Bytes past kBlogRequestRecordBytes are ignored.
    std::memcpy(reinterpret_cast<uint8_t*>(out) + 4, record, kBlogRequestRecordBytes);
    return true;
}

// The out buffer must hold kBlogAppBlockSize bytes. The one-byte operation at offset 8 shifts all
// later fields to odd offsets, and the three system texts start at 53, 85 and 117.
uint32_t cBatchLogApp::BuildAppBlock(uint32_t groups, uint8_t* out, uint8_t operation)
{
    std::memset(out, 0, kBlogAppBlockSize);
    Put32(out, kBlogAppBlockSize);
    Put32(out + 4, kBlogAppBlock);
    out[8] = operation;
    PutText(out + 9, m_config.name);
    Put32(out + 41, GetLocalSeconds());
    Put32(out + 45, GetInstance());
    Put32(out + 49, groups);
    for (uint32_t i = 0; i < 3; ++i)
        PutText(out + 53 + 32 * i, m_systemTexts[i]);
    return kBlogAppBlockSize;
}

uint32_t cBatchLogApp::BuildGroupBlock(uint32_t g, uint8_t* out)
{
    if (g >= kBlogGroups)
        return 0;
    const BatchGroup& grp = m_groups[g];
    const BatchGroupHeader& h = grp.header;
    std::memset(out, 0, kBlogGroupBlockSize);
    Put32(out, kBlogGroupBlockSize);
    Put32(out + 4, kBlogGroupBlock);
    out[8] = static_cast<uint8_t>(g);
    // The order of these six bytes is the stream format at offsets 9 to 14; the 16-bit log count
    // follows at 15 and one preset byte per log from 17.
    const uint8_t bytes[6] = {h.enabled, h.trigger, h.contractMinute, h.contractHour, h.contractWeekday,
                              h.contractMonthDay};
    std::memcpy(out + 9, bytes, sizeof bytes);
    Put16(out + 15, h.logCount);
    for (uint32_t l = 0; l < kBlogLogs; ++l)
        out[17 + l] = static_cast<uint8_t>(grp.logs[l].head.presetApp);
    PutText(out + 27, h.name);
    PutText(out + 59, h.description);
    return kBlogGroupBlockSize;
}

// Writes a 16-byte head (its own size, tag, element count, element size) and then 40 bytes per
// value: the 8-byte current value from the running state and the 32-byte name from the
// configuration. Three values give 16 + 3 * 40 = 136 bytes.
uint32_t cBatchLogApp::BuildValuesBlock(uint32_t g, uint8_t* out)
{
    if (g >= kBlogGroups)
        return 0;
    // The configured count is limited to the array size, so a larger one cannot make the loop read
    // past the values.
    const uint32_t n = m_groups[g].header.valueCount < kBlogGroupValues ? m_groups[g].header.valueCount
                                                                         : kBlogGroupValues;
    Put32(out, 16);
    Put32(out + 4, kBlogListBlock);
    Put32(out + 8, n);
    Put32(out + 12, 40);
    for (uint32_t v = 0; v < n; ++v) {
        uint8_t* e = out + 16 + 40 * v;
        std::memcpy(e, &m_state[g].values[v], 8);
        PutText(e + 8, m_groups[g].values[v].name);
    }
    return 16 + 40 * n;
}

// Uses the same head and tag as the values block, so a reader tells the two lists apart by their
// order and by the element size, 64 here: a 32-byte name and a 32-byte text.
uint32_t cBatchLogApp::BuildStringsBlock(uint32_t g, uint8_t* out)
{
    if (g >= kBlogGroups)
        return 0;
    const uint32_t n = m_groups[g].header.stringCount < kBlogGroupStrings ? m_groups[g].header.stringCount
                                                                           : kBlogGroupStrings;
    Put32(out, 16);
    Put32(out + 4, kBlogListBlock);
    Put32(out + 8, n);
    Put32(out + 12, 64);
    for (uint32_t s = 0; s < n; ++s) {
        uint8_t* e = out + 16 + 64 * s;
        PutText(e, m_groups[g].strings[s].name);
        PutText(e + 32, m_groups[g].strings[s].text);
    }
    return 16 + 64 * n;
}

// Each builder returns the bytes it wrote, and the next one starts right there without padding.
// The group, values, strings order is therefore part of the format, and out must have room for the
// largest case of all three.
uint32_t cBatchLogApp::BuildGroupDefinition(uint32_t g, uint8_t* out)
{
    if (g >= kBlogGroups)
        return 0;
    uint32_t n = BuildGroupBlock(g, out);
    n += BuildValuesBlock(g, out + n);
    n += BuildStringsBlock(g, out + n);
    return n;
}

uint32_t cBatchLogApp::BuildLogDefinition(uint32_t g, uint32_t l, uint8_t* out)
{
    if (g >= kBlogGroups || l >= kBlogLogs)
        return 0;
    const BatchLogDefinition& def = m_groups[g].logs[l];
    const uint32_t n = def.head.columnCount < kBlogColumns ? def.head.columnCount : kBlogColumns;
    const uint32_t m = def.head.stringCount < kBlogLogStrings ? def.head.stringCount : kBlogLogStrings;
    std::memset(out, 0, kBlogLogDefinitionFixed);
    Put32(out, kBlogLogDefinitionFixed);
    Put32(out + 4, kBlogLogBlock);
    Put32(out + 8, l);
    PutText(out + 12, def.head.name);
    PutText(out + 44, def.head.description);
    // Names and texts go into two separate runs, not in pairs: ten 32-byte names from 76 end at
    // 396, where the texts begin.
    for (uint32_t h = 0; h < kBlogLogHeaders; ++h) {
        PutText(out + 76 + 32 * h, def.headers[h].name);
        PutText(out + 396 + 32 * h, def.headers[h].text);
    }
    Put32(out + 716, n);
    Put32(out + 720, 32);
    Put32(out + 724, m);
    Put32(out + 728, 32);
    PutText(out + 732, def.head.nameFromReg);
    PutText(out + 764, def.head.descriptionFromReg);
    // Four raw bytes starting at presetType are sent, so the layout of BatchLogDefHead from that
    // field on is visible to the host.
    std::memcpy(out + 796, reinterpret_cast<const uint8_t*>(&def.head) + offsetof(BatchLogDefHead, presetType), 4);
    for (uint32_t d = 0; d < n; ++d)
        PutText(out + 800 + 32 * d, def.columns[d].name);
    // The string names follow the columns actually sent, not the maximum: with n = 3 the first one
    // lies at 800 + 96 = 896.
    for (uint32_t s = 0; s < m; ++s)
        PutText(out + 800 + 32 * n + 32 * s, def.strings[s].name);
    return kBlogLogDefinitionFixed + 32 * (n + m);
}

uint32_t cBatchLogApp::SpoolGroupDefinition(uint32_t g, SpoolBuffer& spool)
{
    uint8_t block[kBlogGroupDefinitionMax];
    const uint32_t n = BuildGroupDefinition(g, block);
    return n != 0 ? Append(spool, block, n) : 0;
}

uint32_t cBatchLogApp::SpoolLogDefinition(uint32_t g, uint32_t l, SpoolBuffer& spool)
{
    uint8_t block[kBlogLogDefinitionMax];
    const uint32_t n = BuildLogDefinition(g, l, block);
    return n != 0 ? Append(spool, block, n) : 0;
}

uint32_t cBatchLogApp::ReadLogRecordBySeq(uint32_t g, uint32_t l, uint32_t seq, uint8_t* buf)
{
    // Cleared before any check, so a failed or short read cannot leave the previous record's bytes
    // in the buffer. The buffer must hold kBlogRecordMax bytes whatever the ring's record size is.
    std::memset(buf, 0, kBlogRecordMax);
    if (g >= kBlogGroups || l >= kBlogLogs)
        return 0;
    QTR* ring = m_rings[g][l].get();
    if (ring == nullptr || ring->GetRecordSize() > kBlogRecordMax)
        return 0;
    ring->FlushQueue();
    return ring->ReadRecord(seq, buf, ring->GetRecordSize());
}

uint32_t cBatchLogApp::DownloadLogRecords(uint32_t g, uint32_t l, const BatchLogRequest& request,
                                          SpoolBuffer& spool)
{
    uint8_t head[kBlogRecordHeaderSize] = {};
    Put32(head, kBlogRecordHeaderSize);
    Put32(head + 4, kBlogRecordBlock);
    Put32(head + 8, l);
    QTR* ring = g < kBlogGroups && l < kBlogLogs ? m_rings[g][l].get() : nullptr;
    // A log without a usable ring still gets a header, with count and record size 0, so the host
    // finds one header for each log.
    if (ring == nullptr || ring->GetRecordSize() > kBlogRecordMax)
        return Append(spool, head, sizeof head);
    uint32_t first = 0;
    const uint32_t count = Locate(*ring, request, &first);
    Put32(head + 12, count);
    Put32(head + 16, ring->GetRecordSize());
    // The start of the header is kept because its count may have to be corrected after the records
    // have been sent.
    const uint32_t headerAt = spool.Size();
    spool.Seek(headerAt);
    uint32_t sent = Append(spool, head, sizeof head);
    if (sent == 0)
        return 0;
    // Sequence numbers run from 0 to the limit and then wrap. With a limit of 9999, first 9998 and
    // count 4, the loop reads 9998, 9999, 0 and 1. The 64-bit sum keeps a limit of 0xFFFFFFFF from
    // giving a modulus of 0.
    const uint64_t modulus = uint64_t{ring->GetSeqLimit()} + 1;
    uint8_t rec[kBlogRecordMax];
    uint32_t records = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t seq = static_cast<uint32_t>((uint64_t{first} + k) % modulus);
        const uint32_t n = ReadLogRecordBySeq(g, l, seq, rec);
        if (n == 0)
            continue;
        const uint32_t put = Append(spool, rec, n);
        if (put == 0)
            break;
        sent += put;
        ++records;
    }
    // If 5 records were announced and one could not be read, the count at offset 12 becomes 4.
    if (records != count)
        PatchCount(spool, headerAt, 12, records);
    return sent;
}

// Unlike a log without a ring, a missing event ring sends nothing at all, not even a header. The
// queue is flushed before the range is located, so the count and the reads see the same ring
// contents.
uint32_t cBatchLogApp::DownloadEvents(const BatchLogRequest& request, SpoolBuffer& spool)
{
    QTR* ring = m_eventRing.get();
    if (ring == nullptr)
        return 0;
    ring->FlushQueue();
    uint32_t first = 0;
    const uint32_t count = Locate(*ring, request, &first);
    uint8_t head[kBlogEventHeaderSize] = {};
    Put32(head, kBlogEventHeaderSize);
    Put32(head + 4, kBlogEventBlock);
    head[8] = request.operation;
    Put32(head + 9, GetInstance());
    Put32(head + 13, count);
    Put32(head + 17, kBlogEventElementSize);
    const uint32_t headerAt = spool.Size();
    spool.Seek(headerAt);
    uint32_t sent = Append(spool, head, sizeof head);
    if (sent == 0)
        return 0;
    const uint64_t modulus = uint64_t{ring->GetSeqLimit()} + 1;
    uint32_t events = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t seq = static_cast<uint32_t>((uint64_t{first} + k) % modulus);
        uint8_t e[kBlogEventElementSize] = {};
        // Anything but a complete event is left out and later taken off the announced count.
        if (ring->ReadRecord(seq, e, sizeof(BatchEventRecord)) != sizeof(BatchEventRecord))
            continue;
        BatchEventRecord rec{};
        std::memcpy(&rec, e, sizeof rec);
        char text[32];
        SelectListItem(kCauseList, rec.cause, text);
        // The cause text goes over the record from its reserved field on, so the host needs no
        // cause list of its own. The cause is taken from the copy in rec.
        PutText(e + offsetof(BatchEventRecord, reserved), text);
        const uint32_t put = Append(spool, e, sizeof e);
        if (put == 0)
            break;
        sent += put;
        ++events;
    }
    if (events != count)
        PatchCount(spool, headerAt, 13, events);
    return sent;
}

// Operation 122 sends group definitions, 123 log definitions, 124 records, 126 all three, and 125
// only events. No lock is taken here, so the caller must hold the app lock throughout, as the
// rings are used on the way.
uint32_t cBatchLogApp::HostDownload(const BatchLogRequest& request, SpoolBuffer& spool)
{
    const uint8_t op = request.operation;
    if (op < 122 || op > 126)
        return 0;
    if (op == 125)
        return DownloadEvents(request, spool);
    // 0xFFFFFFFF in a bound means no limit on that side.
    const uint32_t firstGroup = request.firstGroup == 0xFFFFFFFFu ? 0 : request.firstGroup;
    const uint32_t lastGroup = request.lastGroup == 0xFFFFFFFFu ? GroupCount() - 1 : request.lastGroup;
    const uint32_t firstLog = request.firstLog == 0xFFFFFFFFu ? 0 : request.firstLog;
    const uint32_t lastLog = request.lastLog == 0xFFFFFFFFu ? kBlogLogs - 1 : request.lastLog;
    const uint32_t groups = lastGroup >= firstGroup ? lastGroup - firstGroup + 1 : 0;
    uint8_t app[kBlogAppBlockSize];
    BuildAppBlock(groups, app, op);
    uint32_t sent = Append(spool, app, sizeof app);
    // Limited to the last array entry because the loop indexes m_groups directly; a first group
    // beyond it sends no groups.
    const uint32_t endGroup = lastGroup < kBlogGroups - 1 ? lastGroup : kBlogGroups - 1;
    for (uint32_t g = firstGroup; g <= endGroup; ++g) {
        const uint32_t logCount = m_groups[g].header.logCount < kBlogLogs ? m_groups[g].header.logCount : kBlogLogs;
        // With 4 logs and a request for logs 1 to 9 (0-based), endLog becomes 3 and logs 3. The
        // test for no logs keeps logCount - 1 from wrapping round.
        const uint32_t endLog = logCount == 0 ? 0 : (lastLog < logCount - 1 ? lastLog : logCount - 1);
        const uint32_t logs = logCount != 0 && endLog >= firstLog ? endLog - firstLog + 1 : 0;
        if (op == 122 || op == 126)
            sent += SpoolGroupDefinition(g, spool);
        // Group definitions stand alone; the header with the log count is only needed when log
        // blocks follow.
        if (op == 122)
            continue;
        uint8_t header[kBlogGroupHeaderSize];
        Put32(header, kBlogGroupHeaderSize);
        Put32(header + 4, kBlogGroupBlock);
        Put32(header + 8, g);
        Put32(header + 12, logs);
        sent += Append(spool, header, sizeof header);
        for (uint32_t k = 0; k < logs; ++k) {
            const uint32_t l = firstLog + k;
            // For operation 126 each log's definition comes directly before its records.
            if (op == 123 || op == 126)
                sent += SpoolLogDefinition(g, l, spool);
            if (op == 124 || op == 126)
                sent += DownloadLogRecords(g, l, request, spool);
        }
    }
    return sent;
}
