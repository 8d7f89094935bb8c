// The list commands over a grid of a million objects shaped like a detailed listing: sorting by
// Size, Path and CacheTime (the first sort of a column builds its ranks; later sorts reuse them),
// finding a four-letter text, and exporting every row as CSV and as JSON lines. Each figure is
// given with a baseline: the least the same work could cost here.
//   bench_listtools [rows] [rounds]
#include "../common/benchkit.h"
#include "gridmodel.h"
#include "listfind.h"
#include "listsort.h"
#include "listtools.h"
#include "stringgrid.h"
#include "tfmain.h"

#include <QApplication>
#include <QCollator>
#include <QLocale>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace ostrelo;
using bench::Clock;
using bench::msSince;
using bench::residentBytes;

namespace {

void objectTexts(int i, std::mt19937 &rnd, std::vector<std::string> &f)
{
    const std::string n = std::to_string(rnd() % 10000000);
    f[0] = std::to_string(100000 + i);
    f[1] = "http://www.example" + std::to_string(rnd() % 97) + ".com/static/img/item_" + n + ".png";
    f[2] = std::to_string(rnd() % 5000000);
    f[3] = (i % 3) ? "image/png" : "text/html; charset=utf-8";
    f[4] = (i % 3) ? "I" : "T";
    f[5] = "www.example" + std::to_string(i % 97) + ".com";
    f[6] = "/static/img/item_" + n + ".png";
    f[7] = "user" + std::to_string(i % 50);
    char t[32];
    std::snprintf(t, sizeof t, "2024-%02u-%02u %02u:%02u:%02u", unsigned(1 + rnd() % 12), unsigned(1 + rnd() % 28),
                  unsigned(rnd() % 24), unsigned(rnd() % 60), unsigned(rnd() % 60));
    f[8] = t;
    f[9] = "Fri, 17 May 2024 08:00:00 GMT";
}

template <typename F>
double bestOf(int rounds, F f)
{
    double best = 1e100;
    for (int i = 0; i < rounds; ++i) {
        const auto t = Clock::now();
        f();
        best = std::min(best, msSince(t));
    }
    return best;
}

}  // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int total = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    widgets::StringGrid grid;
    grid.setColCount(10);
    grid.setRowCount(total + 1);
    grid.setFixedRows(1);
    {
        std::mt19937 rnd(12345);
        std::vector<std::string> f(10);
        for (int i = 0; i < total; ++i) {
            objectTexts(i, rnd, f);
            for (int c = 0; c < 10; ++c)
                grid.setCellBytes(c, i + 1, f[c]);
        }
    }
    std::vector<int> rows(static_cast<std::size_t>(total));
    std::iota(rows.begin(), rows.end(), 1);
    std::printf("rows %d, RSS after filling %.0f MB\n", total, residentBytes() / 1e6);

    // Sorting: the first sort of a column builds its ranks; later ones are a counting sort.
    struct Col {
        int col;
        const char *name;
    };
    for (const Col c : {Col{2, "Size"}, Col{1, "Path"}, Col{8, "CacheTime"}}) {
        const long before = residentBytes();
        viewer::SortKeys keys;
        std::vector<int> sorted;
        auto t = Clock::now();
        sorted = viewer::sortRows(rows, keys.ranks(grid, c.col), false);
        const double first = msSince(t);
        const double later = bestOf(rounds, [&] { sorted = viewer::sortRows(rows, keys.ranks(grid, c.col), true); });
        t = Clock::now();
        grid.setShownRows(sorted);
        const double show = msSince(t);
        grid.showAllRows();
        std::printf("sort by %-9s first %7.1f ms (ranks + sort), later %6.1f ms, shown in the grid %5.1f ms, "
                    "ranks %.1f MB\n",
                    c.name, first, later, show, (residentBytes() - before) / 1e6);
    }

    // Baselines: std::sort of row numbers by numbers parsed beforehand, and by collation keys made
    // beforehand (the Path column) — comparisons alone, no parsing or key making counted.
    {
        std::vector<std::int64_t> sizes(static_cast<std::size_t>(total) + 1);
        for (int r = 1; r <= total; ++r)
            sizes[static_cast<std::size_t>(r)] = viewer::numberKey(grid.cellBytes(2, r)).value_or(0);
        const double ms = bestOf(rounds, [&] {
            std::vector<int> v = rows;
            std::stable_sort(v.begin(), v.end(), [&](int a, int b) { return sizes[a] < sizes[b]; });
        });
        std::printf("baseline: std::stable_sort by parsed Size          %7.1f ms\n", ms);
        QCollator coll{QLocale(QLocale::Russian)};
        auto t = Clock::now();
        std::vector<QCollatorSortKey> k;
        k.reserve(static_cast<std::size_t>(total) + 1);
        k.push_back(coll.sortKey(QString()));
        for (int r = 1; r <= total; ++r)
            k.push_back(coll.sortKey(grid.cell(1, r)));
        const double keysMs = msSince(t);
        t = Clock::now();
        std::vector<int> v = rows;
        std::stable_sort(v.begin(), v.end(), [&](int a, int b) { return k[a].compare(k[b]) < 0; });
        std::printf("baseline: QCollator keys for Path %7.1f ms, std::stable_sort by them %7.1f ms\n", keysMs, msSince(t));
    }

    // Finding: each keystroke searches the grid's cells in place ("index" is what opening the bar costs).
    {
        viewer::FindIndex index;
        auto t = Clock::now();
        index.build(grid);
        const double build = msSince(t);
        std::vector<int> found;
        t = Clock::now();
        found = index.match(QStringLiteral("Item"));
        const double first = msSince(t);
        const double later = bestOf(rounds, [&] { found = index.match(QStringLiteral("ITEM")); });
        const std::size_t hits = found.size();
        const double rare = bestOf(rounds, [&] { found = index.match(QStringLiteral("q7z9")); });
        const double narrow = bestOf(rounds, [&] {
            std::vector<int> all = index.match(QStringLiteral("exam"));
            found = index.match(QStringLiteral("example9"), &all);
        });
        std::printf("find: index %7.1f ms (%.0f MB); \"Item\" (every row, %zu) first %6.1f ms, best %6.1f ms; "
                    "\"q7z9\" (%zu rows) %6.1f ms; \"exam\" then narrowed %6.1f ms\n",
                    build, residentBytes() / 1e6, hits, first, later, index.match(QStringLiteral("q7z9")).size(), rare,
                    narrow);
        // Baseline: one case-sensitive memmem pass over the cell bytes, already in one buffer.
        std::string all;
        for (int r = 1; r <= total; ++r)
            for (int c = 0; c < 10; ++c) {
                all += grid.cellBytes(c, r);
                all.push_back('\0');
            }
        std::size_t hitsRaw = 0;
        const double ms = bestOf(rounds, [&] {
            hitsRaw = 0;
            const char *p = all.data(), *end = all.data() + all.size();
            while (const void *h = ::memmem(p, static_cast<std::size_t>(end - p), "q7z9", 4)) {
                ++hitsRaw;
                p = static_cast<const char *>(h) + 4;
            }
        });
        std::printf("baseline: one memmem pass over %.0f MB of cell text (one thread, case-sensitive) %6.1f ms (%zu hits)\n",
                    all.size() / 1e6, ms, hitsRaw);
    }

    // Export: every row in grid order.
    {
        QTemporaryDir dir;
        for (const char *name : {"list.csv", "list.jsonl"}) {
            const QString file = dir.filePath(QString::fromLatin1(name));
            const auto fmt = viewer::exportFormatFor(file);
            const double ms = bestOf(std::min(rounds, 3), [&] { viewer::exportRows(grid, rows, file, fmt, nullptr); });
            std::printf("export %-10s %7.1f ms, %.0f MB\n", name, ms, QFileInfo(file).size() / 1e6);
        }
        // Baseline: writing the cells' bytes with separators, nothing quoted or checked.
        const QString file = dir.filePath(QStringLiteral("raw.txt"));
        const double ms = bestOf(std::min(rounds, 3), [&] {
            std::FILE *f = std::fopen(file.toLocal8Bit().constData(), "wb");
            std::string out;
            for (int r = 1; r <= total; ++r) {
                for (int c = 0; c < 10; ++c) {
                    out += grid.cellBytes(c, r);
                    out.push_back(',');
                }
                out.push_back('\n');
                if (out.size() > (1 << 20)) {
                    std::fwrite(out.data(), 1, out.size(), f);
                    out.clear();
                }
            }
            std::fwrite(out.data(), 1, out.size(), f);
            std::fclose(f);
        });
        std::printf("baseline: raw write of the cells %7.1f ms\n", ms);
    }
    // The window's path for each keystroke: find, the grid showing the rows found, the status
    // line; and a click on a header with the find on.
    {
        viewer::TFMain w;
        widgets::StringGrid &g = *w.StringGrid1;
        g.setColCount(10);
        g.setRowCount(total + 1);
        for (int c = 0; c < 10; ++c)
            g.setCellBytes(c, 0, std::string("col") + std::to_string(c));
        for (int r = 1; r <= total; ++r)
            for (int c = 0; c < 10; ++c) {
                const std::string cell(grid.cellBytes(c, r));
                g.setCellBytes(c, r, cell);
            }
        QCoreApplication::processEvents();
        auto t = Clock::now();
        w.Tools->openFind();
        const double open = msSince(t);
        std::printf("window: Ctrl+F (the bar opened) %7.1f ms\n", open);
        for (const char *typed : {"i", "it", "ite", "item", "item_9", "q", "q7", "q7z", "q7z9", ""}) {
            t = Clock::now();
            w.Tools->setFindText(QString::fromLatin1(typed));
            std::printf("window: typed \"%s\" -> %d rows shown, %6.1f ms\n", typed, g.shownRowCount(), msSince(t));
        }
        w.Tools->setFindText(QStringLiteral("item_9"));
        t = Clock::now();
        w.Tools->sortBy(1);
        std::printf("window: sort by Path with the find on (%d rows) %6.1f ms\n", g.shownRowCount(), msSince(t));
    }
    std::printf("RSS at the end %.0f MB\n", residentBytes() / 1e6);
    return 0;
}
