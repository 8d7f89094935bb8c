#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelo::admin {

// "YYYY-MM-DD hh:mm:ss" in local time; no value when the text is not such a time.
std::optional<std::int64_t> parseLocalTime(std::string_view text);
std::string formatLocalTime(std::int64_t t);

}  // namespace ostrelo::admin
