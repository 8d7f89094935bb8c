/*
 * Gives the time in whole seconds since the epoch, from the system clock or from a replacement
 * function kept under a mutex.
 */
#include "admin/base/clock.h"

#include <chrono>
#include <mutex>

namespace ostrelo::admin {
namespace {

std::mutex g_mutex;
std::function<std::int64_t()> g_clock;

}  // namespace

std::int64_t nowSeconds()
{
    {
        std::lock_guard lock(g_mutex);
        // The replacement runs with the mutex held, so it must not call either function here.
        if (g_clock)
            return g_clock();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void setClockForTesting(std::function<std::int64_t()> clock)
{
    std::lock_guard lock(g_mutex);
    g_clock = std::move(clock);
}

}  // namespace ostrelo::admin
