#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace ostrelo::admin {

// Stored texts are untrusted bytes: no control character reaches the terminal, neither C0 nor
// DEL nor a C1 control, in UTF-8 form (some terminals take U+009B as the start of a sequence) or
// as a raw byte (for terminals that read 8-bit controls); each becomes '?'. Other bytes, also
// those of invalid UTF-8, are shown as they are.
std::string terminalSafe(std::string_view text);

// The heading line of `qorvan-admin list`: detailed adds the times and the column kept (the
// user, the file); last names the last column (the URL, the key).
void writeListHeading(std::ostream &out, bool detailed, std::string_view kept, std::string_view last);
// The Flags column: P private, S no longer fresh, "-" neither.
std::string_view listFlags(bool isPrivate, bool stale);

}  // namespace ostrelo::admin
