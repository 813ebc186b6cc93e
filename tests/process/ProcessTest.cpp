// The program as a process: start-up log, termination, a second copy, the
// registry count-down and the crash handler, each on a root of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/DeviceCommand.h"
#include "support/Spawn.h"
#include "support/TempRoot.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The log keeps growing across starts on one root, so a test that starts the program twice must
// search from an offset to tell the runs apart.
const char* kLog = "/mmcData/Logs/Quorralix.log";
const char* kKey = "\\Software\\Quorralix\\";

// Starts argv with stdout and stderr to /dev/null; returns the pid.
pid_t Spawn(const std::vector<std::string>& args, const std::string& argv0 = "")
{
    std::vector<std::string> words = args;
    // Only the copy in words changes. args.front() still names the file to start, while the child
    // is given argv0 as its first word.
    if (!argv0.empty())
        words.front() = argv0;
    const pid_t pid = qx::test::SpawnQuiet(args.front(), words);
    // An ASSERT cannot be used here, because it returns without a value and this function returns
    // one. A failed start is recorded and -1 goes back to the caller.
    EXPECT_NE(pid, -1) << args.front();
    return pid;
}

// Waits for the process to end; its wait status, or -1 on time-out.
int WaitExit(pid_t pid, std::chrono::milliseconds limit)
{
    // The steady clock keeps the limit right even if the host's wall clock is set during the wait.
    const auto until = Clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs, so the loop can watch the
        // limit. Getting pid back also reaps the child: its status can be fetched only once.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        // A waitpid error ends the wait at once instead of using up the limit. The deadline is
        // checked after the poll, so even a zero limit looks at the child once.
        if (r < 0 || Clock::now() >= until)
            return -1;
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<std::string> Program(const qx::test::TempRoot& root, const std::string& argv0 = "")
{
    std::vector<std::string> argv = qx::test::DeviceCommand(argv0);
    argv.push_back("--root");
    argv.push_back(root.path());
    return argv;
}

// Runs the registry tool on a root: "set KEY VALUE NUMBER".
void RegSet(const qx::test::TempRoot& root, const char* value, uint32_t number)
{
    // The emulator's words must come before the tool's path, so the path is appended to the
    // prefix.
    std::vector<std::string> argv = qx::test::EmulatorPrefix();
    argv.push_back(qx::test::BuildDir() + "/src/qxreg");
    // For ShutdownFlag and 101 the words after the tool's path are: --root, the root's path, set,
    // kKey, ShutdownFlag, 101.
    for (const char* w : {"--root", root.path().c_str(), "set", kKey, value})
        argv.push_back(w);
    argv.push_back(std::to_string(number));
    const pid_t pid = Spawn(argv);
    const int status = WaitExit(pid, 20s);
    // A time-out fails here too, since -1 does not satisfy WIFEXITED. The assertion leaves only
    // this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "qxreg set " << value;
}

// A process of the program on a root, stopped and reaped at the end.
class Device {
public:
    // The log's size is taken in the initializer list, before the body starts the process. Taken
    // later, it could skip lines this run had already written, and WaitForLog would miss them.
    explicit Device(const qx::test::TempRoot& root, const std::string& argv0 = "")
        : root_(root), logStart_(root.read(kLog).size())
    {
        pid_ = Spawn(Program(root, argv0), argv0);
    }
    ~Device()
    {
        // This catches tests that return early on a failed ASSERT and runs where Exit timed out. A
        // reaped pid must not be signalled, because the system may have given it to another
        // process.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            // No time-out is needed, since SIGKILL cannot be caught or ignored. The wait keeps a
            // zombie from being left behind.
            waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until this run's part of the debug log holds text.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = 20s) const
    {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            // Searching from logStart_ keeps a line of an earlier run on the same root from
            // counting for this one. If the log is shorter than that offset, find just returns
            // npos and the polling goes on.
            if (root_.read(kLog).find(text, logStart_) != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // This is the last start-up line the tests look for, after "Startup Complete. ". The text
    // stops at the parenthesis so that it matches whatever number follows.
    bool WaitReady() const { return WaitForLog("Clear BOOTFLAG("); }
    int Exit(std::chrono::milliseconds limit = 20s)
    {
        const int status = WaitExit(pid_, limit);
        // After a time-out the flag stays false, so the destructor still kills and reaps the
        // process.
        reaped_ = status != -1;
        return status;
    }
    void Signal(int sig) const { kill(pid_, sig); }

private:
    // Held by reference, so the root must outlive the Device: declare it first, as the second-copy
    // test does with other and third.
    const qx::test::TempRoot& root_;
    size_t logStart_ = 0;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

bool ExitedWith(int status, int code)
{
    // A process ended by a signal fails this as well, even if the signal's number equals code.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

size_t Pos(const std::string& log, const std::string& text)
{
    return log.find(text);
}

class ProcessTest : public qx::test::TempRootTest {};

TEST_F(ProcessTest, StartsLogsTheStartUpAndEndsOnSigterm)
{
    Device dev(root);
    ASSERT_TRUE(dev.WaitReady()) << root.read(kLog);
    dev.Signal(SIGTERM);
    const int status = dev.Exit();
    EXPECT_TRUE(ExitedWith(status, 0)) << status;

    const std::string log = root.read(kLog);
    const std::vector<std::string> inOrder = {
        "Install Signals",
        "*****************************************",
        "Entering Quorralix Main ",
        "Enable Startup Watchdog",
        "Clear Registry Values: curr values - SHUTDOWN(0) SYSRESET(0)",
        "Set BOOTFLAG(1)",
        "Read App Table",
        "RTC Subsystem is operating normally",
        "Startup Complete. ",
        "Clear BOOTFLAG(0)",
        "Received Signal(15)",
        "Starting shutdown! Please wait for a while...",
        "Shutdown completed ",
    };
    // Each search starts where the last match began, not behind it, so two equal entries in the
    // list would both match the same line. Taking the earliest match each time finds the order
    // whenever the log holds it.
    size_t at = 0;
    for (const auto& line : inOrder) {
        const size_t p = log.find(line, at);
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = p;
    }
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Entering Quorralix Main \d\d/\d\d/\d\d \d\d:\d\d:\d\d\n)")));
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Startup Complete\. \d+\.\d{3} sec - CPU usage\(\d+\.\d\d%\)\n)")))
        << log;
    // One report of the signal, printed by the main loop.
    EXPECT_EQ(log.find("Received Signal(15)", Pos(log, "Received Signal(15)") + 1), std::string::npos);
    // The display shows the shutdown banner last; the watchdog was armed.
    EXPECT_NE(root.read("/dev/lcd/LCD0.txt").find("App Shutting Down..."), std::string::npos);
    EXPECT_NE(root.read("/dev/watchdog/watchdog.log").find("timeout 90000"), std::string::npos);
}

TEST_F(ProcessTest, SecondCopyOnTheSameRootRefusesAnotherRootRuns)
{
    Device first(root);
    // The first copy must be up before the second starts; otherwise either of them could be the
    // one that is refused.
    ASSERT_TRUE(first.WaitReady());

    Device second(root);
    const int status = second.Exit();
    EXPECT_TRUE(ExitedWith(status, 255)) << status;
    EXPECT_NE(root.read(kLog).find("Quorralix already running - Exiting!!!"), std::string::npos);

    qx::test::TempRoot other;
    // This start happens while the first copy is still running, which shows that the refusal
    // depends on the root and not on the program being active somewhere on the machine.
    Device third(other);
    EXPECT_TRUE(third.WaitReady()) << other.read(kLog);
    third.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(third.Exit(), 0));
    first.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(first.Exit(), 0));
    EXPECT_EQ(other.read(kLog).find("already running"), std::string::npos);
}

TEST_F(ProcessTest, ShutdownFlagCountsDownFromTheRegistryTool)
{
    Device dev(root);
    ASSERT_TRUE(dev.WaitReady());
    // Timing starts before the registry tool runs, so the measured time can only be longer than
    // the count-down. That suits the lower bound below; the upper bound is the limit given to
    // Exit.
    const auto start = Clock::now();
    RegSet(root, "ShutdownFlag", 101);
    const int status = dev.Exit(20s);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(ExitedWith(status, 0)) << status;
    // 100, 99, 98 at three passes; the fourth pass shuts down.
    EXPECT_GE(took, 2500ms);
    const std::string log = root.read(kLog);
    EXPECT_NE(log.find("Starting shutdown! Please wait for a while..."), std::string::npos);
    // Without a signal line, the stop can only be put down to the registry flag.
    EXPECT_EQ(log.find("Received Signal"), std::string::npos);
}

TEST_F(ProcessTest, FlagsLeftFromTheLastRunAreReportedAndCleared)
{
    RegSet(root, "BootFlag", 1);
    // Any number but 0 or 1 shows how the flag is reported: 5 is expected as SHUTDOWN(1) below,
    // while the reset flag's 2 appears unchanged.
    RegSet(root, "ShutdownFlag", 5);
    RegSet(root, "ResetFlag", 2);
    Device dev(root);
    ASSERT_TRUE(dev.WaitReady()) << root.read(kLog);
    std::this_thread::sleep_for(1500ms);  // a shutdown request would have run by now
    dev.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(dev.Exit(), 0));
    const std::string log = root.read(kLog);
    EXPECT_NE(log.find("Clear Registry Values: curr values - SHUTDOWN(1) SYSRESET(2)"), std::string::npos) << log;
    EXPECT_NE(log.find("The Previous Bootup did not complete"), std::string::npos) << log;
    EXPECT_EQ(log.find("Set BOOTFLAG("), std::string::npos);
    // The program was still there to take the signal, so the left-over shutdown request did not
    // end it.
    EXPECT_NE(log.find("Received Signal(15)"), std::string::npos);
    // The cleared reset request does not reboot.
    EXPECT_EQ(log.find("Reboot requested"), std::string::npos);
}

TEST_F(ProcessTest, ResetFlagRebootsAfterTheShutdown)
{
    Device dev(root);
    ASSERT_TRUE(dev.WaitReady());
    // The reset flag goes first. ShutdownFlag sets off the shutdown, and the program could be gone
    // before a reset flag written after it was seen.
    RegSet(root, "ResetFlag", 1);
    RegSet(root, "ShutdownFlag", 1);
    EXPECT_TRUE(ExitedWith(dev.Exit(), 0));
    const std::string log = root.read(kLog);
    const size_t shutdown = log.find("Starting shutdown! Please wait for a while...");
    ASSERT_NE(shutdown, std::string::npos);
    EXPECT_NE(log.find("Reboot requested ", shutdown), std::string::npos) << log;
    // Recorded, never done; the flag is cleared so the next start does not reboot.
    EXPECT_NE(root.read("/dev/system/reboot.log").find("reboot requested"), std::string::npos);
    Device next(root);
    ASSERT_TRUE(next.WaitReady());
    next.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(next.Exit(), 0));
    const std::string log2 = root.read(kLog);
    // The shutdown request itself stays set until this start clears it.
    EXPECT_NE(log2.find("SHUTDOWN(1) SYSRESET(0)", shutdown), std::string::npos) << log2;
    // The first run ended without a signal, so the first signal line belongs to the second run,
    // and the search covers only that run's shutdown.
    EXPECT_EQ(log2.find("Reboot requested ", log2.find("Received Signal(15)")), std::string::npos);
}

TEST_F(ProcessTest, LauncherNumberInArgumentZeroIsHandedBack)
{
    Device dev(root, "3");
    ASSERT_TRUE(dev.WaitReady());
    dev.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(dev.Exit(), 0));
    EXPECT_NE(root.read(kLog).find("Commandline arguments: argv[0]=3"), std::string::npos);
    EXPECT_NE(root.read("/dev/launcher/started.log").find("started 3"), std::string::npos);
}

TEST_F(ProcessTest, ClockEarlierThanTheBuildIsRaisedToIt)
{
    // Device clock at 2020-01-01 00:00:00 through the kept offset.
    const auto hostMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The offset is the wanted time minus the host's, in milliseconds. With the host at
    // 1700000000000 it is -122163200000. It must be in place before the program starts, because
    // the clock is checked during start-up.
    root.write("/dev/clock/offset", std::to_string(1577836800000LL - hostMs) + "\n");
    Device dev(root);
    ASSERT_TRUE(dev.WaitReady());
    dev.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(dev.Exit(), 0));
    // Two values are allowed for the seconds, since the clock may tick between being raised and
    // being printed.
    EXPECT_TRUE(std::regex_search(root.read(kLog), std::regex(R"(Entering Quorralix Main 02/16/22 11:19:2[89])")))
        << root.read(kLog);
}

// A fatal signal before any stop request: its line, "Backtrace" and the
// frames, and the signal number as the exit status.
struct FatalSignal {
    int sig;
    const char* line;  // the first line the handler writes
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FatalSignal. Without it the parameter would be printed as raw bytes, pointer included.
void PrintTo(const FatalSignal& f, std::ostream* os)
{
    *os << "signal " << f.sig;
}

class CrashTest : public qx::test::TempRootTest, public ::testing::WithParamInterface<FatalSignal> {};

TEST_P(CrashTest, WritesABacktraceAndExitsWithTheSignalNumber)
{
    const FatalSignal& f = GetParam();
    Device dev(root);
    ASSERT_TRUE(dev.WaitReady());
    dev.Signal(f.sig);
    const int status = dev.Exit();
    ASSERT_NE(status, -1);
    // The handler has to end in a normal exit: SIGSEGV must give exit code 11, and a process
    // killed by signal 11 fails.
    EXPECT_TRUE(ExitedWith(status, f.sig)) << status;
    const std::string log = root.read(kLog);
    const size_t sig = log.find(f.line);
    ASSERT_NE(sig, std::string::npos) << log;
    const size_t bt = log.find("Backtrace", sig);
    ASSERT_NE(bt, std::string::npos) << log;
    // backtrace_symbols_fd frames follow.
    EXPECT_GT(log.size(), bt + 20);
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashTest,
                         ::testing::Values(FatalSignal{SIGSEGV, "Received Signal(11)"},
                                           FatalSignal{SIGABRT, "Received Signal(6)"},
                                           // Sent, it carries no arithmetic code.
                                           FatalSignal{SIGFPE, "Fatal: Divide by Zero exception occurred.\n"
                                                               "Unknown Floating Point Exception Type..."}),
                         [](const ::testing::TestParamInfo<FatalSignal>& p) { return std::to_string(p.param.sig); });

// The app table of an empty root: the default table and its files, then a
// second start that reads them and logs every slot.
TEST_F(ProcessTest, EmptyRootStartsWithTheDefaultTableAndItsFiles)
{
    {
        // The inner block ends the first run before its files are read and before the second start
        // on this root.
        Device dev(root);
        ASSERT_TRUE(dev.WaitReady()) << root.read(kLog);
        dev.Signal(SIGTERM);
        EXPECT_TRUE(ExitedWith(dev.Exit(), 0));
    }
    const struct {
        const char* file;
        size_t size;
    } files[] = {
        {"/qxData/appTable.cfg", 254 * 66},      {"/qxData/appOptions.cfg", 254 * 65},
        {"/qxData/appStatus.cfg", 254},          {"/qxData/appRemoteOptions.cfg", 254 * 4},
        {"/qxData/appProfile.cfg", 1},           {"/qxData/devicename", 6},
    };
    for (const auto& f : files)
        EXPECT_EQ(root.read(f.file).size(), f.size) << f.file;
    const std::string table = root.read("/qxData/appTable.cfg");
    // The size must hold before the lines below index into the table: substr throws if its start
    // lies past the end.
    ASSERT_EQ(table.size(), 16764u);
    // The literal is split because D is a hex digit and would be read as part of \x00. The length
    // 8 is needed because the text starts with a zero byte, at which a plain C string would end.
    EXPECT_EQ(table.substr(0, 8), std::string("\x00" "Dir =\\\x00", 8));
    EXPECT_EQ(table.substr(66, 15), std::string("\x03" "Dir = \\Comm-1\x00", 15));
    // Slot 4 is the first one behind the four default apps; its type byte is at 4 * 66 = 264. The
    // cast is needed where char is signed and the byte would compare as -1.
    EXPECT_EQ(static_cast<uint8_t>(table[4 * 66]), 255);
    EXPECT_EQ(root.read("/qxData/devicename"), std::string("k7x86\0", 6));
    for (const char* dir : {"/qxData/Comm-1", "/qxData/Comm-2", "/qxData/Comm-3"})
        EXPECT_TRUE(root.exists(dir)) << dir;
    const std::string first = root.read("/qxData/Startup.log");
    EXPECT_TRUE(std::regex_search(first, std::regex(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d System Startup\.\n)")))
        << first;
    EXPECT_NE(first.find("Startup Complete.\n"), std::string::npos) << first;
    EXPECT_NE(root.read(kLog).find("App Table not read - Use Default App Table"), std::string::npos);

    Device again(root);
    ASSERT_TRUE(again.WaitReady()) << root.read(kLog);
    again.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(again.Exit(), 0));
    const std::string log = root.read("/qxData/Startup.log");
    size_t at = 0;
    // The double blank before \Comm-2 is part of the expected text; keep it.
    for (const char* line : {" System Startup.\n", " App 0: System , Dir =\\, \n",
                             " App 1: Communications , Dir = \\Comm-1, \n", " App 2: Communications , Dir =  \\Comm-2, \n",
                             " App 3: Communications , Dir = \\Comm-3, \n", " Startup Complete.\n"}) {
        const size_t p = log.find(line, at);
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = p;
    }
    EXPECT_EQ(root.read("/qxData/appTable.cfg"), table);
    // Shutdown stopped and deleted every app in its phases.
    const std::string debug = root.read(kLog);
    // The log holds two shutdowns by now. rfind picks the last, so the phases are checked on the
    // run that read its table from disk.
    at = debug.rfind("Starting shutdown! Please wait for a while...");
    ASSERT_NE(at, std::string::npos);
    for (const char* phase : {"to stop RTC driver", "to shutdown all threads", "to delete all Apps",
                              "to delete System App", "to stop remaining thread", "Shutdown completed "}) {
        const size_t p = debug.find(phase, at);
        ASSERT_NE(p, std::string::npos) << phase << "\n" << debug.substr(at);
        at = p;
    }
}

}  // namespace
