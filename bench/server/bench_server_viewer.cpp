// The listing as the user meets it, in-process and through the local server side by side: the
// viewer's own refresh of a detailed listing of a demo store of N objects (default 1,000,000),
// as bench_listing times it (a fresh process, the real window offscreen, from the click to the
// end of the repaint that shows the listing), once with the administration module in the
// viewer's process and once with the viewer reaching the real server `qorvan-gate-admind`
// through a class registration of the local server. Per fresh process:
//   first_s   the first refresh after start
//   best_s    the best of the R later refreshes (--rounds R, default 3)
//   cpu1_s    the processor time of the viewer and the server together (every thread of both
//   cpu_s     that runs meanwhile, from /proc/PID/task/*/schedstat) during the first refresh,
//             and during the best one
//   read_s    one 64 MiB object read into a file (SaveFile), the best of R, and the CPU
//   rcpu_s    of the viewer and the server during it
//   idle_ms   the same CPU of both over 10 s of the viewer's event loop with nothing to do,
//             connected and logged on, after the listings
//   bare1_s   the same pages asked by a bare client (the viewer's object, no parsing): the first
//   bare_s    and the best of R
// The processes alternate (in-process, local server, --processes P times, default 2); the
// summary gives, for each figure, the median and the range over the processes of each kind,
// and the local server over in-process (the ratio of the medians, and the range of the ratios
// of the pairs that ran one after the other).
//
//   bench_server_viewer [N] [--rounds R] [--processes P]
// Needs build/bin/qorvan-admin and build/bin/qorvan-gate-admind beside it; the scratch store
// goes under $TMPDIR. Run as root, the store is handed to "nobody" and the server serves as it.

#include "../common/benchlisting.h"
#include "../common/benchserver.h"
#include "../listing/benchwindow.h"
#include "admin/object/adminclass.h"
#include "automation/automation.h"
#include "contypes.h"
#include "stringgrid.h"
#include "tfmain.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrelo;
using bench::Clock;
using bench::seconds;

namespace {

constexpr size_t kBigSize = bench::kBigObjectSize;
constexpr int kIdleMs = 10000;

// The pages of the detailed listing as the viewer asks for them (0-1, then pages of 1,000
// overlapping by one), each reply's text only looked at for its number of objects. Seconds.
double bareListing(const automation::Variant &admin)
{
    const auto t0 = Clock::now();
    bench::viewerListing(admin, 15);
    return seconds(t0, Clock::now());
}

// The processor time of this process and of the server (none in-process) from a moment on:
// every thread that runs meanwhile, to the nanosecond.
class CpuSince {
public:
    explicit CpuSince(pid_t server) : m_server(server) { restart(); }
    void restart()
    {
        m_self = bench::threadRunTimes();
        m_other = m_server > 0 ? bench::threadRunTimes(m_server) : bench::ThreadTimes();
    }
    double seconds() const
    {
        return bench::ranBetween(m_self, bench::threadRunTimes()) +
               (m_server > 0 ? bench::ranBetween(m_other, bench::threadRunTimes(m_server)) : 0.0);
    }

private:
    pid_t m_server;
    bench::ThreadTimes m_self, m_other;
};

struct Line {
    int listed = 0;
    double first = 0, best = 0, cpuFirst = 0, cpuBest = 0, read = 0, readCpu = 0, idleMs = 0, bareFirst = 0,
           bareBest = 0;
};

int child(int rounds)
{
    int argc = 1;
    char name[] = "bench_server_viewer";
    char *argv[] = {name, nullptr};
    bench::BenchApplication app(argc, argv);
    const pid_t server = static_cast<pid_t>(qEnvironmentVariableIntValue("BENCH_SERVER_PID"));

    bench::ListingWindow window(true);
    viewer::TFMain &fmain = window.main();
    Line l;
    CpuSince cpu(server);
    l.first = window.refresh();
    l.cpuFirst = cpu.seconds();
    l.listed = std::max(fmain.StringGrid1->rowCount() - 1, 0);
    l.best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        cpu.restart();
        const double t = window.refresh();
        const double c = cpu.seconds();
        if (t < l.best) {
            l.best = t;
            l.cpuBest = c;
        }
    }
    const std::string file = qEnvironmentVariable("BENCH_READ_FILE").toStdString();
    const auto handle = static_cast<std::int32_t>(qEnvironmentVariableIntValue("BENCH_BIG_HANDLE"));
    l.read = 1e300;
    for (int round = 0; round < rounds; ++round) {
        cpu.restart();
        const auto r0 = Clock::now();
        fmain.SaveFile(handle, file);
        const double t = seconds(r0, Clock::now());
        const double c = cpu.seconds();
        const auto size = std::filesystem::file_size(file);
        std::filesystem::remove(file);
        if (size != kBigSize) {
            std::fprintf(stderr, "the large object came as %zu bytes\n", static_cast<size_t>(size));
            return 1;
        }
        if (t < l.read) {
            l.read = t;
            l.readCpu = c;
        }
    }
    l.bareFirst = bareListing(fmain.session().admin().object());
    l.bareBest = l.bareFirst;
    for (int round = 1; round < rounds; ++round)
        l.bareBest = std::min(l.bareBest, bareListing(fmain.session().admin().object()));
    // Connected, logged on, listed: the window waits for the user. (Leaving the event loop
    // closes the window, so this comes last.)
    cpu.restart();
    QTimer::singleShot(kIdleMs, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    l.idleMs = cpu.seconds() * 1000;
    std::printf("result %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", l.listed, l.first, l.best, l.cpuFirst,
                l.cpuBest, l.read, l.readCpu, l.idleMs, l.bareFirst, l.bareBest);
    return 0;
}

bool runChild(const QString &self, const QProcessEnvironment &env, int rounds, Line &out)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(self, {QStringLiteral("--child"), QString::number(rounds)});
    p.waitForFinished(-1);
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        if (std::sscanf(line.constData(), "result %d %lf %lf %lf %lf %lf %lf %lf %lf %lf", &out.listed, &out.first,
                        &out.best, &out.cpuFirst, &out.cpuBest, &out.read, &out.readCpu, &out.idleMs, &out.bareFirst,
                        &out.bareBest) == 10)
            return out.listed > 0;
    return false;
}

// One figure of the two kinds, as bench::printPaired prints it.
void summarise(const char *name, const std::vector<Line> &in, const std::vector<Line> &out, double Line::*field)
{
    std::vector<double> a, b;
    for (const Line &l : in)
        a.push_back(l.*field);
    for (const Line &l : out)
        b.push_back(l.*field);
    bench::printPaired(name, "in-process", a, "local server", b);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--child")
        return child(std::max(1, std::atoi(argv[2])));

    int n = 1000000, rounds = 3, processes = 2;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::string(argv[i]) == "--processes" && i + 1 < argc)
            processes = std::max(1, std::atoi(argv[++i]));
        else
            n = std::atoi(argv[i]);
    }

    QCoreApplication app(argc, argv);
    const QString bin = QCoreApplication::applicationDirPath();
    bench::ServedDemoStore store;
    if (!store.start(bin, n))
        return 1;
    const QTemporaryDir &scratch = store.scratch;
    const QString &classes = store.classes, &config = store.config;
    const std::int32_t bigHandle = store.bigHandle;
    QProcess &server = store.server;

    QProcessEnvironment inEnv = QProcessEnvironment::systemEnvironment();
    inEnv.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    inEnv.insert(QStringLiteral("BENCH_BIG_HANDLE"), QString::number(bigHandle));
    inEnv.insert(QStringLiteral("BENCH_READ_FILE"), scratch.path() + QStringLiteral("/read.bin"));
    inEnv.remove(QStringLiteral("OSTRELO_CLASSES_DIR"));  // the build tree's: the module in-process
    QProcessEnvironment localEnv = inEnv;
    localEnv.insert(QStringLiteral("OSTRELO_CLASSES_DIR"), classes);
    localEnv.insert(QStringLiteral("BENCH_SERVER_PID"), QString::number(server.processId()));

    const QString self = QCoreApplication::applicationFilePath();
    std::printf("%-14s %9s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "viewer's path", "objects", "first_s", "best_s",
                "cpu1_s", "cpu_s", "read_s", "rcpu_s", "idle_ms", "bare1_s", "bare_s");
    std::vector<Line> ins, outs;
    int rc = 0;
    for (int p = 0; p < processes && rc == 0; ++p) {
        for (int local = 0; local < 2; ++local) {
            Line l;
            if (!runChild(self, local ? localEnv : inEnv, rounds, l)) {
                std::fprintf(stderr, "the %s run gave no figures\n", local ? "local server" : "in-process");
                rc = 1;
                break;
            }
            std::printf("%-14s %9d %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.2f %8.3f %8.3f\n",
                        local ? "local server" : "in-process", l.listed, l.first, l.best, l.cpuFirst, l.cpuBest,
                        l.read, l.readCpu, l.idleMs, l.bareFirst, l.bareBest);
            std::fflush(stdout);
            (local ? outs : ins).push_back(l);
        }
    }
    if (rc == 0) {
        std::printf("\nmedian [range] over %d processes of each kind; local server / in-process: ratio of the "
                    "medians [range of the pairs' ratios]\n",
                    processes);
        summarise("first_s", ins, outs, &Line::first);
        summarise("best_s", ins, outs, &Line::best);
        summarise("cpu1_s", ins, outs, &Line::cpuFirst);
        summarise("cpu_s", ins, outs, &Line::cpuBest);
        summarise("read_s", ins, outs, &Line::read);
        summarise("rcpu_s", ins, outs, &Line::readCpu);
        summarise("idle_ms", ins, outs, &Line::idleMs);
        summarise("bare1_s", ins, outs, &Line::bareFirst);
        summarise("bare_s", ins, outs, &Line::bareBest);
        std::vector<double> readIn, readOut;
        for (const Line &l : ins)
            readIn.push_back(l.read);
        for (const Line &l : outs)
            readOut.push_back(l.read);
        std::printf("  64 MiB read (medians of the best): in-process %.0f MB/s, local server %.0f MB/s\n",
                    kBigSize / 1e6 / bench::median(readIn), kBigSize / 1e6 / bench::median(readOut));
    }
    server.terminate();
    server.waitForFinished(5000);
    return rc;
}
