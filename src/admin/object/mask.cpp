#include "admin/object/mask.h"

#include "admin/base/datahome.h"

#include <re2/re2.h>

namespace ostrelo::admin {
namespace {

// True when the pattern is found in every text, as ".*" is: it matches the empty text and has no
// assertion that could fail at the start of another text (end of text, word boundaries). Such
// a query needs no pattern matching at all. A pattern that merely mentions such an assertion
// (even escaped) is simply matched the long way.
bool findsEveryText(const std::string &pattern, const RE2 &re)
{
    for (const std::string_view a : {"$", "\\b", "\\B", "\\z"})
        if (pattern.find(a) != std::string::npos)
            return false;
    return RE2::PartialMatch("", re);
}

constexpr size_t kQuotedBytes = 200;

// The first at most max bytes of text, not cutting a UTF-8 sequence.
std::string_view cutBetweenCharacters(std::string_view text, size_t max)
{
    if (text.size() <= max)
        return text;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80)
        --n;
    return text.substr(0, n);
}

}  // namespace

void checkMaskLength(std::string_view mask)
{
    if (mask.size() > kMaxMaskBytes)
        throw AdminError("The mask is " + std::to_string(mask.size()) + " bytes long; a mask may have at most " +
                         std::to_string(kMaxMaskBytes) + " bytes");
}

std::string quotedMask(std::string_view mask)
{
    if (mask.size() <= kQuotedBytes)
        return "'" + std::string(mask) + "'";
    return "'" + std::string(cutBetweenCharacters(mask, kQuotedBytes)) + "…' (" + std::to_string(mask.size()) +
           " bytes)";
}

std::unique_ptr<RE2> compileMask(const std::string &mask, bool &everyText)
{
    checkMaskLength(mask);
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(mask, options);
    if (!re->ok()) {
        // The library's text quotes the faulty part of the pattern, which may be all of it.
        const std::string &why = re->error();
        const std::string_view shortWhy = cutBetweenCharacters(why, kQuotedBytes);
        throw AdminError("Invalid regular expression " + quotedMask(mask) + ": " + std::string(shortWhy) +
                         (shortWhy.size() < why.size() ? "…" : ""));
    }
    everyText = findsEveryText(mask, *re);
    return re;
}

}  // namespace ostrelo::admin
