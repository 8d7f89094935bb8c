// Sort and find as the user meets them: a real store listed into the real window (detailed), then
// a click on each column's header and the find bar's keystrokes, each timed from the call of its
// handler to the end of the repaint that shows the result, in wall and CPU time (every thread of
// the process); and the listing exported as CSV and as JSON lines. Two stores: the demo store and a store of mostly Cyrillic URLs, a quarter of them
// percent-encoded (bench/common/cyrillicstore.h). Every figure comes from fresh processes that
// take turns (demo, Cyrillic, demo, ...): the summary gives the first process's figure, the
// median, and the range over the processes.
//
//   bench_listtools [--processes K] [--cores LIST] [--stores demo,cyrillic] [N]
//       (default K = 3, all cores, both stores, N = 1000000)
//
// --cores 0,1 runs the children on those cores alone (the find's target machine has two).
// See bench/README.md for what each figure measures.

#include "../common/benchkit.h"
#include "../common/cyrillicstore.h"
#include "../listing/benchwindow.h"
#include "admin/object/password.h"
#include "admin/stores/sqlite/store.h"
#include "admin/tools/demo.h"
#include "gridmodel.h"
#include "listfind.h"
#include "listtools.h"
#include "stringgrid.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sched.h>

using namespace ostrelo;
using bench::Clock;
using bench::msSince;
using bench::residentBytes;

namespace {

const char *const kColumnNames[10] = {"Handle", "Path", "Size", "ContType", "ContTypeTags",
                                      "Host",   "LocPath", "User", "CacheTime", "LastModif"};

// What each find keystroke leaves in the find text: typing on, BackSpace, the empty text, in
// Latin letters, in Cyrillic ones (as typed, not percent-encoded), a text found nowhere.
const char *const kKeystrokes[] = {"d", "da", "d", "", "к", "ко", "кот", "ко", "к", "",
                                   "h", "ht", "htt", "http", "", "z", "zq", "zqx", ""};

double cpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The grid rows shown, in order, as a hash: the same listing sorted the same way gives the same.
std::uint64_t shownHash(const widgets::StringGrid &grid)
{
    std::uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < grid.shownRowCount(); ++i)
        h = (h ^ static_cast<std::uint64_t>(grid.shownRowAt(i))) * 1099511628211ull;
    return h;
}

// One timed command of the window: "fig NAME WALL_MS CPU_MS".
template <typename F>
void timed(viewer::TFMain &w, const std::string &name, F f)
{
    const double c0 = cpuMs();
    const auto t0 = Clock::now();
    f();
    w.repaint();
    const double wall = msSince(t0), cpu = cpuMs() - c0;
    std::printf("fig %s %.2f %.2f\n", name.c_str(), wall, cpu);
}

void findKeystrokes(viewer::TFMain &w, const char *prefix)
{
    const widgets::StringGrid &grid = *w.StringGrid1;
    timed(w, std::string(prefix) + ".open", [&] { w.Tools->openFind(); });
    int i = 0;
    for (const char *typed : kKeystrokes) {
        const std::string name = std::string(prefix) + "." + std::to_string(i++) + ".\"" + typed + "\"";
        timed(w, name, [&] { w.Tools->setFindText(QString::fromUtf8(typed)); });
        std::printf("hash %s %d:%016llx\n", name.c_str(), grid.shownRowCount(),
                    static_cast<unsigned long long>(shownHash(grid)));
    }
}

int child()
{
    int argc = 1;
    char name[] = "bench_listtools";
    char *argv[] = {name, nullptr};
    bench::BenchApplication app(argc, argv);
    bench::ListingWindow window(true);
    viewer::TFMain &w = window.main();
    const double listed = window.refresh();
    const widgets::StringGrid &grid = *w.StringGrid1;
    std::printf("info rows %d, listed in %.2f s, RSS %.0f MB\n", grid.rowCount() - 1, listed, residentBytes() / 1e6);
    // The find before any sort, then every column's first sort and three later ones (each a
    // click on the same header: descending, ascending, descending), then the find over rows
    // sorted by Path.
    findKeystrokes(w, "find");
    w.Tools->closeFind();
    // The find's own scan of every row, without the window's showing of what it found.
    {
        viewer::FindIndex index;
        index.build(grid);
        for (const char *typed : {"d", "к", "ко", "z"}) {
            std::vector<int> found;
            timed(w, std::string("scan.\"") + typed + "\"", [&] { found = index.match(QString::fromUtf8(typed)); });
        }
    }
    const long start = residentBytes();
    for (const int col : {1, 0, 2, 3, 4, 5, 6, 7, 8, 9}) {
        const std::string c = kColumnNames[col];
        const long before = residentBytes();
        timed(w, "sort1." + c, [&] { w.Tools->sortBy(col); });
        std::printf("mem kept.%s %.1f\n", c.c_str(), (residentBytes() - before) / 1e6);
        std::printf("hash sort.%s %016llx\n", c.c_str(), static_cast<unsigned long long>(shownHash(grid)));
        for (int k = 0; k < 3; ++k)
            timed(w, "sort2." + c, [&] { w.Tools->sortBy(col); });
    }
    std::printf("mem kept.all-columns %.1f\n", (residentBytes() - start) / 1e6);
    w.Tools->sortBy(1);
    findKeystrokes(w, "findsorted");
    // Every row written as CSV and as JSON lines, in the order shown.
    {
        QTemporaryDir dir;
        const std::vector<int> rows = w.Tools->shownRows();
        for (const char *name : {"list.csv", "list.jsonl"}) {
            const QString file = dir.filePath(QString::fromLatin1(name));
            timed(w, std::string("export.") + name,
                  [&] { viewer::exportRows(grid, rows, file, viewer::exportFormatFor(file), nullptr); });
            std::printf("mem file.%s %.1f\n", name, QFileInfo(file).size() / 1e6);
        }
    }
    std::printf("mem hwm %.0f\n", bench::statusKb("VmHWM:") / 1024.0);
    return 0;
}

struct Sample {
    double wall, cpu;
};

// Characters, not bytes, for the columns of the summary.
int shownWidth(const std::string &s)
{
    return static_cast<int>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What the children of one store printed, in the order first printed.
struct StoreFigures {
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::vector<Sample>>> figs;  // per process, its samples
    std::vector<std::string> memOrder;
    std::map<std::string, std::vector<double>> mem;
    std::map<std::string, std::vector<std::string>> hashes;
    std::vector<std::string> info;
};

bool runChild(const QString &self, const QString &home, int process, StoreFigures &out)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QORVAN_GATE_HOME"), home);
    p.setProcessEnvironment(env);
    p.start(self, {QStringLiteral("--child")});
    p.waitForFinished(-1);
    bool any = false;
    for (const QByteArray &raw : p.readAllStandardOutput().split('\n')) {
        const std::string line = raw.toStdString();
        char key[512];
        double a = 0, b = 0;
        if (std::sscanf(line.c_str(), "fig %511s %lf %lf", key, &a, &b) == 3) {
            auto &perProcess = out.figs[key];
            if (perProcess.empty() && process == 0)
                out.order.push_back(key);
            perProcess.resize(static_cast<std::size_t>(process) + 1);
            perProcess.back().push_back({a, b});
            any = true;
        } else if (std::sscanf(line.c_str(), "mem %511s %lf", key, &a) == 2) {
            if (out.mem[key].empty())
                out.memOrder.push_back(key);
            out.mem[key].push_back(a);
        } else if (line.rfind("hash ", 0) == 0) {
            const std::size_t space = line.find(' ', 5);
            out.hashes[line.substr(5, space - 5)].push_back(line.substr(space + 1));
        } else if (line.rfind("info ", 0) == 0) {
            out.info.push_back(line.substr(5));
        }
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0 || !any) {
        std::fprintf(stderr, "a child gave no figures (exit %d)\n", p.exitCode());
        return false;
    }
    return true;
}

void printStore(const char *label, const StoreFigures &s, int processes)
{
    std::printf("\n== %s store, %d fresh processes ==\n", label, processes);
    for (const std::string &i : s.info)
        std::printf("  %s\n", i.c_str());
    std::printf("  %-28s %9s %9s %19s %9s %9s\n", "figure (ms)", "first", "median", "range", "cpu med", "cpu max");
    for (const std::string &key : s.order) {
        // Per process: its first sample (the first of a repeated command: its later ones are
        // timed separately as their best), so that the figure is what a user meets once.
        std::vector<double> wall, cpu;
        double first = 0;
        for (std::size_t p = 0; p < s.figs.at(key).size(); ++p) {
            const std::vector<Sample> &v = s.figs.at(key)[p];
            if (v.empty())
                continue;
            double best = v[0].wall, bestCpu = v[0].cpu;
            for (const Sample &x : v)
                if (x.wall < best) {
                    best = x.wall;
                    bestCpu = x.cpu;
                }
            if (p == 0)
                first = best;
            wall.push_back(best);
            cpu.push_back(bestCpu);
        }
        const auto [lo, hi] = std::minmax_element(wall.begin(), wall.end());
        char range[64];
        std::snprintf(range, sizeof range, "%.1f-%.1f", *lo, *hi);
        std::printf("  %s%*s %9.1f %9.1f %19s %9.1f %9.1f\n", key.c_str(), 28 - shownWidth(key), "", first, median(wall),
                    range, median(cpu), *std::max_element(cpu.begin(), cpu.end()));
    }
    for (const std::string &key : s.memOrder) {
        const std::vector<double> &v = s.mem.at(key);
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        std::printf("  MB %-25s %9.1f %9.1f %9.1f-%.1f\n", key.c_str(), v.front(), median(v), *lo, *hi);
    }
    // The orders must not depend on the process: one hash each, or all of them shown.
    for (const auto &[key, v] : s.hashes) {
        const bool same = std::all_of(v.begin(), v.end(), [&](const std::string &h) { return h == v.front(); });
        std::printf("  order %s%*s %s%s\n", key.c_str(), 30 - shownWidth(key), "", v.front().c_str(),
                    same ? "" : "  (DIFFERS between processes)");
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--child") == 0)
        return child();

    int processes = 3;
    int n = 1000000;
    std::string cores, stores = "demo,cyrillic";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--processes") == 0 && i + 1 < argc)
            processes = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--cores") == 0 && i + 1 < argc)
            cores = argv[++i];
        else if (std::strcmp(argv[i], "--stores") == 0 && i + 1 < argc)
            stores = argv[++i];
        else
            n = std::max(1, std::atoi(argv[i]));
    }
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();

    struct Store {
        const char *label;
        std::unique_ptr<QTemporaryDir> home;
        StoreFigures figures;
    };
    std::vector<Store> list;
    for (const char *label : {"demo", "cyrillic"})
        if (stores.find(label) != std::string::npos)
            list.push_back({label, std::make_unique<QTemporaryDir>(), {}});
    for (Store &s : list) {
        const auto t0 = Clock::now();
        const std::filesystem::path home = s.home->path().toStdString();
        admin::CacheStore::create(home);
        admin::storePassword(home, bench::kBenchPassword, admin::HashCost::Minimal);
        admin::CacheStore store(home);
        if (std::strcmp(s.label, "demo") == 0) {
            admin::generateDemo(store, static_cast<std::size_t>(n));
            std::printf("# demo store of %d objects made in %.1f s\n", n, msSince(t0) / 1e3);
        } else {
            const bench::CyrillicStoreShares sh = bench::generateCyrillicStore(store, static_cast<std::size_t>(n));
            std::printf("# Cyrillic store of %d objects made in %.1f s: %.1f%% with Cyrillic, %.1f%% percent-encoded, "
                        "%.1f%% with other letters or signs\n",
                        n, msSince(t0) / 1e3, 100.0 * sh.cyrillic / n, 100.0 * sh.encoded / n, 100.0 * sh.other / n);
        }
    }
    if (!cores.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t at = 0; at < cores.size();) {
            CPU_SET(std::atoi(cores.c_str() + at), &set);
            const std::size_t comma = cores.find(',', at);
            at = comma == std::string::npos ? cores.size() : comma + 1;
        }
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            std::perror("sched_setaffinity");
            return 1;
        }
        std::printf("# children on cores %s\n", cores.c_str());
    }
    for (int p = 0; p < processes; ++p)
        for (Store &s : list)
            if (!runChild(self, s.home->path(), p, s.figures))
                return 1;
    for (const Store &s : list)
        printStore(s.label, s.figures, processes);
    return 0;
}
