// The real program with a full table of orifice meter runs, from outside:
//  - start-up on a fresh root and on a configured one (launch to the
//    "Startup Complete" line of the debug log, and the same without the
//    start-up's wait for the next top of second, taken from the times the
//    log lines appeared);
//  - SIGTERM to exit with the runs and with an empty table;
//  - the CPU of the measurement second: the device with the runs (AGA-8
//    detail, 1 s calculation period, DP, pressure and temperature from a
//    holding register, flowing) and an idle device (the same table without
//    the runs) side by side in the same minute, CPU from /proc.
// Run by hand: meter_second_bench [--runs N] [--seconds S] [--starts K]
// [--cpus LIST] [--only start|stop|cpu]... [--tree DIR]; prints every
// figure and a summary.
//
// The board allows 104 apps: the System app, the three communication apps
// and the Holding Registers app leave room for 99 meter runs.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProcessBench.h"
#include "support/Loopback.h"
#include "support/TempRoot.h"

namespace {

using namespace qx::bench;
using namespace std::chrono_literals;
using qx::proctest::AppTableRow;
using qx::proctest::DeviceProcess;
using qx::test::TempRoot;

constexpr uint8_t kHoldSlot = 4;
constexpr uint8_t kFirstRun = 5;
constexpr int kMaxRuns = 99;
constexpr const char* kLog = "/mmcData/Logs/Quorralix.log";

struct Options {
    int runs = kMaxRuns;
    int seconds = 120;  // CPU windows of 60 s
    int settle = 15;   // after the start, before the CPU window
    int starts = 3;    // starts of each kind
    std::string cpus;
    std::set<std::string> only;
    bool trace = false;  // prints the start's and the stop's log lines with their times
    // Where the roots are made: the host's disk by default; a RAM disk
    // (/dev/shm) stands for the board's data tree, which is one.
    std::string tree = "/tmp";
    bool Wants(const char* what) const { return only.empty() || only.count(what) != 0; }
};

// Row texts live as long as the table is written.
struct Table {
    std::vector<std::string> texts;
    std::vector<AppTableRow> rows;
};

// The fixed apps, the Holding Registers app in slot 4 and runs orifice runs
// (type 4) from slot 5 on; the own protocol over TCP on port.
void LayOut(const TempRoot& root, int runs, uint16_t port)
{
    Table t;
    t.texts = {"Dir =\\", "Dir = \\Comm-1", "Dir =  \\Comm-2", "Dir = \\Comm-3", "Dir = \\Holding"};
    for (int i = 0; i < runs; ++i)
        t.texts.push_back("Dir = \\AGA3-" + std::to_string(i + 1));
    const uint8_t types[] = {0, 3, 3, 3, 10};
    for (size_t i = 0; i < t.texts.size(); ++i)
        t.rows.push_back({i < 5 ? types[i] : uint8_t{4}, t.texts[i].c_str()});
    qx::proctest::WriteAppTable(root, t.rows);
    qx::proctest::WriteTcpCommApp(root, port);
}

// One start of the program, watched.
struct Start {
    double toLineMs = -1;      // launch to "Startup Complete" seen
    double ownFigureMs = -1;   // the figure the line itself gives
    double tosWaitMs = -1;     // the start-up's wait for the top of second, when found
    double cpuMs = -1;         // CPU the process had used when the line was seen
    double WithoutWaitMs() const { return tosWaitMs >= 0 ? toLineMs - tosWaitMs : -1; }
};

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The wait: the main thread's line after it ("RTC Subsystem ...") comes
// at a second boundary of the device clock (on a new root that of the wall
// clock) when the start-up waited; the wait is then taken as the gap from
// the line before it, which also holds the little work done after that
// line (so the figure without the wait is a little low). A line that does
// not come within 30 ms after a boundary: no wait (a boundary passed during
// the start-up and the wait returned at once).
double FindTosWait(const LogWatch& log, size_t completeLine)
{
    const auto& lines = log.lines();
    size_t rtc = completeLine;
    for (size_t i = 0; i < completeLine; ++i)
        if (lines[i].text.find("RTC Subsystem") != std::string::npos ||
            lines[i].text.find("OS does not support getting RTC") != std::string::npos)
            rtc = i;
    if (rtc == completeLine || rtc == 0)
        return -1;
    const auto wallMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(lines[rtc].wall.time_since_epoch()).count() % 1000;
    if (wallMs >= 30)
        return 0;
    return Ms(lines[rtc].seen - lines[rtc - 1].seen);
}

Start RunStart(const TempRoot& root, DeviceProcess*& out, std::unique_ptr<DeviceProcess>& holder, bool trace)
{
    Start s;
    LogWatch log(root.host(kLog));
    log.Poll();
    const size_t from = log.lines().size();
    holder = std::make_unique<DeviceProcess>(root);
    out = holder.get();
    const Clock::time_point launch = holder->started();
    const auto line = log.WaitFor("Startup Complete.", 120s, from, 200);
    if (!line)
        return s;
    s.toLineMs = Ms(log.lines()[*line].seen - launch);
    const ProcessCpu cpu = ReadProcessCpu(holder->pid());
    s.cpuMs = cpu.ok ? 1e3 * cpu.statSeconds : -1;
    const std::string& text = log.lines()[*line].text;
    const auto at = text.find("Startup Complete. ");
    if (at != std::string::npos)
        s.ownFigureMs = 1000.0 * std::atof(text.c_str() + at + 18);
    s.tosWaitMs = FindTosWait(log, *line);
    if (trace)
        for (size_t i = from; i <= *line; ++i)
            std::printf("  %9.1f ms  (wall .%03d)  %s\n", Ms(log.lines()[i].seen - launch),
                        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             log.lines()[i].wall.time_since_epoch())
                                             .count() %
                                         1000),
                        log.lines()[i].text.c_str());
    return s;
}

// SIGTERM to the end of the process; -1 when it did not end in 60 s or
// not with status 0. trace: prints the stop's log lines with their times.
double StopTime(DeviceProcess& dev, const TempRoot& root, bool trace, double* ownFigureMs)
{
    LogWatch log(root.host(kLog));
    log.Poll();
    const size_t from = log.lines().size();
    const Clock::time_point t0 = Clock::now();
    dev.Signal(SIGTERM);
    int status = -1;
    for (const Clock::time_point until = t0 + 60s; status == -1 && Clock::now() < until;) {
        status = dev.Exit(1ms);
        if (trace)
            log.Poll();
    }
    const double ms = Ms(Clock::now() - t0);
    if (trace) {
        log.Poll();
        for (size_t i = from; i < log.lines().size(); ++i)
            std::printf("  %9.1f ms  %s\n", Ms(log.lines()[i].seen - t0), log.lines()[i].text.c_str());
        std::printf("  %9.1f ms  (exit)\n", ms);
    }
    if (ownFigureMs != nullptr) {
        *ownFigureMs = -1;
        const std::string text = dev.Log();
        const auto at = text.rfind("Shutdown completed ");
        if (at != std::string::npos)
            *ownFigureMs = 1000.0 * std::atof(text.c_str() + at + 19);
    }
    return qx::proctest::ExitedWith(status, 0) ? ms : -1;
}

// The inputs of every run: holding registers 0.0 (DP, inches of water),
// 0.1 (pressure, psi) and 0.2 (temperature, degrees F), their values saved
// with the app (flags 1); true once every run shows a rate (7.4) above 0.
bool SetInputsAndWaitFlowing(qx::test::QxHostClient& host, int runs)
{
    if (host.WriteRegisters(kHoldSlot, 254, 0, 1, U8(1)) != 0 ||
        host.WriteRegisters(kHoldSlot, 0, 0, 1, F32(50.0f)) != 0 ||
        host.WriteRegisters(kHoldSlot, 0, 1, 1, F32(500.0f)) != 0 ||
        host.WriteRegisters(kHoldSlot, 0, 2, 1, F32(60.0f)) != 0) {
        std::fprintf(stderr, "the holding registers refused the inputs\n");
        return false;
    }
    int flowing = 0;
    WaitUntil(
        [&] {
            flowing = 0;
            for (int i = 0; i < runs; ++i) {
                auto v = host.ReadRegisters(static_cast<uint8_t>(kFirstRun + i), 7, 4, 1);
                float rate = 0;
                if (v && v->size() == 4)
                    std::memcpy(&rate, v->data(), 4);
                flowing += rate > 0 ? 1 : 0;
            }
            return flowing == runs;
        },
        60s);
    if (flowing != runs)
        std::fprintf(stderr, "%d of %d runs flowing\n", flowing, runs);
    return flowing == runs;
}

// Sets every run to AGA-8 detail with its inputs on the holding registers
// and a 1 s calculation period; true once every run flows.
bool Configure(uint16_t port, int runs)
{
    auto host = ConnectHost(port, 60s);
    if (!host) {
        std::fprintf(stderr, "no own-protocol connection\n");
        return false;
    }
    bool ok = true;
    for (int i = 0; i < runs && ok; ++i) {
        const uint8_t slot = static_cast<uint8_t>(kFirstRun + i);
        ok = host->WriteRegisters(slot, 0, 12, 1, U8(12)) == 0 &&  // AGA-8 detail
             host->WriteRegisters(slot, 4, 1, 1, Ref(kHoldSlot, 0, 0)) == 0 &&
             host->WriteRegisters(slot, 4, 0, 1, Ref(kHoldSlot, 0, 1)) == 0 &&
             host->WriteRegisters(slot, 4, 2, 1, Ref(kHoldSlot, 0, 2)) == 0;
        host->WriteRegisters(slot, 1, 6, 1, U16(1));  // already 1 s on a new run
        if (!ok)
            std::fprintf(stderr, "run in slot %d refused its settings\n", slot);
    }
    if (!ok || !SetInputsAndWaitFlowing(*host, runs))
        return false;
    auto z = host->ReadRegisters(kFirstRun, 0, 12, 1);
    auto rate = host->ReadRegisters(kFirstRun, 7, 4, 1);
    float r = 0;
    if (rate && rate->size() == 4)
        std::memcpy(&r, rate->data(), 4);
    std::printf("configured: %d runs flowing; run 1: Z method %d, rate %.1f SCF/h\n", runs,
                z && !z->empty() ? static_cast<uint8_t>((*z)[0]) : -1, static_cast<double>(r));
    return true;
}

// After a start on the configured root: every run flows again.
bool Flowing(uint16_t port, int runs)
{
    auto host = ConnectHost(port, 60s);
    return host != nullptr && SetInputsAndWaitFlowing(*host, runs);
}

void PrintStarts(const char* what, const std::vector<Start>& starts)
{
    std::vector<double> line, own, without, cpu;
    for (const Start& s : starts) {
        std::printf("  %-28s launch to line %8.1f ms, its own figure %8.1f ms, top-of-second wait %7.1f ms, "
                    "without it %8.1f ms; CPU %6.0f ms\n",
                    what, s.toLineMs, s.ownFigureMs, s.tosWaitMs, s.WithoutWaitMs(), s.cpuMs);
        line.push_back(s.toLineMs);
        cpu.push_back(s.cpuMs);
        own.push_back(s.ownFigureMs);
        if (s.tosWaitMs >= 0)
            without.push_back(s.WithoutWaitMs());
    }
    const Spread a = SpreadOf(line), b = SpreadOf(without), c = SpreadOf(cpu);
    std::printf("%-30s launch to line median %.0f ms (%.0f-%.0f); without the top-of-second wait median %.0f ms "
                "(%.0f-%.0f); CPU median %.0f ms (%.0f-%.0f)\n",
                what, a.median, a.min, a.max, b.median, b.min, b.max, c.median, c.min, c.max);
}

void PrintStops(const char* what, const std::vector<double>& ms, const std::vector<double>& own)
{
    const Spread a = SpreadOf(ms), b = SpreadOf(own);
    std::printf("%-30s SIGTERM to exit median %.0f ms (%.0f-%.0f); the program's own figure median %.0f ms "
                "(%.0f-%.0f)\n",
                what, a.median, a.min, a.max, b.median, b.min, b.max);
}

int Usage()
{
    std::fprintf(stderr,
                 "meter_second_bench [--runs N (0-99, 99)] [--seconds S (120)] [--settle S (15)] [--starts K (3)]\n"
                 "                   [--cpus LIST] [--only start|stop|cpu] [--trace] [--tree DIR (/tmp)]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--runs")
            o.runs = std::atoi(next());
        else if (a == "--seconds")
            o.seconds = std::atoi(next());
        else if (a == "--settle")
            o.settle = std::atoi(next());
        else if (a == "--starts")
            o.starts = std::atoi(next());
        else if (a == "--cpus")
            o.cpus = next();
        else if (a == "--only")
            o.only.insert(next());
        else if (a == "--trace")
            o.trace = true;
        else if (a == "--tree")
            o.tree = next();
        else
            return Usage();
    }
    if (o.runs < 0 || o.runs > kMaxRuns || o.starts < 1 || o.seconds < 1)
        return Usage();
    UseOwnBuild();
    std::printf("CPUs %s; %d orifice runs; device %s\n", PinToCpus(o.cpus).c_str(), o.runs,
                qx::test::DeviceCommand().back().c_str());
    std::fflush(stdout);

    std::vector<Start> fresh, configured, empty;
    std::vector<double> stopRuns, stopRunsOwn, stopEmpty, stopEmptyOwn;
    auto stop = [&](DeviceProcess& dev, const TempRoot& root, std::vector<double>& ms, std::vector<double>& own) {
        double o2 = -1;
        ms.push_back(StopTime(dev, root, o.trace, &o2));
        own.push_back(o2);
    };

    // The configured root, made by the first fresh start.
    TempRoot runsRoot(o.tree);
    qx::test::PortReservation runsPort;
    LayOut(runsRoot, o.runs, runsPort.port());
    runsPort.release();
    TempRoot emptyRoot(o.tree);
    qx::test::PortReservation emptyPort;
    LayOut(emptyRoot, 0, emptyPort.port());
    emptyPort.release();
    {
        DeviceProcess* dev = nullptr;
        std::unique_ptr<DeviceProcess> holder;
        fresh.push_back(RunStart(runsRoot, dev, holder, o.trace));
        if (fresh.back().toLineMs < 0 || !Configure(runsPort.port(), o.runs)) {
            std::fprintf(stderr, "the device did not start or take its settings\n%s\n", dev->Log().c_str());
            return 1;
        }
        // Settings saved, then the stop with every run flowing.
        std::this_thread::sleep_for(5s);
        stop(*dev, runsRoot, stopRuns, stopRunsOwn);
    }
    if (o.Wants("start")) {
        for (int k = 1; k < o.starts; ++k) {
            TempRoot root(o.tree);
            qx::test::PortReservation port;
            LayOut(root, o.runs, port.port());
            port.release();
            DeviceProcess* dev = nullptr;
            std::unique_ptr<DeviceProcess> holder;
            fresh.push_back(RunStart(root, dev, holder, o.trace));
            dev->Signal(SIGKILL);
            dev->Exit(10s);
        }
    }
    if (o.Wants("start") || o.Wants("stop")) {
        for (int k = 0; k < o.starts; ++k) {
            DeviceProcess* dev = nullptr;
            std::unique_ptr<DeviceProcess> holder;
            configured.push_back(RunStart(runsRoot, dev, holder, o.trace && k == 0));
            if (!Flowing(runsPort.port(), o.runs))
                return 1;
            stop(*dev, runsRoot, stopRuns, stopRunsOwn);
        }
        for (int k = 0; k < o.starts; ++k) {
            DeviceProcess* dev = nullptr;
            std::unique_ptr<DeviceProcess> holder;
            empty.push_back(RunStart(emptyRoot, dev, holder, false));
            std::this_thread::sleep_for(5s);
            stop(*dev, emptyRoot, stopEmpty, stopEmptyOwn);
        }
    }

    // Both devices at once: the same minutes for both. Sampled every
    // second: a window of 60 s holds one minute boundary of the device
    // clock and its per-minute work.
    std::vector<double> perRunUs, idlePercent, loadedPercent, steadyPerRunUs, minuteMs;
    if (o.Wants("cpu")) {
        DeviceProcess* runsDev = nullptr;
        DeviceProcess* idleDev = nullptr;
        std::unique_ptr<DeviceProcess> h1, h2;
        RunStart(runsRoot, runsDev, h1, false);
        RunStart(emptyRoot, idleDev, h2, false);
        if (!Flowing(runsPort.port(), o.runs))
            return 1;
        std::this_thread::sleep_for(std::chrono::seconds(o.settle));
        const int windows = std::max(1, o.seconds / 60);
        const int each = o.seconds / windows;
        std::printf("CPU in %d windows of %d s (after %d s), sampled every second:\n", windows, each, o.settle);
        // CPU seconds of one second: the live threads' ns while no thread
        // came or went, else the process's 10 ms ticks.
        auto used = [](const ProcessCpu& a, const ProcessCpu& b) {
            return a.threads == b.threads ? b.liveThreadSeconds - a.liveThreadSeconds : b.statSeconds - a.statSeconds;
        };
        for (int w = 0; w < windows; ++w) {
            std::vector<double> loaded, idle;
            ProcessCpu r0 = ReadProcessCpu(runsDev->pid()), i0 = ReadProcessCpu(idleDev->pid());
            const Clock::time_point t0 = Clock::now();
            for (int k = 1; k <= each; ++k) {
                std::this_thread::sleep_until(t0 + std::chrono::seconds(k));
                const ProcessCpu r1 = ReadProcessCpu(runsDev->pid()), i1 = ReadProcessCpu(idleDev->pid());
                loaded.push_back(used(r0, r1));
                idle.push_back(used(i0, i1));
                r0 = r1;
                i0 = i1;
            }
            const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            double runsSum = 0, idleSum = 0;
            for (size_t k = 0; k < loaded.size(); ++k) {
                runsSum += loaded[k];
                idleSum += idle[k];
            }
            const double steadyRuns = SpreadOf(loaded).median, steadyIdle = SpreadOf(idle).median;
            loadedPercent.push_back(100.0 * runsSum / secs);
            idlePercent.push_back(100.0 * idleSum / secs);
            if (o.runs > 0) {
                perRunUs.push_back(1e6 * (runsSum - idleSum) / (secs * o.runs));
                steadyPerRunUs.push_back(1e6 * (steadyRuns - steadyIdle) / o.runs);
                // What the seconds above the median second add up to.
                double above = 0;
                for (double v : loaded)
                    above += std::max(0.0, v - steadyRuns);
                minuteMs.push_back(1e3 * above * 60.0 / secs);
            }
            std::printf("  window %d: %.1f s; with the runs %.3f %% of a core, idle %.3f %%; per run per second "
                        "%.1f us (the median second %.1f us; seconds above the median add %.0f ms a minute)\n",
                        w + 1, secs, loadedPercent.back(), idlePercent.back(), o.runs > 0 ? perRunUs.back() : 0.0,
                        o.runs > 0 ? steadyPerRunUs.back() : 0.0, o.runs > 0 ? minuteMs.back() : 0.0);
            if (o.trace) {
                std::printf("   per second (ms of CPU, runs/idle):");
                for (size_t k = 0; k < loaded.size(); ++k)
                    std::printf(" %.1f/%.1f", 1e3 * loaded[k], 1e3 * idle[k]);
                std::printf("\n");
            }
            std::fflush(stdout);
        }
        stop(*runsDev, runsRoot, stopRuns, stopRunsOwn);
        stop(*idleDev, emptyRoot, stopEmpty, stopEmptyOwn);
    }

    std::printf("\n");
    if (!fresh.empty() && o.Wants("start"))
        PrintStarts("fresh root", fresh);
    if (!configured.empty())
        PrintStarts("configured root", configured);
    if (!empty.empty())
        PrintStarts("empty table", empty);
    PrintStops(("stop, " + std::to_string(o.runs) + " runs").c_str(), stopRuns, stopRunsOwn);
    if (!stopEmpty.empty())
        PrintStops("stop, empty table", stopEmpty, stopEmptyOwn);
    if (!perRunUs.empty()) {
        const Spread p = SpreadOf(perRunUs), i = SpreadOf(idlePercent), l = SpreadOf(loadedPercent),
                     st = SpreadOf(steadyPerRunUs), m = SpreadOf(minuteMs);
        std::printf("CPU: %d runs %.3f %% of a core (%.3f-%.3f), idle device %.3f %% (%.3f-%.3f), "
                    "per run per second %.1f us (%.1f-%.1f); the median second %.1f us (%.1f-%.1f) per run, "
                    "the seconds above it %.0f ms a minute (%.0f-%.0f)\n",
                    o.runs, l.median, l.min, l.max, i.median, i.min, i.max, p.median, p.min, p.max, st.median, st.min,
                    st.max, m.median, m.min, m.max);
    }
    return 0;
}
