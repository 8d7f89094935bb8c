// How much of each core this process gets, over time: a fixed loop runs pinned to one core after
// another and counts how far it gets in every tenth of a second. On a machine of its own every
// count is about the same; where a host shares the cores out, a core's count falls for stretches
// of time, and a bench that ran on it meanwhile ran slower by as much.
//
//   bench_pace [seconds per core] [core ...]     (default: 1 s on every core this process may use)
// Prints, per core, the counts of its tenths relative to the highest count seen on any core.

#include "../common/benchkit.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using ostrelo::bench::Clock;
using ostrelo::bench::seconds;

namespace {

// How many rounds of a fixed piece of arithmetic fit in one tenth of a second, tenths times.
std::vector<long> countTenths(int tenths)
{
    std::vector<long> counts;
    std::uint64_t x = 1;
    for (int t = 0; t < tenths; ++t) {
        const auto start = Clock::now();
        long n = 0;
        while (seconds(start, Clock::now()) < 0.1) {
            for (int i = 0; i < 10000; ++i)
                x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            ++n;
        }
        counts.push_back(n);
    }
    asm volatile("" : : "r"(x));
    return counts;
}

}  // namespace

int main(int argc, char **argv)
{
    const double perCore = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 1.0;
    std::vector<int> cores;
    for (int i = 2; i < argc; ++i)
        cores.push_back(std::atoi(argv[i]));
    if (cores.empty()) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &allowed))
                    cores.push_back(c);
    }
    std::vector<std::pair<int, std::vector<long>>> seen;
    long highest = 1;
    for (int core : cores) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            std::fprintf(stderr, "cannot run on core %d\n", core);
            return 1;
        }
        seen.push_back({core, countTenths(static_cast<int>(perCore * 10 + 0.5))});
        highest = std::max(highest, *std::max_element(seen.back().second.begin(), seen.back().second.end()));
    }
    std::printf("per tenth of a second, as a percentage of the highest count (%ld):\n", highest);
    for (const auto &[core, counts] : seen) {
        std::printf("core %2d:", core);
        for (long n : counts)
            std::printf(" %3ld", n * 100 / highest);
        std::printf("\n");
    }
    return 0;
}
