// Proxy caches as a user meets them, in the window: generated nginx, Squid and Apache caches of
// N objects each, listed by the viewer's own refresh (detailed, every object) in fresh processes
// over the in-process administration object, each from the click to the end of the repaint.
// Each process starts on a new data folder (an empty index: every cache file is read) and
// refreshes twice more with the same object:
//   cold      the page cache dropped before the process (echo 3 > /proc/sys/vm/drop_caches, as
//             root); where it cannot be dropped the line says "not dropped" and is a warm one
//   warm      the cache files just read by the process before (in the page cache)
//   restart   a fresh process on the warm run's data folder: its index read back
// Per process: first_s (the first refresh), second_s (the best of the next R, default 2), their
// ratio, viewer_s (the viewer's share of a refresh: the same replies recorded from the object and
// handed back to the window's refresh by a stand-in, timed the same way; the rest of second_s is
// the server's), the process's CPU time (every thread, before viewer_s). The kinds take turns (nginx, Squid, Apache,
// nginx, ...) for K rounds (default 1); the summary gives per kind and mode the median and range.
//
//   bench_caches [N] [--rounds R] [--processes K] [--kinds nginx,squid,apache]   (default 1000000)
// On the display the environment gives (offscreen only when QT_QPA_PLATFORM=offscreen asks for
// it). Disk under $TMPDIR, removed at the end: about 6 KB per object for nginx and Squid, 12 KB
// for Apache (two files an object); it stops before it starts when the disk has not that much
// free (run one kind at a time with --kinds to need less at once).

#include "../common/benchkit.h"
#include "../common/cachegen.h"
#include "../listing/benchwindow.h"
#include "../listing/replayadmin.h"
#include "admin/object/password.h"
#include "admin/object/serverconfig.h"
#include "stringgrid.h"

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/statvfs.h>

using namespace ostrelo;
using bench::Clock;
using bench::seconds;
namespace fs = std::filesystem;

namespace {

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int child(int rounds)
{
    int argc = 1;
    char name[] = "bench_caches";
    char *argv[] = {name, nullptr};
    bench::BenchApplication app(argc, argv, bench::BenchApplication::Platform::Given);
    bench::ListingWindow window(true);
    const double first = window.refresh();
    const int listed = window.main().StringGrid1->rowCount() - 1;
    double second = 1e300;
    for (int r = 0; r < rounds; ++r)
        second = std::min(second, window.refresh());
    const double cpu = cpuSeconds();
    const automation::Variant real = window.main().session().admin().object();
    window.main().session().admin().object().assign(automation::Variant(std::make_shared<bench::ReplayAdmin>(bench::recordAnswers(real, 1 | 2 | 4 | 8))));
    const double replayed = window.refresh();
    window.main().session().admin().object().assign(real);
    std::printf("result %d %.3f %.3f %.3f %.3f\n", listed, first, second, cpu, replayed);
    std::fflush(stdout);
    return 0;
}

struct Run {
    int listed = 0;
    double first = 0, second = 0, cpu = 0, viewer = 0;
};

bool runChild(const QString &self, const fs::path &home, int rounds, Run &r)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QORVAN_GATE_HOME"), QString::fromStdString(home.string()));
    p.setProcessEnvironment(env);
    p.start(self, {QStringLiteral("--child"), QString::number(rounds)});
    p.waitForFinished(-1);
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        if (std::sscanf(line.constData(), "result %d %lf %lf %lf %lf", &r.listed, &r.first, &r.second, &r.cpu,
                        &r.viewer) == 5)
            return true;
    std::fprintf(stderr, "a listing process gave no figures\n");
    return false;
}

bool dropPageCache()
{
    ::sync();
    std::ofstream f("/proc/sys/vm/drop_caches");
    f << "3\n";
    f.flush();
    return static_cast<bool>(f);
}

// A new data folder serving the cache: the bench's password, the store's configuration, no index.
fs::path newHome(const fs::path &scratch, const std::string &kind, const fs::path &cache, int serial)
{
    const fs::path home = scratch / ("home-" + kind + "-" + std::to_string(serial));
    fs::create_directories(home);
    admin::storePassword(home, bench::kBenchPassword, admin::HashCost::Minimal);
    admin::ServerConfig config;
    if (kind == "nginx") {
        config.store = admin::StoreKind::Nginx;
        config.nginxCache = cache;
        config.nginxLevels = {1, 2};
    } else if (kind == "squid") {
        config.store = admin::StoreKind::Squid;
        config.squidCache = cache;
    } else {
        config.store = admin::StoreKind::Apache;
        config.apacheCacheRoot = cache;
        config.apacheDirLevels = 2;
        config.apacheDirLength = 2;
    }
    admin::saveServerConfig(home, config);
    return home;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--child")
        return child(std::max(1, std::atoi(argv[2])));
    std::size_t n = 1000000;
    int rounds = 2, processes = 1;
    std::vector<std::string> kinds = {"nginx", "squid", "apache"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--processes" && i + 1 < argc)
            processes = std::max(1, std::atoi(argv[++i]));
        else if (a == "--kinds" && i + 1 < argc) {
            kinds.clear();
            std::string list = argv[++i];
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                kinds.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else
            n = std::strtoull(argv[i], nullptr, 10);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "bench_caches: no display; run it under xvfb-run -a, or with QT_QPA_PLATFORM=offscreen "
                             "to time the window offscreen\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();
    const fs::path scratch = bench::makeScratchFolder("caches");
    {
        std::uintmax_t need = 0;
        for (const std::string &kind : kinds)
            need += n * (kind == "apache" ? 12288 : 6144);
        struct statvfs vfs {};
        const std::uintmax_t free =
            ::statvfs(scratch.c_str(), &vfs) == 0 ? std::uintmax_t(vfs.f_bavail) * vfs.f_frsize : 0;
        if (free < need + (std::uintmax_t(2) << 30)) {
            std::fprintf(stderr, "bench_caches: %.1f GB free under %s, the caches need about %.1f GB and 2 GB to spare\n",
                         free / 1e9, scratch.parent_path().c_str(), need / 1e9);
            std::error_code ec;
            fs::remove_all(scratch, ec);
            return 2;
        }
    }
    std::map<std::string, fs::path> caches;
    for (const std::string &kind : kinds) {
        const fs::path cache = scratch / ("cache-" + kind);
        fs::create_directories(cache);
        const auto t0 = Clock::now();
        if (kind == "nginx")
            bench::generateNginxCache(cache, n);
        else if (kind == "squid")
            bench::generateSquidCache(cache, n);
        else if (kind == "apache")
            bench::generateApacheCache(cache, n);
        else {
            std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
            return 2;
        }
        caches[kind] = cache;
        std::printf("generated %zu %s cache objects in %.1f s\n", n, kind.c_str(), seconds(t0, Clock::now()));
        std::fflush(stdout);
    }

    std::printf("%-7s %-20s %9s %9s %8s %8s %8s %8s\n", "kind", "mode", "objects", "first_s", "second_s", "ratio",
                "viewer_s", "cpu_s");
    std::map<std::pair<std::string, std::string>, std::vector<Run>> all;
    int serial = 0;
    int status = 0;
    auto one = [&](const std::string &kind, const std::string &mode, const fs::path &home) {
        Run r;
        if (!runChild(self, home, rounds, r)) {
            status = 1;
            return;
        }
        if (r.listed != static_cast<int>(n) - static_cast<int>(n / 50) && r.listed != static_cast<int>(n))
            std::fprintf(stderr, "%s %s listed %d objects of %zu\n", kind.c_str(), mode.c_str(), r.listed, n);
        all[{kind, mode}].push_back(r);
        std::printf("%-7s %-20s %9d %9.3f %8.3f %8.1f %8.3f %8.3f\n", kind.c_str(), mode.c_str(), r.listed, r.first,
                    r.second, r.first / r.second, r.viewer, r.cpu);
        std::fflush(stdout);
    };
    for (int k = 0; k < processes; ++k) {
        for (const std::string &kind : kinds) {
            const bool dropped = dropPageCache();
            one(kind, dropped ? "cold" : "cold (not dropped)", newHome(scratch, kind, caches[kind], serial++));
            const fs::path home = newHome(scratch, kind, caches[kind], serial++);
            one(kind, "warm", home);
            one(kind, "restart", home);
        }
    }
    if (processes > 1) {
        std::printf("\nover %d processes each: median (range)\n", processes);
        for (const auto &[key, runs] : all) {
            std::vector<double> first, second, ratio;
            for (const Run &r : runs) {
                first.push_back(r.first);
                second.push_back(r.second);
                ratio.push_back(r.first / r.second);
            }
            std::printf("%-7s %-20s first %.3f (%.3f-%.3f) second %.3f (%.3f-%.3f) ratio %.1f (%.1f-%.1f)\n",
                        key.first.c_str(), key.second.c_str(), median(first),
                        *std::min_element(first.begin(), first.end()), *std::max_element(first.begin(), first.end()),
                        median(second), *std::min_element(second.begin(), second.end()),
                        *std::max_element(second.begin(), second.end()), median(ratio),
                        *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
        }
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return status;
}
