/*
 * Spreads one work function over the calling thread and its helpers, holding back the first
 * exception until all are joined, and counts the processors at hand.
 */
#include "admin/stores/common/threads.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

namespace ostrelo::admin::stores {

void runOnThreads(std::size_t count, const std::function<void()> &work)
{
    std::mutex failed;
    std::exception_ptr failure;
    const auto guarded = [&] {
        try {
            work();
        } catch (...) {
            // Threads may fail at the same time; under the lock only the first stores its
            // exception.
            const std::lock_guard<std::mutex> lock(failed);
            if (!failure)
                failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    try {
        // The calling thread is one of count: 4 starts three helpers, 0 or 1 starts none, and work
        // still runs once.
        threads.reserve(count > 1 ? count - 1 : 0);
        for (std::size_t t = 1; t < count; ++t)
            threads.emplace_back(guarded);
    } catch (const std::system_error &) {
        // No more threads to be had now: those that run share the work.
    } catch (const std::bad_alloc &) {
    }
    // Guarded too: an exception leaving here would destroy joinable threads, which ends the
    // process.
    guarded();
    for (std::thread &t : threads)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

std::size_t usableProcessors()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const std::size_t usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                                   ? static_cast<std::size_t>(CPU_COUNT(&cpus))
                                   : std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when it cannot tell.
    return usable > 0 ? usable : 1;
}

}  // namespace ostrelo::admin::stores
