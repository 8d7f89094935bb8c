// A refresh as the user feels it: the real administration object and the real window on the
// display the environment gives (offscreen only when QT_QPA_PLATFORM=offscreen asks for it; with
// neither it stops and says so), over demo stores of the sizes asked for, in a freshly
// started process for each size and mode. Per line:
//   first_s     the first refresh after start, from the click (the handler's entry) to the end of
//               the window's repaint that shows the listing
//   best_s      the best of the later refreshes (--rounds R of them, default 3), the same way
//   server_s    the server's share: the same pages asked of the object alone, each reply's text
//               read where it lies (no copy)
//   viewer_s    the viewer's share: the best of R more refreshes of the window, timed as best_s,
//               over the same replies recorded from the object and handed back by a stand-in
//   pugi8_s     pugixml parsing the same pages from UTF-8 text in place (its fastest path) and
//               reading the same attributes of every object; the UTF-8 text is made beforehand
//   ratio       the viewer's share (viewer_s) over pugi8_s
//   read_s      reading every byte of the UTF-16 replies once (a sum over them)
//   rss_B/obj   growth of the process's resident memory from before the first refresh to after
//               it, per listed object; rss_MB is the whole process after it
//   grid_B/obj  the grid's own storage per object
//   hwm_MB      the process's peak resident memory over its refreshes (before the replies are
//               recorded for viewer_s and the pages for the baseline)
//   pg1_ms      the quickest page (call and loading, 999 objects) among the first tenth of the
//   pg10_ms     pages of every refresh, and among the last tenth: equal when a page costs the
//               same however many rows the grid already holds
// Then, for two sizes or more, the ratio of the largest size's first refresh to the smallest's.
// With --processes K every size is listed by K fresh processes, the sizes taking turns, and a
// summary gives the medians and minimums over them and their ratios.
//
//   bench_listing [--rounds R] [--processes K] [--plain] [N ...]
//                 (default: 1000000, R = 3, K = 1; detailed only unless --plain)
// Needs build/bin/qorvan-admin beside it; makes its scratch stores under $TMPDIR.

#include "benchwindow.h"
#include "replayadmin.h"
#include "automation/automation.h"
#include "automation/dispatch.h"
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
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The viewer's object with its listing calls timed: the calls are passed on unchanged and the
// start of each APIHTTPCacheView call is noted, so that each page's time (from its call to the
// next one, its loading into the grid included) can be told apart from the rest of the refresh.
class TimedAdmin final : public automation::Dispatch {
public:
    explicit TimedAdmin(automation::DispatchPtr inner) : m_inner(std::move(inner)) {}

    automation::HResult getIdOfName(std::u16string_view name, automation::DispId &id) override
    {
        const automation::HResult hr = m_inner->getIdOfName(name, id);
        if (automation::succeeded(hr) && name == u"APIHTTPCacheView")
            m_viewId = id;
        return hr;
    }
    automation::HResult invoke(automation::DispId id, automation::InvokeKind kind,
                               std::vector<automation::Variant> &args, automation::Variant &result,
                               automation::ExcepInfo &excep) override
    {
        if (!m_viewId || id != *m_viewId)
            return m_inner->invoke(id, kind, args, result, excep);
        const auto start = Clock::now();
        const automation::HResult hr = m_inner->invoke(id, kind, args, result, excep);
        m_callStarts.push_back(start);
        return hr;
    }
    // The starts of the calls since the last take.
    std::vector<Clock::time_point> take() { return std::exchange(m_callStarts, {}); }

private:
    automation::DispatchPtr m_inner;
    std::optional<automation::DispId> m_viewId;
    std::vector<Clock::time_point> m_callStarts;
};

// The quickest page of the first and of the last tenth of the pages, over every refresh: what a
// page costs at the start of a listing and at its end, with the machine's pauses left out.
struct PagePace {
    double first = 1e300;
    double last = 1e300;

    // The calls of one refresh (the first announces the listing, each later one is a page) and
    // the end of its repaint.
    void add(const std::vector<Clock::time_point> &calls, Clock::time_point end)
    {
        if (calls.size() < 3)
            return;
        const size_t pages = calls.size() - 1;
        const size_t tenth = std::max<size_t>(pages / 10, 1);
        for (size_t i = 1; i < calls.size(); ++i) {
            const double s = seconds(calls[i], i + 1 < calls.size() ? calls[i + 1] : end);
            const size_t page = i - 1;
            if (page < tenth)
                first = std::min(first, s);
            if (page >= pages - tenth && i + 1 < calls.size())  // the last page is short
                last = std::min(last, s);
        }
    }
};

// One fresh process's figures for one size and mode; printed as one line for the parent.
int child(bool detailed, int rounds)
{
    int argc = 1;
    char name[] = "bench_listing";
    char *argv[] = {name, nullptr};
    bench::BenchApplication app(argc, argv, bench::BenchApplication::Platform::Given);

    bench::ListingWindow window(detailed);
    viewer::TFMain &fmain = window.main();
    auto timed = std::make_shared<TimedAdmin>(fmain.session().admin().object().object());
    fmain.session().admin().object().assign(automation::Variant(automation::DispatchPtr(timed)));
    PagePace pace;
    auto refresh = [&] {
        const double s = window.refresh();
        pace.add(timed->take(), Clock::now());
        return s;
    };
    const long rssBefore = statusKb("VmRSS:");
    const double first = refresh();
    const long rssAfter = statusKb("VmRSS:");
    const int listed = std::max(fmain.StringGrid1->rowCount() - 1, 1);
    const double grid = double(fmain.StringGrid1->gridModel()->storageBytes()) / listed;
    double best = 1e300;
    for (int round = 0; round < rounds; ++round)
        best = std::min(best, refresh());
    const double hwm = statusKb("VmHWM:") / 1024.0;
    const int flags = 1 | 2 | 4 | (detailed ? 8 : 0);
    // The viewer's share on its own: the same replies again, without the server behind them. Each
    // refresh gets the replies recorded afresh before the clock starts (a copy kept beside them
    // would double the memory of a large listing).
    const automation::Variant real = fmain.session().admin().object();
    double viewer = 1e300;
    for (int round = 0; round < rounds; ++round) {
        fmain.session().admin().object().assign(automation::Variant(std::make_shared<bench::ReplayAdmin>(bench::recordAnswers(real, flags))));
        viewer = std::min(viewer, window.refresh());
    }
    fmain.session().admin().object().assign(real);
    const Baseline base = baseline(fmain.session().admin().object(), flags, detailed);
    std::printf("result %d %d %.3f %.3f %.3f %.3f %.3f %.0f %.0f %.0f %.0f %.3f %.3f %.3f\n", listed,
                detailed ? 1 : 0, first, best, base.server, base.parse, base.read,
                (rssAfter - rssBefore) * 1024.0 / listed, rssAfter / 1024.0, grid, hwm, pace.first * 1e3,
                pace.last * 1e3, viewer);
    return 0;
}

// What one child printed.
struct Figures {
    int listed = 0;
    bool detailed = false;
    double first = 0, best = 0, server = 0, parse = 0, read = 0, rssObj = 0, rssMb = 0, grid = 0, hwm = 0;
    double pageFirst = 0, pageLast = 0, viewer = 0;
};

// A child for n objects of the store in home; false, with a message, when it printed no figures.
bool runChild(const QString &self, const QTemporaryDir &home, int n, bool detailed, int rounds, Figures &f)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QORVAN_GATE_HOME"), home.path());
    p.setProcessEnvironment(env);
    p.start(self, {QStringLiteral("--child"), QString::number(n), QString::number(detailed ? 1 : 0),
                   QString::number(rounds)});
    p.waitForFinished(-1);
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        int d = 0;
        if (line.startsWith("result ") &&
            std::sscanf(line.constData(), "result %d %d %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &f.listed,
                        &d, &f.first, &f.best, &f.server, &f.parse, &f.read, &f.rssObj, &f.rssMb, &f.grid, &f.hwm,
                        &f.pageFirst, &f.pageLast, &f.viewer) == 14) {
            f.detailed = d != 0;
            return true;
        }
    }
    std::fprintf(stderr, "the run of %d objects gave no figures\n", n);
    return false;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::string(argv[1]) == "--child")
        return child(std::atoi(argv[3]) != 0, std::atoi(argv[4]));

    std::vector<int> sizes;
    int rounds = 3;
    int processes = 1;
    bool plain = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::string(argv[i]) == "--processes" && i + 1 < argc)
            processes = std::max(1, std::atoi(argv[++i]));
        else if (std::string(argv[i]) == "--plain")
            plain = true;
        else
            sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty())
        sizes = {1000000};

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "bench_listing: no display; run it under xvfb-run -a, or with QT_QPA_PLATFORM=offscreen "
                             "to time the window offscreen\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();
    std::printf("platform: %s\n", qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
                                       ? (qEnvironmentVariableIsEmpty("DISPLAY") ? "wayland" : "xcb")
                                       : qgetenv("QT_QPA_PLATFORM").constData());
    // Every store is made before the first child, so that the children of the sizes can take turns.
    std::vector<std::unique_ptr<QTemporaryDir>> homes;
    for (int n : sizes) {
        homes.push_back(std::make_unique<QTemporaryDir>());
        if (!bench::makeDemoStore(*homes.back(), n))
            return 1;
    }
    std::vector<bool> modes = {true};
    if (plain)
        modes.insert(modes.begin(), false);

    std::printf("%-9s %-8s %8s %8s %8s %8s %8s %6s %7s %9s %7s %10s %7s %7s %7s\n", "objects", "detailed",
                "first_s", "best_s", "server_s", "viewer_s", "pugi8_s", "ratio", "read_s", "rss_B/obj", "rss_MB",
                "grid_B/obj", "hwm_MB", "pg1_ms", "pg10_ms");
    std::fflush(stdout);
    // Per size and mode, each process's figures in the order they ran.
    std::map<std::pair<int, bool>, std::vector<Figures>> runs;
    for (int k = 0; k < processes; ++k) {
        for (size_t s = 0; s < sizes.size(); ++s) {
            for (bool detailed : modes) {
                Figures f;
                if (!runChild(self, *homes[s], sizes[s], detailed, rounds, f))
                    return 1;
                runs[{sizes[s], detailed}].push_back(f);
                std::printf("%-9d %-8s %8.3f %8.3f %8.3f %8.3f %8.3f %6.2f %7.3f %9.0f %7.0f %10.0f %7.0f %7.3f "
                            "%7.3f\n",
                            f.listed, f.detailed ? "yes" : "no", f.first, f.best, f.server, f.viewer, f.parse,
                            f.viewer / f.parse, f.read, f.rssObj, f.rssMb, f.grid, f.hwm, f.pageFirst,
                            f.pageLast);
                std::fflush(stdout);
            }
        }
    }

    auto column = [](const std::vector<Figures> &fs, double Figures::*field) {
        std::vector<double> v;
        for (const Figures &f : fs)
            v.push_back(f.*field);
        return v;
    };
    if (processes > 1) {
        std::printf("\nover %d fresh processes each: median (minimum)\n", processes);
        std::printf("%-9s %-8s %17s %17s %17s %13s %17s\n", "objects", "detailed", "first_s", "best_s", "viewer_s",
                    "ratio", "pg1_ms/pg10_ms");
        for (const auto &[key, fs] : runs) {
            std::vector<double> ratios;
            for (const Figures &f : fs)
                ratios.push_back(f.viewer / f.parse);
            std::printf("%-9d %-8s %8.3f (%6.3f) %8.3f (%6.3f) %8.3f (%6.3f) %6.2f (%4.2f) %8.3f/%-8.3f\n", key.first,
                        key.second ? "yes" : "no", median(column(fs, &Figures::first)),
                        minimum(column(fs, &Figures::first)), median(column(fs, &Figures::best)),
                        minimum(column(fs, &Figures::best)), median(column(fs, &Figures::viewer)),
                        minimum(column(fs, &Figures::viewer)), median(ratios), minimum(ratios),
                        minimum(column(fs, &Figures::pageFirst)), minimum(column(fs, &Figures::pageLast)));
        }
    }
    if (sizes.size() >= 2) {
        for (bool detailed : modes) {
            const std::vector<Figures> &small = runs[{sizes.front(), detailed}];
            const std::vector<Figures> &large = runs[{sizes.back(), detailed}];
            const char *mode = detailed ? "yes" : "no";
            if (processes == 1) {
                std::printf("%d/%d first refresh ratio (detailed %s): %.2f\n", sizes.back(), sizes.front(), mode,
                            large[0].first / small[0].first);
                continue;
            }
            // The processes of the two sizes ran in turns: each turn's pair saw about the same machine.
            std::vector<double> pairs;
            for (size_t k = 0; k < small.size() && k < large.size(); ++k)
                pairs.push_back(large[k].first / small[k].first);
            std::printf("%d/%d (detailed %s): first refresh, ratio of medians %.2f, of minimums %.2f, of each "
                        "turn's pair %.2f median (%.2f-%.2f); best refresh, ratio of medians %.2f, of minimums %.2f\n",
                        sizes.back(), sizes.front(), mode,
                        median(column(large, &Figures::first)) / median(column(small, &Figures::first)),
                        minimum(column(large, &Figures::first)) / minimum(column(small, &Figures::first)),
                        median(pairs), minimum(pairs), *std::max_element(pairs.begin(), pairs.end()),
                        median(column(large, &Figures::best)) / median(column(small, &Figures::best)),
                        minimum(column(large, &Figures::best)) / minimum(column(small, &Figures::best)));
        }
    }
    return 0;
}
