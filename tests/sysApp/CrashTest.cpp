// A process killed while its file thread writes configurations leaves every
// configuration file either old or new, whole and readable.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxFile/qxFile.h"
#include "support/TempRoot.h"
#include "sysApp/FileThread.h"
#include "CountingApp.h"

namespace {

// Bodies are written in two halves of 24 KiB, which gives a kill the chance to fall between two
// writes of the same file.
constexpr uint32_t kBody = 48 * 1024;
constexpr int kApps = 3;

// Writes two files of one generation byte each: one with the 3-byte header,
// one with the 7-byte header that counts the bytes behind it.
class CrashApp : public CqxApp {
public:
    CrashApp(uint8_t slot, const char* row) : CqxApp(slot, row, "")
    {
        m_type = 9;
        m_version = 3;
    }
    void WriteConfig() override
    {
        // The generation is read once, so both files of one call carry the same byte even if the
        // main loop moves on meanwhile.
        const std::vector<uint8_t> body(kBody, generation.load());
        const std::string dir = GetAppDir() ? GetAppDir() : "";
        OSAL_FILE f = CreateHeader((dir + "\\App.cfg").c_str());
        FileWrite(f, body.data(), kBody / 2);
        FileWrite(f, body.data() + kBody / 2, kBody - kBody / 2);
        FileClose(f);
        // Type and version repeat those set in the constructor; the length is the body alone,
        // 49152 bytes, without the header.
        const FileHeader7 h{9, 3, kBody};
        f = CreateHeader7((dir + "\\Blocks.cfg").c_str(), &h);
        FileWrite(f, body.data(), kBody / 2);
        FileWrite(f, body.data() + kBody / 2, kBody - kBody / 2);
        FileClose(f);
    }
    std::atomic<uint8_t> generation{0};
};

std::string Row(int i)
{
    return "Dir = \\Crash-" + std::to_string(i);
}

// The child: writes generation 0 itself, reports ready, then keeps the file
// thread writing new generations until it is killed.
[[noreturn]] void Writer(int readyFd)
{
    CFileThread svc;
    char ok = svc.StartThread() ? 'r' : 'x';
    std::vector<CrashApp*> apps;
    for (int i = 0; i < kApps; ++i) {
        apps.push_back(new CrashApp(static_cast<uint8_t>(20 + i), Row(i).c_str()));
        // The creating thread gives up its hold on the lock, so that the file thread can take it.
        AccessUnlock(apps.back(), apps.back()->GetLock(), false);
        // Written directly and before the ready byte, so all six files exist by the time the
        // parent may kill; a missing file would count as a failure.
        apps.back()->WriteConfig();
    }
    if (write(readyFd, &ok, 1) != 1 || ok != 'r')
        _exit(1);
    // Runs from 1 to 250 and back to 1 (250 % 250 + 1), so 0 remains the mark of the first, direct
    // write.
    for (uint8_t g = 1;; g = static_cast<uint8_t>(g % 250 + 1)) {
        for (CrashApp* a : apps) {
            a->generation.store(g);
            ScheduleWriteCfg(a, 0);
        }
        OSAL_sleep(1);
    }
}

// The generation of a whole, readable file; -1 with the reason otherwise.
int ReadGeneration(CrashApp& reader, const std::string& path, bool seven, std::string* why)
{
    OSAL_FILE f = OSAL_INVALID_FILE;
    if (seven) {
        FileHeader7 h{};
        f = reader.OpenHeader7(path.c_str(), &h);
        if (FileHandleValid(f) && h.length != kBody) {
            FileClose(f);
            *why = "length field";
            return -1;
        }
    } else {
        FileHeader3 h{};
        f = reader.OpenHeader3(path.c_str(), &h);
    }
    if (!FileHandleValid(f)) {
        *why = "header refused";
        return -1;
    }
    const int64_t size = FileGetSize(f);
    // One byte more than expected, so that a body that is too long shows up as a longer read.
    std::vector<uint8_t> body(kBody + 1);
    const uint32_t got = FileRead(f, body.data(), kBody + 1);
    FileClose(f);
    // The file size includes the header: 49155 bytes with the short one, 49159 with the long one.
    if (size != kBody + (seven ? 7 : 3) || got != kBody) {
        *why = "size " + std::to_string(size);
        return -1;
    }
    // A first half of generation 5 followed by a second half of 6 would be caught at index 24576.
    for (uint32_t i = 1; i < kBody; ++i)
        if (body[i] != body[0]) {
            *why = "mixed generations";
            return -1;
        }
    return body[0];
}

TEST(ConfigCrash, AWriterKilledAtAnyMomentLeavesEveryFileOldOrNewAndReadable)
{
    qx::test::TempRoot root;
    // Cleared before the fork, so that each child starts with its own copy at 0.
    AppExiting.store(0);
    int newer = 0;
    for (int round = 0; round < 12; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            Writer(fds[1]);
        }
        // With the parent's copy of the write end closed, a child that dies early ends the read
        // with 0 bytes instead of blocking it forever.
        close(fds[1]);
        char ready = 0;
        ASSERT_EQ(read(fds[0], &ready, 1), 1);
        close(fds[0]);
        ASSERT_EQ(ready, 'r');
        // Counted from the ready byte, the kill comes after 3 ms in the first round and 80 ms in
        // the last, so it meets the writer at different points.
        usleep(static_cast<useconds_t>(3000 + round * 7000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Fails if the child ended by itself instead of being killed.
        ASSERT_TRUE(WIFSIGNALED(status));

        CrashApp reader(200, "");
        for (int i = 0; i < kApps; ++i) {
            const std::string dir = "\\Crash-" + std::to_string(i);
            for (bool seven : {false, true}) {
                std::string why;
                const int g = ReadGeneration(reader, dir + (seven ? "\\Blocks.cfg" : "\\App.cfg"), seven, &why);
                EXPECT_GE(g, 0) << "round " << round << " " << dir << (seven ? " Blocks" : " App") << ": " << why;
                // A value above 0 can come just from a scheduled write. One among the 72 files
                // checked is enough for the final expectation.
                if (g > 0)
                    ++newer;
            }
        }
    }
    // The writer really was writing when it was killed.
    EXPECT_GT(newer, 0);
}

}  // namespace
