#include "admin/stores/common/keptrows.h"

#include "admin/base/clock.h"
#include "admin/base/datahome.h"
#include "admin/object/iri.h"

#include <re2/re2.h>

namespace ostrelo::admin::stores {

bool keyMatches(const re2::RE2 *re, bool everyKey, const std::string &mask, const std::string &key)
{
    if (re)
        return everyKey || RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), *re) ||
               (hasReadableForm(key) && RE2::PartialMatch(uriToIri(key), *re));
    return key == mask || (hasReadableForm(key) && uriToIri(key) == mask);
}

std::int64_t KeptRows::checkStart(std::int64_t start)
{
    if (start < 0)
        throw AdminError("Invalid start index " + std::to_string(start) + ": indexes count from 0");
    return nowSeconds();
}

}  // namespace ostrelo::admin::stores
