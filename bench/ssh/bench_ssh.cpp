// The viewer on another machine against the local server: the viewer's refresh of a detailed
// listing of a demo store of N objects (default 1,000,000, mostly Cyrillic URLs), timed as
// bench_server_viewer times it (a fresh process, the real window offscreen, from the click to
// the end of the repaint), once through the local server on this machine's socket and once
// through ssh to a real OpenSSH server on loopback that runs the bridge to the same server.
// Per fresh process:
//   first_s, best_s        the first refresh, and the best of the R later ones (--rounds R, 3)
//   cpu1_s, cpu_s          the viewer process's CPU time (user and system) for those two
//   cold_s                 Connect (creation and logon) with no shared ssh connection yet
//   warm_s                 Connect again while ssh's master connection is up
//   read_MBps              one 64 MiB object read into a file (SaveFile), MB/s (10^6 bytes)
// The processes alternate (local server, ssh, --processes P times, default 2); the summary gives
// for each figure the median and range of each kind, and ssh over the local server (the ratio of
// the medians, and the range of the ratios of the pairs that ran one after the other). For the
// local server, cold_s and warm_s are its first and second Connect.
//
//   bench_ssh [N] [--rounds R] [--processes P]
// Needs build/bin/qorvan-admin, build/bin/qorvan-gate-admind and Debian's openssh-server; the
// scratch store goes under $TMPDIR. Run as root, the store is handed to "nobody" and the server
// serves as it.

#include "../common/benchlisting.h"
#include "../common/benchserver.h"
#include "../listing/benchwindow.h"
#include "adminfixture.h"
#include "admin/object/adminclass.h"
#include "automation/automation.h"
#include "sshfixture.h"
#include "stringgrid.h"
#include "tfmain.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <unistd.h>

using namespace ostrelo;
using bench::Clock;
using bench::seconds;

namespace {

constexpr size_t kBigSize = bench::kBigObjectSize;

double cpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double connectOnce(const QString &server)
{
    const auto t0 = Clock::now();
    automation::Variant admin = automation::createOleObject(admin::kAdminProgId, server.toStdString());
    automation::callMethod(admin, "APILogon", {automation::Arg::text(bench::kBenchPassword)});
    return seconds(t0, Clock::now());
}

int child(int rounds)
{
    int argc = 1;
    char name[] = "bench_ssh";
    char *argv[] = {name, nullptr};
    bench::BenchApplication app(argc, argv);
    const QString server = qEnvironmentVariable("BENCH_SERVER_ADDRESS");
    automation::coInitialize();
    double cold = 0, warm = 0;
    try {
        cold = connectOnce(server);
        warm = connectOnce(server);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Connect failed: %s\n", e.what());
        return 1;
    }

    bench::ListingWindow window(true, server);
    viewer::TFMain &fmain = window.main();
    double c0 = cpuNow();
    const double first = window.refresh();
    const double cpuFirst = cpuNow() - c0;
    const int listed = std::max(fmain.StringGrid1->rowCount() - 1, 0);
    double best = 1e300, cpuBest = 1e300;
    for (int round = 0; round < rounds; ++round) {
        c0 = cpuNow();
        const double t = window.refresh();
        const double c = cpuNow() - c0;
        if (t < best) {
            best = t;
            cpuBest = c;
        }
    }
    // What the listing's replies weigh as text (UTF-16 units, two bytes each): what crosses the pipe.
    double replyMB = 0;
    {
        using automation::Arg;
        std::int32_t f = 15;
        for (std::int32_t start = 0;;) {
            const std::int32_t end = start + 999;
            const automation::Variant reply = automation::callMethod(
                fmain.session().admin().object(), "APIHTTPCacheView", {Arg::text(".*"), Arg::i4Ref(f), Arg::text(""), Arg::i4Ref(start), Arg::i4(end)});
            const std::u16string *text = reply.textIfText();
            const std::size_t n = text ? bench::objectsInPage(*text, start, end) : 0;
            replyMB += text ? text->size() * 2 / 1e6 : 0;
            if (n < 999)
                break;
            start += static_cast<std::int32_t>(n) - 1;
        }
    }
    std::fprintf(stderr, "# the detailed listing's replies: %.0f MB of UTF-16 text\n", replyMB);
    const std::string file = qEnvironmentVariable("BENCH_READ_FILE").toStdString();
    const auto r0 = Clock::now();
    fmain.SaveFile(static_cast<std::int32_t>(std::atoi(std::getenv("BENCH_BIG_HANDLE"))), file);
    const double read = seconds(r0, Clock::now());
    const auto size = std::filesystem::file_size(file);
    std::filesystem::remove(file);
    if (size != kBigSize) {
        std::fprintf(stderr, "the large object came as %zu bytes\n", static_cast<size_t>(size));
        return 1;
    }
    std::printf("result %d %.3f %.3f %.3f %.3f %.3f %.3f %.1f\n", listed, first, best, cpuFirst, cpuBest, cold, warm,
                kBigSize / read / 1e6);
    return 0;
}

struct Line {
    int listed = 0;
    double first = 0, best = 0, cpuFirst = 0, cpuBest = 0, cold = 0, warm = 0, mbps = 0;
};

bool runChild(const QString &self, const QProcessEnvironment &env, int rounds, Line &out)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(self, {QStringLiteral("--child"), QString::number(rounds)});
    p.waitForFinished(-1);
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        if (std::sscanf(line.constData(), "result %d %lf %lf %lf %lf %lf %lf %lf", &out.listed, &out.first, &out.best,
                        &out.cpuFirst, &out.cpuBest, &out.cold, &out.warm, &out.mbps) == 8)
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
    if (ostrelo::testing::sshdProgram().empty()) {
        std::fprintf(stderr, "sshd is not installed (openssh-server)\n");
        return 1;
    }

    QCoreApplication app(argc, argv);
    const QString bin = QCoreApplication::applicationDirPath();
    bench::ServedDemoStore store;
    if (!store.start(bin, n))
        return 1;
    const QTemporaryDir &scratch = store.scratch;
    const QString &socket = store.socket, &classes = store.classes, &config = store.config;
    const std::int32_t bigHandle = store.bigHandle;
    QProcess &server = store.server;

    char sshTemplate[] = "/tmp/ost-bssh-XXXXXX";
    if (!::mkdtemp(sshTemplate))
        return 1;
    const std::string sshFolder = sshTemplate;
    std::vector<std::string> runtimes;
    int rc = 0;
    {
        ostrelo::testing::SshServer sshd(sshFolder);
        std::string why;
        if (!sshd.start(bin.toStdString() + ":/usr/bin:/bin", why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
        sshd.trustHostKey();
        sshd.registerFarServer(socket.toStdString());

        QProcessEnvironment localEnv = QProcessEnvironment::systemEnvironment();
        localEnv.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        localEnv.insert(QStringLiteral("OSTRELO_CLASSES_DIR"), classes);
        localEnv.insert(QStringLiteral("BENCH_BIG_HANDLE"), QString::number(bigHandle));
        localEnv.insert(QStringLiteral("BENCH_READ_FILE"), scratch.path() + QStringLiteral("/read.bin"));
        QProcessEnvironment sshEnv = localEnv;
        sshEnv.insert(QStringLiteral("OSTRELO_SSH_CONFIG"), QString::fromStdString(sshd.clientConfig().string()));
        sshEnv.insert(QStringLiteral("BENCH_SERVER_ADDRESS"), QStringLiteral("farhost"));

        const QString self = QCoreApplication::applicationFilePath();
        std::printf("%-13s %9s %8s %8s %8s %8s %8s %8s %10s\n", "viewer's path", "objects", "first_s", "best_s",
                    "cpu1_s", "cpu_s", "cold_s", "warm_s", "read_MBps");
        std::vector<Line> locals, sshes;
        for (int p = 0; p < processes && rc == 0; ++p) {
            for (int viaSsh = 0; viaSsh < 2; ++viaSsh) {
                // Each ssh process starts cold: a control folder of its own.
                char rt[] = "/tmp/ost-brt-XXXXXX";
                if (!::mkdtemp(rt))
                    return 1;
                runtimes.push_back(rt);
                QProcessEnvironment env = viaSsh ? sshEnv : localEnv;
                env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromLatin1(rt));
                Line l;
                if (!runChild(self, env, rounds, l)) {
                    std::fprintf(stderr, "the %s run gave no figures\n", viaSsh ? "ssh" : "local server");
                    rc = 1;
                    break;
                }
                std::printf("%-13s %9d %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %10.1f\n", viaSsh ? "ssh" : "local server",
                            l.listed, l.first, l.best, l.cpuFirst, l.cpuBest, l.cold, l.warm, l.mbps);
                std::fflush(stdout);
                (viaSsh ? sshes : locals).push_back(l);
            }
        }
        if (rc == 0) {
            std::printf("\nmedian [range] over %d processes of each kind; ssh / local server: ratio of the medians "
                        "[range of the pairs' ratios]\n",
                        processes);
            auto figure = [&](const char *name, double Line::*field) {
                std::vector<double> a, b;
                for (const Line &l : locals)
                    a.push_back(l.*field);
                for (const Line &l : sshes)
                    b.push_back(l.*field);
                bench::printPaired(name, "local server", a, "ssh", b);
            };
            figure("first_s", &Line::first);
            figure("best_s", &Line::best);
            figure("cpu1_s", &Line::cpuFirst);
            figure("cpu_s", &Line::cpuBest);
            figure("cold_s", &Line::cold);
            figure("warm_s", &Line::warm);
            figure("read_MBps", &Line::mbps);
        }
        for (const std::string &runtime : runtimes) {
            std::error_code ec;
            for (const auto &entry : std::filesystem::directory_iterator(runtime + "/ostrelo-ssh", ec))
                ostrelo::testing::runProgram({"ssh", "-F", sshd.clientConfig().string(), "-o",
                                              "ControlPath=" + entry.path().string(), "-O", "exit", "--", "farhost"});
            std::filesystem::remove_all(runtime, ec);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(sshFolder, ec);
    server.terminate();
    server.waitForFinished(5000);
    return rc;
}
