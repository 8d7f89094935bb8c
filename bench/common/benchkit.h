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
#include <string>
#include <string_view>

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
