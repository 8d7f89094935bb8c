#pragma once

#include <string_view>

namespace ostrelo::admin {

// The content category letter of a content type (parameters after ";" and case ignored):
// T text, D documents, S scripts, I images, N animation, A other applications, M documents with
// macros, Z archives, B octet streams, E executables, U audio, V video, L models.
char categoryOf(std::string_view contentType);

// The content type an object is shown with, in listings and by the tool alike: a response
// without one (or with an empty one) is an octet stream, as its recipient reads it.
std::string_view shownContentType(std::string_view contentType);

}  // namespace ostrelo::admin
