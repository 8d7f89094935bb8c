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
// Then the pane's read of two large objects imported beside the demo (20 MiB of text lines and
// 20 MiB of binary bytes): the first MiB on a rest, and "Показать целиком" (all 20 MiB), each
// with its repaint, first and best of R.
//
//   bench_pane [--rounds R] [N]     (default R = 3, N = 2000 objects in the store)
// Needs build/bin/qorvan-admin beside it; makes its scratch store under $TMPDIR.

#include "benchwindow.h"
#include "objectpane.h"
#include "stringgrid.h"

#include <QTabWidget>

#include <QCoreApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QCheckBox>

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

    // Two large objects; the pane's reads of them, which the move passes above never meet.
    const QString dir = home.path();
    QByteArray text, binary(20 << 20, '\0');
    while (text.size() < (20 << 20))
        text += "строка кеша, которую показывает панель: " + QByteArray::number(text.size()) + "\n";
    for (qsizetype i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>((i * 2654435761u) >> 24);
    for (const auto &[name, bytes] : {std::pair{"large.txt", &text}, std::pair{"large.bin", &binary}}) {
        QFile f(dir + u'/' + QString::fromLatin1(name));
        f.open(QIODevice::WriteOnly);
        f.write(*bytes);
    }
    QFile lines(dir + QStringLiteral("/large.jsonl"));
    lines.open(QIODevice::WriteOnly);
    lines.write("{\"url\":\"http://large.example/текст.txt\",\"content_type\":\"text/plain; charset=utf-8\","
                "\"body_file\":\"large.txt\"}\n"
                "{\"url\":\"http://large.example/данные.bin\",\"content_type\":\"application/octet-stream\","
                "\"body_file\":\"large.bin\"}\n");
    lines.close();
    if (!runTool(QCoreApplication::applicationDirPath() + QStringLiteral("/qorvan-admin"),
                 {QStringLiteral("import"), lines.fileName()}))
        return 1;
    w.UseRegExpr->setChecked(false);
    w.Request->setText(QStringLiteral("http://large\\.example/.*"));
    window.refresh();
    // What is read is also shown: the content tab in front.
    w.Pane->Tabs->setCurrentIndex(2);
    for (int row = 1; row <= 2; ++row) {
        const QString what = w.StringGrid1->cell(3, row);
        for (const bool whole : {false, true}) {
            std::vector<double> ms;
            double cpu = 0;
            for (int r = 0; r < rounds; ++r) {
                w.StringGrid1->moveCursorTo(1, row == 1 ? 2 : 1);
                w.Pane->loadNow();
                w.StringGrid1->moveCursorTo(1, row);
                if (whole)
                    w.Pane->loadNow();
                QCoreApplication::processEvents();
                const double cpu0 = cpuSeconds();
                const auto t0 = Clock::now();
                if (whole)
                    w.Pane->ShowWhole->click();
                else
                    w.Pane->loadNow();
                w.repaint();
                ms.push_back(msSince(t0));
                cpu += cpuSeconds() - cpu0;
            }
            std::printf("%-26s %-10s first %7.1f ms  best %7.1f ms  cpu_s %.3f (all rounds)  shown %lld bytes\n",
                        qPrintable(what), whole ? "whole" : "first MiB", ms.front(),
                        *std::min_element(ms.begin(), ms.end()), cpu,
                        static_cast<long long>(w.Pane->shownBytes().size()));
        }
    }
    return 0;
}
