#pragma once

#include <string_view>

namespace ostrelo::admin {

// The content category letter of a content type (parameters after ";" and case ignored), one of
// protocol::kCategoryLetters.
char categoryOf(std::string_view contentType);

// The content type an object is shown with, in listings and by the tool alike: a response
// without one (or with an empty one) is an octet stream, as its recipient reads it.
std::string_view shownContentType(std::string_view contentType);

}  // namespace ostrelo::admin
