// The batch log app's files as a test writes them from the layouts of
// docs/batch-log.md: "Blog.cfg" and a group file of data-sub blocks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "batchLog/BatchLogLayouts.h"
#include "batchLog/QTR.h"
#include "support/TempRoot.h"

namespace qx::blogtest {

inline std::string Raw(const void* p, size_t n)
{
    return std::string(static_cast<const char*>(p), n);
}

// One data-sub block: tag, second tag 1, {index, width, count}, elements.
inline std::string Block(uint8_t tag, uint32_t index, uint32_t width, uint32_t count, const void* data)
{
    const uint32_t h[3] = {index, width, count};
    return std::string{static_cast<char>(tag), 1, 0} + Raw(h, sizeof h) + Raw(data, size_t{width} * count);
}
inline std::string EndBlock()
{
    return std::string("\xFF\x01\x00", 3) + std::string(12, '\0');
}
inline const std::string kHeader("\x4D\x01\x00", 3);

// "Blog.cfg" and "Group-01.cfg" of one group with one log in dir.
inline void WriteBlogFiles(const qx::test::TempRoot& root, const std::string& dir, const BatchGroupHeader& group,
                           const BatchLogDefHead& log, const std::vector<BatchColumn>& columns)
{
    BatchLogConfig c{};
    c.groupCount = 1;
    c.eventCapacity = 100;
    const uint32_t n = sizeof c;
    root.write(dir + "Blog.cfg", kHeader + Raw(&n, 4) + Raw(&c, sizeof c));
    root.write(dir + "Group-01.cfg",
               kHeader + Block(3, 0, sizeof group, 1, &group) + Block(6, 0, sizeof log, 1, &log) +
                   Block(7, 0, sizeof(BatchColumn), static_cast<uint32_t>(columns.size()), columns.data()) +
                   EndBlock());
}

inline BatchGroupHeader RunningGroup(uint8_t trigger, uint16_t logs = 1)
{
    BatchGroupHeader g{};
    g.enabled = 1;
    g.trigger = trigger;
    g.batchState = kBatchRunning;
    g.logCount = logs;
    g.recordCapacity = 100;
    g.contractMonthDay = 1;
    std::strcpy(g.name, "Group-01");
    return g;
}
inline BatchLogDefHead LogOf(uint16_t columns)
{
    BatchLogDefHead l{};
    l.columnCount = columns;
    l.presetApp = 255;
    l.rolloverSetpoint = 1e12;
    std::strcpy(l.name, "Log-01");
    return l;
}
inline BatchColumn Column(uint16_t kind, Register reg, uint16_t options = 0)
{
    BatchColumn c{};
    c.reg = reg;
    c.kind = kind;
    c.options = options;
    return c;
}

// The files of a download: two groups; group 1 disabled, manual, with two
// logs, the first of 50 columns and 20 strings (1080-byte records), the
// second of one column, each ring of capacity records; every column sums
// input.
inline void WriteDownloadFiles(const qx::test::TempRoot& root, const std::string& dir, uint32_t capacity,
                               const Register& input)
{
    BatchGroupHeader h = RunningGroup(kTrigManual, 2);
    h.enabled = 0;
    h.batchState = kBatchNever;
    h.recordCapacity = capacity;
    BatchLogDefHead l0 = LogOf(50);
    l0.stringCount = 20;
    const BatchLogDefHead l1 = LogOf(1);
    const std::vector<BatchColumn> cols(50, Column(kColSum, input));
    BatchLogConfig cfg{};
    cfg.groupCount = 2;
    cfg.eventCapacity = 100;
    const uint32_t n = sizeof cfg;
    root.write(dir + "Blog.cfg", kHeader + Raw(&n, 4) + Raw(&cfg, sizeof cfg));
    root.write(dir + "Group-01.cfg",
               kHeader + Block(3, 0, sizeof h, 1, &h) + Block(6, 0, sizeof l0, 1, &l0) +
                   Block(7, 0, sizeof(BatchColumn), 50, cols.data()) + Block(6, 1, sizeof l1, 1, &l1) +
                   Block(7, 0, sizeof(BatchColumn), 1, cols.data()) + EndBlock());
}

// count 1080-byte records appended to ring (the ring adds sequence and
// CRC): record k starts its batch at start + k and carries k in column 1.
inline bool AppendDownloadRecords(QTR& ring, uint32_t count, uint32_t start)
{
    if (ring.GetRecordSize() != kBlogRecordMax)
        return false;
    std::vector<uint8_t> rec(kBlogRecordMax);
    for (uint32_t k = 0; k < count; ++k) {
        BatchRecordHead head{};
        head.batchStart = start + k;
        head.valueCount = 50;
        head.valueWidth = 8;
        head.stringCount = 20;
        head.stringWidth = 32;
        std::memcpy(rec.data(), &head, sizeof head);
        const double v = k;
        std::memcpy(rec.data() + 40, &v, 8);
        if (!ring.PutRecord(rec.data(), true))
            return false;
        if (k % 32 == 31)
            ring.Flush();
    }
    ring.Flush();
    return true;
}

// The warm file's blocks: the data of the first block of a tag (and index).
inline std::string WarmBlock(const std::string& file, uint8_t tag, uint32_t index = 0)
{
    size_t at = 3;
    while (at + 15 <= file.size()) {
        const uint8_t t = static_cast<uint8_t>(file[at]);
        uint32_t h[3] = {};
        std::memcpy(h, file.data() + at + 3, sizeof h);
        const size_t len = size_t{h[1]} * h[2];
        if (t == tag && h[0] == index)
            return file.substr(at + 15, len);
        if (t == 255)
            break;
        at += 15 + len;
    }
    return std::string();
}

}  // namespace qx::blogtest
