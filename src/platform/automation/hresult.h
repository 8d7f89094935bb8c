#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrelo::automation {

using HResult = std::int32_t;

constexpr HResult S_Ok = 0;
constexpr HResult S_False = 1;
constexpr HResult E_NotImpl = static_cast<HResult>(0x80004001);
constexpr HResult E_NoInterface = static_cast<HResult>(0x80004002);
constexpr HResult E_Pointer = static_cast<HResult>(0x80004003);
constexpr HResult E_Abort = static_cast<HResult>(0x80004004);
constexpr HResult E_Fail = static_cast<HResult>(0x80004005);
constexpr HResult E_Unexpected = static_cast<HResult>(0x8000FFFF);
constexpr HResult E_AccessDenied = static_cast<HResult>(0x80070005);
constexpr HResult E_OutOfMemory = static_cast<HResult>(0x8007000E);
constexpr HResult E_ModNotFound = static_cast<HResult>(0x8007007E);
constexpr HResult E_InvalidArg = static_cast<HResult>(0x80070057);
constexpr HResult DispE_UnknownInterface = static_cast<HResult>(0x80020001);
constexpr HResult DispE_MemberNotFound = static_cast<HResult>(0x80020003);
constexpr HResult DispE_ParamNotFound = static_cast<HResult>(0x80020004);
constexpr HResult DispE_TypeMismatch = static_cast<HResult>(0x80020005);
constexpr HResult DispE_UnknownName = static_cast<HResult>(0x80020006);
constexpr HResult DispE_BadVarType = static_cast<HResult>(0x80020008);
constexpr HResult DispE_Exception = static_cast<HResult>(0x80020009);
constexpr HResult DispE_Overflow = static_cast<HResult>(0x8002000A);
constexpr HResult DispE_BadParamCount = static_cast<HResult>(0x8002000E);
constexpr HResult RegDbE_ClassNotReg = static_cast<HResult>(0x80040154);
constexpr HResult CoE_NotInitialized = static_cast<HResult>(0x800401F0);
constexpr HResult CoE_ClassString = static_cast<HResult>(0x800401F3);
constexpr HResult CoE_ServerExecFailure = static_cast<HResult>(0x80080005);
constexpr HResult RpcE_Disconnected = static_cast<HResult>(0x80010108);
constexpr HResult RpcS_ServerUnavailable = static_cast<HResult>(0x800706BA);
constexpr HResult RpcS_ServerTooBusy = static_cast<HResult>(0x800706BB);

// E_Fail, 0x80004005, is -2147467259 as an HResult and so counts as failed.
constexpr bool failed(HResult hr) { return hr < 0; }
constexpr bool succeeded(HResult hr) { return hr >= 0; }

// The system's message text for a failure code, as the platform's message table words it
// (without the trailing full stop); empty when the table has no text for the code.
std::string systemMessage(HResult hr);

}  // namespace ostrelo::automation
