#include "startlogon.h"

#include "automation/automation.h"
#include "service.h"

#include <algorithm>
#include <utility>

namespace ostrelo::viewer {

using automation::Arg;

StartLogon::~StartLogon()
{
    if (m_thread.joinable())
        m_thread.join();
}

void StartLogon::start(std::string password, std::string server, std::function<void()> done)
{
    m_result = Result{};
    m_result.server = server;
    m_thread = std::thread([this, password = std::move(password), server = std::move(server), done = std::move(done)]() mutable {
        // Creation asks for an initialised thread; this one's use ends with it, and the window's
        // thread began its own for the connect.
        automation::coInitialize();
        try {
            m_result.object = automation::createOleObject(service::AdminProgId, server);
            automation::callMethod(m_result.object, "APILogon", {Arg::text(password)});
        } catch (...) {
            m_result.error = std::current_exception();
        }
        std::fill(password.begin(), password.end(), '\0');
        automation::coUninitialize();
        if (done)
            done();
    });
}

StartLogon::Result StartLogon::take()
{
    if (m_thread.joinable())
        m_thread.join();
    return std::exchange(m_result, Result{});
}

}  // namespace ostrelo::viewer
