// The listing as the user meets it, in-process and through the local server side by side: the
// viewer's own refresh of a detailed listing of a demo store of N objects (default 1,000,000),
// as bench_listing times it (a fresh process, the real window offscreen, from the click to the
// end of the repaint that shows the listing), once with the administration module in the
// viewer's process and once with the viewer reaching the real server `qorvan-gate-admind`
// through a class registration of the local server. Per fresh process:
//   first_s   the first refresh after start
//   best_s    the best of the R later refreshes (--rounds R, default 3)
//   bare1_s   the same pages asked by a bare client (the viewer's object, no parsing): the first
//   bare_s    and the best of R
// The processes alternate (in-process, local server, --processes P times, default 2); the
// summary gives the local server over in-process, first against first and best against best.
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

// The pages of the detailed listing as the viewer asks for them (0-1, then pages of 1,000
// overlapping by one), each reply's text only looked at for its number of objects. Seconds.
double bareListing(const automation::Variant &admin)
{
    const auto t0 = Clock::now();
    bench::viewerListing(admin, 15);
    return seconds(t0, Clock::now());
}

int child(int rounds)
{
    int argc = 1;
    char name[] = "bench_server_viewer";
    char *argv[] = {name, nullptr};
    bench::BenchApplication app(argc, argv);

    bench::ListingWindow window(true);
    viewer::TFMain &fmain = window.main();
    auto refresh = [&] { return window.refresh(); };
    const double first = refresh();
    const int listed = std::max(fmain.StringGrid1->rowCount() - 1, 0);
    double best = 1e300;
    for (int round = 0; round < rounds; ++round)
        best = std::min(best, refresh());
    const double bareFirst = bareListing(fmain.session().admin().object());
    double bareBest = bareFirst;
    for (int round = 1; round < rounds; ++round)
        bareBest = std::min(bareBest, bareListing(fmain.session().admin().object()));
    std::printf("result %d %.3f %.3f %.3f %.3f\n", listed, first, best, bareFirst, bareBest);
    return 0;
}

struct Line {
    int listed = 0;
    double first = 0, best = 0, bareFirst = 0, bareBest = 0;
};

bool runChild(const QString &self, const QProcessEnvironment &env, int rounds, Line &out)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(self, {QStringLiteral("--child"), QString::number(rounds)});
    p.waitForFinished(-1);
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        if (std::sscanf(line.constData(), "result %d %lf %lf %lf %lf", &out.listed, &out.first, &out.best,
                        &out.bareFirst, &out.bareBest) == 5)
            return out.listed > 0;
    return false;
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
    QTemporaryDir scratch;
    const QString home = scratch.path() + QStringLiteral("/home");
    const QString socket = scratch.path() + QStringLiteral("/admin.sock");
    const QString classes = scratch.path() + QStringLiteral("/classes");
    const QString config = scratch.path() + QStringLiteral("/config");
    QDir().mkpath(home);
    QDir().mkpath(classes);
    QDir().mkpath(config);
    const auto t0 = Clock::now();
    qputenv("QORVAN_GATE_HOME", home.toUtf8());
    const QString tool = bin + QStringLiteral("/qorvan-admin");
    if (!bench::runTool(tool, {QStringLiteral("init"), QStringLiteral("--password-stdin")},
                        QByteArray(bench::kBenchPassword) + '\n') ||
        !bench::runTool(tool, {QStringLiteral("demo"), QString::number(n)})) {
        std::fprintf(stderr, "could not make a demo store of %d objects with %s\n", n, qPrintable(tool));
        return 1;
    }
    std::printf("# demo store of %d objects made in %.1f s\n", n, seconds(t0, Clock::now()));

    // The local server's registration, as an installation has it, but naming the bench's socket.
    if (!bench::writeLocalServerClass(classes, socket))
        return 1;
    QProcess server;
    if (!bench::startLocalServer(server, bin, socket, home, scratch.path()))
        return 1;

    QProcessEnvironment inEnv = QProcessEnvironment::systemEnvironment();
    inEnv.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    inEnv.remove(QStringLiteral("OSTRELO_CLASSES_DIR"));  // the build tree's: the module in-process
    QProcessEnvironment localEnv = inEnv;
    localEnv.insert(QStringLiteral("OSTRELO_CLASSES_DIR"), classes);

    const QString self = QCoreApplication::applicationFilePath();
    std::printf("%-14s %9s %8s %8s %8s %8s\n", "viewer's path", "objects", "first_s", "best_s", "bare1_s", "bare_s");
    Line bestIn{0, 1e300, 1e300, 1e300, 1e300}, bestOut = bestIn, firstIn, firstOut;
    int rc = 0;
    for (int p = 0; p < processes && rc == 0; ++p) {
        for (int local = 0; local < 2; ++local) {
            Line l;
            if (!runChild(self, local ? localEnv : inEnv, rounds, l)) {
                std::fprintf(stderr, "the %s run gave no figures\n", local ? "local server" : "in-process");
                rc = 1;
                break;
            }
            std::printf("%-14s %9d %8.3f %8.3f %8.3f %8.3f\n", local ? "local server" : "in-process", l.listed,
                        l.first, l.best, l.bareFirst, l.bareBest);
            std::fflush(stdout);
            Line &b = local ? bestOut : bestIn;
            if (p == 0)
                (local ? firstOut : firstIn) = l;
            b.first = std::min(b.first, l.first);
            b.best = std::min(b.best, l.best);
            b.bareFirst = std::min(b.bareFirst, l.bareFirst);
            b.bareBest = std::min(b.bareBest, l.bareBest);
        }
    }
    if (rc == 0) {
        std::printf("\nlocal server / in-process       first    best   (viewer's refresh; bare client)\n");
        std::printf("  first process's             %6.2fx %6.2fx   bare %6.2fx %6.2fx\n", firstOut.first / firstIn.first,
                    firstOut.best / firstIn.best, firstOut.bareFirst / firstIn.bareFirst,
                    firstOut.bareBest / firstIn.bareBest);
        std::printf("  best over the processes     %6.2fx %6.2fx   bare %6.2fx %6.2fx\n", bestOut.first / bestIn.first,
                    bestOut.best / bestIn.best, bestOut.bareFirst / bestIn.bareFirst,
                    bestOut.bareBest / bestIn.bareBest);
    }
    server.terminate();
    server.waitForFinished(5000);
    return rc;
}
