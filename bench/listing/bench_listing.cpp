// A refresh as the user feels it: the real administration object and the real window (offscreen,
// or the display the environment gives), over demo stores of the sizes asked for, in a freshly
// started process for each size and mode. Per line:
//   first_s     the first refresh after start, from the click (the handler's entry) to the end of
//               the window's repaint that shows the listing
//   best_s      the best of the later refreshes (--rounds R of them, default 3), the same way
//   server_s    the server's share: the same pages asked of the object alone, each reply's text
//               read where it lies (no copy)
//   pugi8_s     pugixml parsing the same pages from UTF-8 text in place (its fastest path) and
//               reading the same attributes of every object; the UTF-8 text is made beforehand
//   ratio       the viewer's share (best_s - server_s) over pugi8_s
//   read_s      reading every byte of the UTF-16 replies once (a sum over them)
//   rss_B/obj   growth of the process's resident memory from before the first refresh to after
//               it, per listed object; rss_MB is the whole process after it
//   grid_B/obj  the grid's own storage per object
// Then, for two sizes or more, the ratio of the largest size's first refresh to the smallest's.
//
//   bench_listing [--rounds R] [--plain] [N ...]      (default: 1000000; detailed only unless --plain)
// Needs build/bin/qorvan-admin beside it; makes its scratch stores under $TMPDIR.

#include "benchwindow.h"
#include "automation/automation.h"
#include "contypes.h"
#include "gridmodel.h"
#include "stringgrid.h"
#include "tfmain.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

using namespace ostrelo;
using bench::Clock;
using bench::seconds;
using bench::statusKb;

namespace {

struct Baseline {
    double server = 0;  // the server's answers alone
    double parse = 0;   // pugixml from UTF-8 in place, with the attributes read
    double read = 0;    // one pass over the UTF-16 bytes
    std::size_t values = 0;
};

std::string toUtf8(const std::u16string &s)
{
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) {
            c = 0x10000 + ((c & 0x3FF) << 10) + (s[++i] & 0x3FF);
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The pages as the viewer asks for them: the server's time per call, then pugixml over the same
// pages as UTF-8, and one read of their bytes.
Baseline baseline(const automation::Variant &admin, int flags, bool detailed)
{
    using automation::Arg;
    Baseline b;
    std::vector<std::string> pages;
    std::int32_t start = 0;
    std::uint64_t sum = 0;
    for (;;) {
        std::int32_t f = flags;
        const std::int32_t end = start + 999;
        const auto s0 = Clock::now();
        automation::Variant r = automation::callMethod(
            admin, "APIHTTPCacheView",
            {Arg::text(".*"), Arg::i4Ref(f), Arg::text(""), Arg::i4Ref(start), Arg::i4(end)});
        const std::u16string *text = r.textIfText();
        const auto s1 = Clock::now();
        b.server += seconds(s0, s1);
        if (!text)
            break;
        const auto r0 = Clock::now();
        for (const char16_t c : *text)
            sum += c;
        // The sum is made before the clock is read again.
        asm volatile("" : : "r"(sum) : "memory");
        b.read += seconds(r0, Clock::now());
        pages.push_back(toUtf8(*text));
        int n = 0;
        for (std::size_t at = pages.back().find("<Object"); at != std::string::npos;
             at = pages.back().find("<Object", at + 1))
            ++n;
        start += n - 1;
        if (n < 999)
            break;
    }
    static constexpr const char *kNames[10] = {"Handle", "Path",    "Size", "ContType",  "ContTypeTags",
                                               "Host",   "LocPath", "User", "CacheTime", "LastModif"};
    const int read = detailed ? 10 : 5;
    for (std::string &page : pages) {
        const auto p0 = Clock::now();
        pugi::xml_document d;
        d.load_buffer_inplace(page.data(), page.size(), pugi::parse_default, pugi::encoding_utf8);
        for (pugi::xml_node o : d.document_element().children()) {
            // One walk over the attributes, each value's bytes read, as the listing needs them.
            int k = 0;
            for (pugi::xml_attribute a = o.first_attribute(); a && k < read; a = a.next_attribute()) {
                if (std::strcmp(a.name(), kNames[k]) != 0)
                    continue;
                b.values += std::strlen(a.value());
                ++k;
            }
        }
        b.parse += seconds(p0, Clock::now());
    }
    if (sum == 0)
        b.values = 0;
    return b;
}

// One fresh process's figures for one size and mode; printed as one line for the parent.
int child(bool detailed, int rounds)
{
    int argc = 1;
    char name[] = "bench_listing";
    char *argv[] = {name, nullptr};
    bench::BenchApplication app(argc, argv);

    bench::ListingWindow window(detailed);
    viewer::TFMain &fmain = window.main();
    auto refresh = [&] { return window.refresh(); };
    const long rssBefore = statusKb("VmRSS:");
    const double first = refresh();
    const long rssAfter = statusKb("VmRSS:");
    const int listed = std::max(fmain.StringGrid1->rowCount() - 1, 1);
    const double grid = double(fmain.StringGrid1->gridModel()->storageBytes()) / listed;
    double best = 1e300;
    for (int round = 0; round < rounds; ++round)
        best = std::min(best, refresh());
    const Baseline base = baseline(viewer::AdminObj, 1 | 2 | 4 | (detailed ? 8 : 0), detailed);
    std::printf("result %d %d %.3f %.3f %.3f %.3f %.3f %.0f %.0f %.0f %.0f\n", listed, detailed ? 1 : 0, first,
                best, base.server, base.parse, base.read, (rssAfter - rssBefore) * 1024.0 / listed,
                rssAfter / 1024.0, grid, statusKb("VmHWM:") / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::string(argv[1]) == "--child")
        return child(std::atoi(argv[3]) != 0, std::atoi(argv[4]));

    std::vector<int> sizes;
    int rounds = 3;
    bool plain = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::string(argv[i]) == "--plain")
            plain = true;
        else
            sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty())
        sizes = {1000000};

    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();
    std::map<std::pair<int, bool>, double> firsts;
    std::printf("%-9s %-8s %8s %8s %8s %8s %6s %7s %9s %7s %10s %7s\n", "objects", "detailed", "first_s", "best_s",
                "server_s", "pugi8_s", "ratio", "read_s", "rss_B/obj", "rss_MB", "grid_B/obj", "hwm_MB");
    std::fflush(stdout);
    for (int n : sizes) {
        QTemporaryDir home;
        if (!bench::makeDemoStore(home, n))
            return 1;
        std::vector<bool> modes = {true};
        if (plain)
            modes.insert(modes.begin(), false);
        for (bool detailed : modes) {
            QProcess p;
            p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            p.start(self, {QStringLiteral("--child"), QString::number(n), QString::number(detailed ? 1 : 0),
                           QString::number(rounds)});
            p.waitForFinished(-1);
            const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
            bool printed = false;
            for (const QByteArray &line : lines) {
                if (!line.startsWith("result "))
                    continue;
                int listed = 0, d = 0;
                double first, best, server, parse, read, rssObj, rssMb, grid, hwm;
                if (std::sscanf(line.constData(), "result %d %d %lf %lf %lf %lf %lf %lf %lf %lf %lf", &listed, &d,
                                &first, &best, &server, &parse, &read, &rssObj, &rssMb, &grid, &hwm) != 11)
                    continue;
                firsts[{n, detailed}] = first;
                std::printf("%-9d %-8s %8.3f %8.3f %8.3f %8.3f %6.2f %7.3f %9.0f %7.0f %10.0f %7.0f\n", listed,
                            d ? "yes" : "no", first, best, server, parse, (best - server) / parse, read, rssObj,
                            rssMb, grid, hwm);
                printed = true;
            }
            if (!printed) {
                std::fprintf(stderr, "the run of %d objects gave no figures\n", n);
                return 1;
            }
            std::fflush(stdout);
        }
    }
    if (sizes.size() >= 2)
        for (const auto &[key, first] : firsts)
            if (key.first == sizes.back() && firsts.count({sizes.front(), key.second}))
                std::printf("%d/%d first refresh ratio (detailed %s): %.2f\n", sizes.back(), sizes.front(),
                            key.second ? "yes" : "no", first / firsts[{sizes.front(), key.second}]);
    return 0;
}
