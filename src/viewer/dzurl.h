#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelo::viewer {

// Undoes the percent and plus encoding of a URL, byte by byte: a decoded byte is appended as it
// is, and no multi-byte sequence is put together here.
std::string DecodeURL(std::string_view text);
// The same into a buffer the caller keeps, so that a listing decodes without an allocation per
// path; `out` is replaced.
void DecodeURLInto(std::string_view text, std::string &out);
// The same straight into memory that has room for text.size() bytes (the decoded text is never
// longer; all of that room may be written). Returns the end of the decoded bytes.
char *DecodeURLTo(std::string_view text, char *out);

// Which instructions the decoder uses: the widest this processor has (the default), or only
// those every x86-64 processor has. For tests, which check that both decode the same.
enum class DecoderPath { Widest, Baseline };
void useDecoderPath(DecoderPath path);

// The value of hexadecimal text (an optional trailing "h" or "H" as radix mark), computed in
// 64 bits with overflow shifted out; 0 for text that is empty or holds any other character.
std::int64_t HexToInt(std::string_view text);

}  // namespace ostrelo::viewer
