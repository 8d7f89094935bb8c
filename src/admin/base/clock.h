#pragma once

#include <cstdint>
#include <functional>

namespace ostrelo::admin {

// Seconds since the epoch. Freshness of cached objects is judged against it.
std::int64_t nowSeconds();

// Replaces the clock (tests); an empty function restores the system clock.
void setClockForTesting(std::function<std::int64_t()> clock);

}  // namespace ostrelo::admin
