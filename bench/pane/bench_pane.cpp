// Moving the cursor through the list with the object pane open, in the real window (offscreen)
// over the real administration object and a demo store (mostly Cyrillic URLs, the demo's
// texts, pictures and programs). Each pass moves down through 1,000 rows; per pass:
//   move_ms    what one move costs the window: the select-cell event (the detail panel and the
//              pane's rest timer) and the repaint that shows it, as the keys come in quickly
//   rest_ms    what a move costs once the cursor rests: the same and the pane's read (the
//              object's description and the first MiB of its body) with its repaint
//   closed     the moves with the pane hidden (the window without it), for comparison
//   p50, p95, max over the 1,000 moves; cpu_s the process's user and system time of the pass
// The first pass runs in a freshly started process; "best" is the quickest of the later passes.
//
//   bench_pane [--rounds R] [N]     (default R = 3, N = 2000 objects in the store)
// Needs build/bin/qorvan-admin beside it; makes its scratch store under $TMPDIR.

#include "benchwindow.h"
#include "objectpane.h"
#include "stringgrid.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace ostrelo;
using namespace ostrelo::bench;

namespace {

constexpr int kMoves = 1000;

double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Pass {
    std::vector<double> ms;
    double cpu = 0;
    double at(double q) const
    {
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, static_cast<size_t>(q * static_cast<double>(s.size())))];
    }
    double max() const { return *std::max_element(ms.begin(), ms.end()); }
};

Pass run(viewer::TFMain &w, bool rest)
{
    Pass p;
    const double cpu0 = cpuSeconds();
    w.StringGrid1->moveCursorTo(1, 1);
    for (int row = 2; row <= kMoves + 1; ++row) {
        const auto t0 = Clock::now();
        w.StringGrid1->moveCursorTo(1, row);
        if (rest)
            w.Pane->loadNow();
        QCoreApplication::processEvents();
        w.repaint();
        p.ms.push_back(msSince(t0));
    }
    p.cpu = cpuSeconds() - cpu0;
    return p;
}

void print(const char *what, const char *which, const Pass &p)
{
    std::printf("%-8s %-6s p50 %6.2f ms  p95 %6.2f ms  max %6.2f ms  cpu_s %.3f\n", what, which, p.at(0.5),
                p.at(0.95), p.max(), p.cpu);
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 3, n = 2000;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(2, std::atoi(argv[++i]));
        else
            n = std::max(kMoves + 2, std::atoi(argv[i]));
    }
    BenchApplication app(argc, argv);
    QTemporaryDir home;
    if (!makeDemoStore(home, n))
        return 1;
    ListingWindow window(false);
    viewer::TFMain &w = window.main();
    w.resize(1000, 760);
    window.refresh();
    std::printf("%d objects, %d moves a pass\n", w.StringGrid1->rowCount() - 1, kMoves);
    // The same moves with the pane hidden, as the window was before it.
    print("closed", "first", run(w, false));
    w.Pane->setPaneVisible(true);
    QCoreApplication::processEvents();
    for (const bool rest : {false, true}) {
        const char *what = rest ? "rest_ms" : "move_ms";
        Pass best = run(w, rest);
        print(what, "first", best);
        for (int r = 1; r < rounds; ++r) {
            Pass again = run(w, rest);
            if (again.at(0.5) < best.at(0.5))
                best = again;
        }
        print(what, "best", best);
    }
    return 0;
}
