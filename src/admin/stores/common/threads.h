#pragma once

#include <cstddef>
#include <functional>

namespace ostrelo::admin::stores {

// Runs work on up to count threads at once, the calling thread among them, and returns once
// every one has ended. work takes its share of a common queue (an atomic counter, say), so a
// thread that cannot be started only leaves more to the others. The first failure of any
// thread is thrown here, after all have ended.
void runOnThreads(std::size_t count, const std::function<void()> &work);

// The processors this process may run on, not those of the machine (at least 1): more threads
// than those only queue up.
std::size_t usableProcessors();

}  // namespace ostrelo::admin::stores
