#pragma once

// What most benches need: the clock, the memory of a process as /proc shows it, a scratch
// folder under $TMPDIR, and the number of objects in a cache view page.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace ostrelo::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

inline double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); of this process without a pid.
inline long statusKb(const char *field, pid_t pid = 0)
{
    std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return 0;
}

// This process's resident memory in bytes.
inline long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// What each live thread of a process has run so far, in nanoseconds, by thread id
// (/proc/PID/task/*/schedstat; of this process without a pid): fine enough for what a read or
// an idle process costs, where the clock ticks of /proc/PID/stat are 10 ms.
using ThreadTimes = std::map<std::string, unsigned long long>;
inline ThreadTimes threadRunTimes(pid_t pid = 0)
{
    const std::filesystem::path tasks(pid == 0 ? std::string("/proc/self/task")
                                               : "/proc/" + std::to_string(pid) + "/task");
    ThreadTimes times;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long ran = 0;
        if (in >> ran)
            times[task.path().filename().string()] = ran;
    }
    return times;
}

// Seconds run between two snapshots by the threads alive at the second (those born between
// counted whole); a thread that ended between is not counted.
inline double ranBetween(const ThreadTimes &before, const ThreadTimes &after)
{
    unsigned long long ns = 0;
    for (const auto &[tid, ran] : after) {
        const auto it = before.find(tid);
        ns += it == before.end() ? ran : ran - std::min(ran, it->second);
    }
    return static_cast<double>(ns) / 1e9;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One figure of two kinds of fresh process that took turns (a[i] and b[i] ran one after the
// other): the median and range of each kind, then b over a as the ratio of the medians and the
// range of the pairs' ratios.
inline void printPaired(const char *figure, const char *kindA, const std::vector<double> &a, const char *kindB,
                        const std::vector<double> &b)
{
    if (a.empty() || b.empty())
        return;
    const auto [aMin, aMax] = std::minmax_element(a.begin(), a.end());
    const auto [bMin, bMax] = std::minmax_element(b.begin(), b.end());
    std::printf("  %-9s %s %8.3f [%.3f-%.3f]   %s %8.3f [%.3f-%.3f]", figure, kindA, median(a), *aMin, *aMax, kindB,
                median(b), *bMin, *bMax);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] > 0)
            ratios.push_back(b[i] / a[i]);
    if (!ratios.empty() && median(a) > 0) {
        const auto [rMin, rMax] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("   %6.2fx [%.2f-%.2f]", median(b) / median(a), *rMin, *rMax);
    }
    std::printf("\n");
}

// Starts a new peak-memory measurement (VmHWM) at the present size.
inline void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A new folder $TMPDIR/ostrelo-bench-NAME-XXXXXX (TMPDIR defaults to /tmp); ends the process
// with a message when it cannot be made.
inline std::filesystem::path makeScratchFolder(const char *name)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrelo-bench-" + name + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

// The number of objects a page of the range start..end holds, from the reply's TotalItems, as
// cheaply as a bench can; the tests check that the replies hold exactly that many.
inline std::size_t objectsInPage(std::u16string_view reply, std::int64_t start, std::int64_t end)
{
    static constexpr std::u16string_view kTotal = u"TotalItems=\"";
    const std::size_t at = reply.find(kTotal);
    if (at == std::u16string_view::npos)
        return 0;
    std::int64_t total = 0;
    for (std::size_t i = at + kTotal.size(); i < reply.size() && reply[i] >= u'0' && reply[i] <= u'9'; ++i)
        total = total * 10 + (reply[i] - u'0');
    const std::int64_t last = std::min(end, total - 1);
    return last >= start ? static_cast<std::size_t>(last - start + 1) : 0;
}

}  // namespace ostrelo::bench
