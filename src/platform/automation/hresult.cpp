#include "automation/hresult.h"

#include <array>
#include <utility>

namespace ostrelo::automation {

std::string systemMessage(HResult hr)
{
    static constexpr std::array<std::pair<HResult, const char *>, 26> table{{
        {E_NotImpl, "Not implemented"},
        {E_NoInterface, "No such interface supported"},
        {E_Pointer, "Invalid pointer"},
        {E_Abort, "Operation aborted"},
        {E_Fail, "Unspecified error"},
        {E_Unexpected, "Catastrophic failure"},
        {E_AccessDenied, "Access is denied"},
        {E_OutOfMemory, "Not enough storage is available to complete this operation"},
        {E_InvalidArg, "The parameter is incorrect"},
        {E_ModNotFound, "The specified module could not be found"},
        {DispE_UnknownInterface, "Unknown interface"},
        {DispE_MemberNotFound, "Member not found"},
        {DispE_ParamNotFound, "Parameter not found"},
        {DispE_TypeMismatch, "Type mismatch"},
        {DispE_UnknownName, "Unknown name"},
        {DispE_BadVarType, "Bad variable type"},
        {DispE_Exception, "Exception occurred"},
        {DispE_Overflow, "Out of present range"},
        {DispE_BadParamCount, "Invalid number of parameters"},
        {RegDbE_ClassNotReg, "Class not registered"},
        {CoE_NotInitialized, "CoInitialize has not been called"},
        {CoE_ClassString, "Invalid class string"},
        {CoE_ServerExecFailure, "Server execution failed"},
        {RpcE_Disconnected, "The object invoked has disconnected from its clients"},
        {RpcS_ServerUnavailable, "The RPC server is unavailable"},
        {RpcS_ServerTooBusy, "The RPC server is too busy to complete this operation"},
    }};
    for (const auto &[code, text] : table)
        if (code == hr)
            return text;
    return {};
}

}  // namespace ostrelo::automation
