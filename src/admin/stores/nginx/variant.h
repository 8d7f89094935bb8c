#pragma once

#include "admin/base/md5.h"
#include "admin/stores/nginx/cachefile.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrelo::admin::nginx {

using Md5 = Md5Digest;
using admin::md5;

using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// The name nginx gives a copy of a response with Vary: the MD5 over the key's MD5, then for
// each header name of the stored Vary value (lower case) "name:" and the request's value of
// that header ("Accept-Charset", "Accept-Encoding" and "Accept-Language" with their list
// normalised: items joined by "," without spaces), then CR LF.
Md5 variantHash(const Md5 &keyMd5, std::string_view vary, const RequestHeaders &request);

// The request headers that make nginx pick the stored copy named variant of key, among the
// values the stored response allows (no header at all; for Accept-Encoding the lists of the
// common codings, its own Content-Encoding first). No value when none of them gives that name:
// then no request can be told to select that copy.
std::optional<RequestHeaders> headersSelecting(std::string_view key, std::string_view vary,
                                               std::string_view contentEncoding, const FileName &variant);

}  // namespace ostrelo::admin::nginx
