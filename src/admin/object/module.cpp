// The in-process server: the viewer loads this module through the class registry and never
// links the server itself.
#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "automation/hresult.h"

#include <cstring>
#include <memory>

extern "C" __attribute__((visibility("default"))) ostrelo::automation::HResult
ostreloGetClassObject(const char *clsid, ostrelo::automation::DispatchPtr *out)
{
    using namespace ostrelo::automation;
    if (!clsid || !out)
        return E_Pointer;
    if (std::strcmp(clsid, ostrelo::admin::kAdminClsid) != 0)
        return RegDbE_ClassNotReg;
    try {
        *out = std::make_shared<ostrelo::admin::AdminObject>();
        return S_Ok;
    } catch (const std::bad_alloc &) {
        return E_OutOfMemory;
    } catch (...) {
        return CoE_ServerExecFailure;
    }
}
