#pragma once

#include "automation/hresult.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrelo::automation {

// A failed automation call. what() is the user-facing message, composed as the platform does:
// the object's description when it reported one, else the system text for the code.
class OleError : public std::runtime_error {
public:
    explicit OleError(HResult code);
    OleError(HResult code, std::string message);
    HResult code() const { return m_code; }

private:
    HResult m_code;
};

class TypeMismatchError final : public OleError {
public:
    TypeMismatchError() : OleError(DispE_TypeMismatch) {}
};

// "Invalid variant operation": a call through a variable that holds no object.
class InvalidVariantOperation final : public std::runtime_error {
public:
    InvalidVariantOperation() : std::runtime_error("Invalid variant operation") {}
};

// The message for a failure code with no description: the system text, or "OLE error XXXXXXXX".
std::string messageForCode(HResult code);
// An object's exception description, less trailing characters of code 32 or below and full stops.
std::string trimDescription(std::string_view description);

}  // namespace ostrelo::automation
