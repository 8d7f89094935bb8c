#pragma once

#include "adminprotocol.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace ostrelo::admin {

// The query flags of APIHTTPCacheView, by the names the server's code gives them.
enum ViewFlag : std::int32_t {
    ViewRegex = protocol::ViewRegExpr,
    ViewPrivate = protocol::ViewPrivates,
    ViewAll = protocol::ViewEnumAll,
    ViewDetailed = protocol::ViewDetailed,
};

// The longest mask searched, in bytes: a search's cost grows with the mask's length, and no URL
// needs a longer one.
constexpr size_t kMaxMaskBytes = 4096;

// Refuses a mask longer than kMaxMaskBytes with an AdminError saying so.
void checkMaskLength(std::string_view mask);

// A mask as an error message quotes it: whole when short, else its first few hundred bytes (cut
// between characters) with "…" and its length, so that a message stays readable.
std::string quotedMask(std::string_view mask);

// Compiles the mask of a regular-expression query (RE2, so no pattern can make the server hang);
// an invalid pattern is an AdminError naming its fault. everyText tells that the pattern is found
// in every text, as ".*" is, so that the query needs no matching at all.
std::unique_ptr<re2::RE2> compileMask(const std::string &mask, bool &everyText);

}  // namespace ostrelo::admin
