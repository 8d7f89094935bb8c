// Refresh through the real administration object and the real window (offscreen) over demo
// stores of 100,000 and 1,000,000 objects, with and without the detail columns. Prints, per run,
// the time of the whole refresh, the time pugixml alone needs to parse the same pages (the lower
// bound), their ratio, the peak memory growth per listed object (peak_B/obj; memory freed by
// an earlier refresh and used again does not count) and the grid's own storage per object; then
// the 1M/100k ratio and the time to scroll to the end and back.
//
//   bench_listing [--rounds R] [N ...]        (default: 1 round; 100000 1000000)
// With several rounds each refresh is made R times, each in a window of its own, and the best
// time of each column is printed (the memory growth: the largest); on a shared machine the
// best is the figure least disturbed by other work.
// Needs build/bin/qorvan-admin beside it; makes its scratch stores under $TMPDIR.

#include "benchviewer.h"
#include "automation/automation.h"
#include "contypes.h"
#include "gridmodel.h"
#include "stringgrid.h"
#include "tfmain.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

using namespace ostrelo;
using Clock = std::chrono::steady_clock;

namespace {

long statusKb(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return 0;
}

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

struct ParseTimes {
    double server = 0;  // the server's answers alone
    double parse = 0;   // pugixml alone over the same pages
};

// The pages as the viewer asks for them, each parsed by pugixml alone as it arrives.
ParseTimes pugixmlAlone(const automation::Variant &admin, int flags)
{
    ParseTimes times;
    std::int32_t start = 0;
    size_t nodes = 0;
    for (;;) {
        std::int32_t f = flags;
        const std::int32_t end = start + 999;
        const auto s0 = Clock::now();
        automation::Variant r = automation::callMethod(
            admin, "APIHTTPCacheView",
            {automation::Arg::text(".*"), automation::Arg::i4Ref(f), automation::Arg::text(""),
             automation::Arg::i4Ref(start), automation::Arg::i4(end)});
        const std::u16string page = r.toText();
        const auto s1 = Clock::now();
        pugi::xml_document d;
        d.load_buffer(page.data(), page.size() * 2, pugi::parse_default, pugi::encoding_utf16_le);
        int n = 0;
        for (pugi::xml_node o : d.document_element().children()) {
            ++n;
            nodes += o.first_attribute() ? 1 : 0;
        }
        const auto s2 = Clock::now();
        times.server += seconds(s0, s1);
        times.parse += seconds(s1, s2);
        start += n - 1;
        if (n < 999)
            break;
    }
    if (nodes == 0)
        std::fprintf(stderr, "no nodes parsed\n");
    return times;
}

}  // namespace

int main(int argc, char **argv)
{
    bench::BenchApplication app(argc, argv);

    std::vector<int> sizes;
    int rounds = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty())
        sizes = {100000, 1000000};

    std::map<std::pair<int, bool>, double> refreshTimes;
    std::printf("%-9s %-8s %9s %9s %9s %7s %9s %10s %10s\n", "objects", "detailed", "refresh_s", "server_s",
                "pugixml_s", "ratio", "us/object", "peak_B/obj", "grid_B/obj");
    for (int n : sizes) {
        QTemporaryDir home;
        if (!bench::makeDemoStore(home, n))
            return 1;
        for (bool detailed : {false, true}) {
            double refresh = 1e300, server = 1e300, parse = 1e300, rssPerObject = 0, gridPerObject = 0;
            double scrollMs = -1;
            int listed = 0;
            for (int round = 0; round < rounds; ++round) {
                viewer::TFMain fmain;
                viewer::FMain = &fmain;
                viewer::TFConTypes contypes;
                viewer::FConTypes = &contypes;
                fmain.show();
                fmain.APIPass->setText(QString::fromLatin1(bench::kBenchPassword));
                fmain.bbConnectClick(nullptr);
                fmain.Detailed->setChecked(detailed);
                fmain.UseRegExpr->setChecked(false);
                fmain.Privates->setChecked(true);
                QCoreApplication::processEvents();

                // The peak during the refresh, not only what is left after it: the pages and the
                // server's state come and go while the grid fills.
                const long rssBefore = statusKb("VmRSS:");
                std::ofstream("/proc/self/clear_refs") << "5";
                const auto t0 = Clock::now();
                fmain.bbRefreshClick(nullptr);
                const auto t1 = Clock::now();
                const long rssAfter = statusKb("VmHWM:");
                listed = fmain.StringGrid1->rowCount() - 1;

                const ParseTimes base = pugixmlAlone(viewer::AdminObj, 1 | 2 | 4 | (detailed ? 8 : 0));
                refresh = std::min(refresh, seconds(t0, t1));
                server = std::min(server, base.server);
                parse = std::min(parse, base.parse);
                rssPerObject = std::max(rssPerObject, (rssAfter - rssBefore) * 1024.0 / listed);
                gridPerObject = double(fmain.StringGrid1->gridModel()->storageBytes()) / listed;

                if (detailed && n == sizes.back() && round == rounds - 1) {
                    QScrollBar *bar = fmain.StringGrid1->verticalScrollBar();
                    const auto s0 = Clock::now();
                    bar->setValue(bar->maximum());
                    fmain.StringGrid1->viewport()->repaint();
                    bar->setValue(0);
                    fmain.StringGrid1->viewport()->repaint();
                    scrollMs = seconds(s0, Clock::now()) * 1e3;
                }
                fmain.close();
                viewer::FMain = nullptr;
                viewer::FConTypes = nullptr;
            }
            refreshTimes[{n, detailed}] = refresh;
            // The ratio compares what the viewer adds to the server's answers with pugixml alone.
            std::printf("%-9d %-8s %9.3f %9.3f %9.3f %7.2f %9.3f %10.0f %10.0f\n", listed, detailed ? "yes" : "no",
                        refresh, server, parse, (refresh - server) / parse, refresh * 1e6 / listed, rssPerObject,
                        gridPerObject);
            if (scrollMs >= 0)
                std::printf("scroll to the end and back with repaint: %.1f ms\n", scrollMs);
        }
    }
    if (sizes.size() >= 2) {
        for (bool detailed : {false, true})
            std::printf("%d/%d ratio (detailed %s): %.2f\n", sizes.back(), sizes.front(), detailed ? "yes" : "no",
                        refreshTimes[{sizes.back(), detailed}] / refreshTimes[{sizes.front(), detailed}]);
    }
    std::printf("peak RSS: %ld MB\n", statusKb("VmHWM:") / 1024);
    return 0;
}
