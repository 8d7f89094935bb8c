#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

#include <sched.h>

namespace ostrelo::viewer {

// The cores this process may run on (its affinity, as taskset or a container sets it), at most
// 12: more threads than cores only take turns, and the sort's and find's slices are memory-bound
// beyond that.
inline std::size_t workerThreads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t n = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        n = static_cast<std::size_t>(CPU_COUNT(&set));
    if (n == 0)
        n = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(n, 1, 12);
}

// Runs f(slice, begin, end) over [0, n) in a few slices at once (one, below `serialBelow`
// items); returns the number of slices. The caller's thread takes the first slice.
template <typename F>
std::size_t inSlices(std::size_t n, F &&f, std::size_t serialBelow = 50000)
{
    std::size_t slices = n < serialBelow ? 1 : workerThreads();
    if (slices == 1) {
        f(std::size_t(0), std::size_t(0), n);
        return 1;
    }
    std::vector<std::thread> threads;
    threads.reserve(slices - 1);
    for (std::size_t s = 1; s < slices; ++s)
        threads.emplace_back([&f, s, n, slices] { f(s, n * s / slices, n * (s + 1) / slices); });
    f(std::size_t(0), std::size_t(0), n / slices);
    for (std::thread &t : threads)
        t.join();
    return slices;
}

}  // namespace ostrelo::viewer
