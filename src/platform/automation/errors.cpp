/*
 * Composes the text of automation errors, from the system table or from the code in hexadecimal,
 * and trims the descriptions objects report.
 */
#include "automation/errors.h"

#include <cstdio>

namespace ostrelo::automation {

std::string messageForCode(HResult code)
{
    std::string text = systemMessage(code);
    if (!text.empty())
        return text;
    char buf[32];
    std::snprintf(buf, sizeof buf, "OLE error %.8X", static_cast<unsigned>(code));
    return buf;
}

std::string trimDescription(std::string_view d)
{
    size_t e = d.size();
    // Without the cast a UTF-8 byte above 127 could be negative and be cut as if blank. "Done. ."
    // becomes "Done".
    while (e > 0 && (static_cast<unsigned char>(d[e - 1]) <= 32 || d[e - 1] == '.'))
        --e;
    return std::string(d.substr(0, e));
}

OleError::OleError(HResult code) : std::runtime_error(messageForCode(code)), m_code(code) {}

OleError::OleError(HResult code, std::string message) : std::runtime_error(std::move(message)), m_code(code) {}

}  // namespace ostrelo::automation
