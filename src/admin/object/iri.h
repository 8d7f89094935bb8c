#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::admin {

// The readable form of a URL as proxies store it (percent-encoded, as the client sent it), by
// the URI-to-IRI conversion of RFC 3987 section 3.2: an escape is undone only where a run of
// escapes forms valid UTF-8 of a non-ASCII character that an IRI may hold (not a bidirectional
// formatting character, not a private-use or non-character); ASCII escapes such as %2F, %25 or
// %3F and every other escape stay as they are, in their own spelling.
std::string uriToIri(std::string_view uri);

// Whether uriToIri could change the text at all (it holds an escape of a byte above 0x7F):
// the common URL needs no second form.
bool hasReadableForm(std::string_view uri);

// The stored forms a readable URL may stand for: itself, and with every byte above 0x7F
// percent-encoded (upper- and lower-case hex digits), as a whole-match query looks them up.
std::vector<std::string> storedFormsOf(std::string_view iri);

}  // namespace ostrelo::admin
