#pragma once

#include <string>
#include <string_view>

namespace ostrelo::text {

// The cells of a listing written out as a person or a program reads them: the viewer's export and
// the tool's listing write the same bytes for the same cell.

// The cell as the grid shows it, in UTF-8: valid UTF-8 as it is, any other bytes each read in the
// 8-bit code page (cp1251ToUnicode), so that no byte is dropped.
void appendShown(std::string &out, std::string_view bytes);

// One CSV field (RFC 4180): quoted, with its quotes doubled, when it holds a comma, a quote or a
// line break; a field that a spreadsheet would take for a formula gets a leading "'". scratch is
// the caller's, kept to spare an allocation per cell.
void appendCsvField(std::string &out, std::string_view bytes, std::string &scratch);

// A JSON string of the shown text, with the escapes JSON requires.
void appendJsonString(std::string &out, std::string_view bytes, std::string &scratch);

}  // namespace ostrelo::text
