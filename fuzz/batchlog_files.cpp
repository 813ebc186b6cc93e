// The files of a batch log app read back at a warm start: "Blog.cfg", the
// group file "Group-01.cfg" and the warm file "Group-01.dat" (data-sub
// blocks), and the record ring of its first log ("Log_01_01.cfg" and
// ".dat") with the reads and locates the ring serves.
//
// Input: file chunks (FuzzSupport.h), the chunk's file byte modulo 5 in
// the order Blog.cfg, Group-01.cfg, Group-01.dat, Log_01_01.cfg,
// Log_01_01.dat. Each input re-creates the app through the app table on
// an empty directory holding those files, runs one pass, reads the ring
// and the record and event registers, and writes what changed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "batchLog/BatchLogApp.h"
#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "tube_device.h"

namespace {

constexpr uint8_t kSlot = 6;
const char* const kFiles[] = {"Blog.cfg", "Group-01.cfg", "Group-01.dat", "Log_01_01.cfg", "Log_01_01.dat"};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];
std::string g_dir;

cBatchLogApp* App() { return dynamic_cast<cBatchLogApp*>(GetApp(kSlot)); }

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

void ExerciseRing(QTR& ring)
{
    const QtrConfig c = ring.Config();
    Check(c.capacity != 0 && c.count <= c.capacity && c.head <= c.seqLimit);
    uint8_t rec[kBlogRecordMax + 8] = {};
    for (uint32_t age = 0; age < 3; ++age) {
        const uint32_t n = ring.ReadRecordByAge(age, rec, sizeof rec);
        Check(n == 0 || n == c.recordSize);
    }
    const uint8_t kinds[] = {kQtrBySequence, kQtrByDays, kQtrByTime};
    const uint32_t ends[][2] = {{kQtrEnd, kQtrEnd}, {3, 1}, {1000, 0xFFFFFFF0u}};
    for (uint8_t k : kinds)
        for (const auto& e : ends) {
            QtrLocateRequest q{};
            q.kind = k;
            q.first = e[0];
            q.last = e[1];
            q.count = 1;
            ring.LocateRecords(&q);
            Check(q.count <= c.count);
            if (q.count != 0) {
                SpoolBuffer spool(g_dir + "\\Spool");
                Check(ring.ReadToSpool(spool, q.first, q.count, 0) <= q.count);
            }
        }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    if (!StartAppInSlot(kSlot, kBatchLogAppType, "", "delay=0", true, 1) || App() == nullptr)
        std::abort();
    AppManager->StartupComplete();
    g_dir = App()->GetAppDir();
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string dir = "/qxData" + g_dir;
    for (char& ch : dir)
        if (ch == '\\')
            ch = '/';
    DeleteApp(kSlot, false, 0);
    qx::fuzz::RemoveRootPath(dir);
    for (const auto& chunk : qx::fuzz::SplitFileChunks(data, size))
        qx::fuzz::WriteRootFile(dir + "/" + kFiles[chunk.file % kFileCount],
                                reinterpret_cast<const uint8_t*>(chunk.bytes.data()), chunk.bytes.size());
    if (!StartAppInSlot(kSlot, kBatchLogAppType, "", "delay=0", false, 1))
        std::abort();
    cBatchLogApp* app = App();
    Check(app != nullptr);
    {
        AppLockHold hold(app);
        Check(app->GroupCount() >= 1 && app->GroupCount() <= kBlogGroups);
        for (uint32_t g = 0; g < app->GroupCount(); ++g) {
            const BatchGroupHeader& h = app->Group(g).header;
            Check(h.logCount <= kBlogLogs && h.stringCount <= kBlogGroupStrings && h.valueCount <= kBlogGroupValues);
            for (const auto& log : app->Group(g).logs)
                Check(log.head.columnCount <= kBlogColumns && log.head.stringCount <= kBlogLogStrings);
        }
    }
    app->Tick();
    {
        AppLockHold hold(app);
        if (QTR* ring = app->LogRing(0, 0))
            ExerciseRing(*ring);
        if (QTR* events = app->EventRing())
            ExerciseRing(*events);
    }
    // The record and event registers read what the ring files hold.
    uint8_t value[256];
    for (uint16_t a = 1; a <= 3; ++a) {
        for (uint16_t d : {0, 1, 49})
            Check(AppRegisterGet(kSlot, 10, static_cast<uint16_t>(50 * a + d), value, sizeof value) <= 8);
        for (uint16_t t : {0, 19})
            Check(AppRegisterGet(kSlot, 12, static_cast<uint16_t>(20 * a + t), value, sizeof value) <= 32);
        for (uint16_t f = 0; f <= 6; ++f)
            Check(AppRegisterGet(kSlot, 13, static_cast<uint16_t>(10 * a + f), value, sizeof value) <= 4);
    }
    for (uint16_t k = 0; k < 3; ++k) {
        for (uint16_t base : {3000, 3500, 4000})
            Check(AppRegisterGet(kSlot, 6, static_cast<uint16_t>(base + k), value, sizeof value) <= 32);
        Check(AppRegisterGet(kSlot, 7, static_cast<uint16_t>(1000 + k), value, sizeof value) <= 32);
        Check(AppRegisterGet(kSlot, 90, k, value, sizeof value) <= 123);
    }
    app->WriteConfig();
    qx::fuzz::DrainSystemLog();
    return 0;
}
