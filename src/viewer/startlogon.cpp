#include "startlogon.h"

#include "adminclient.h"
#include "automation/automation.h"

#include <algorithm>
#include <utility>

namespace ostrelo::viewer {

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
        AdminClient client;
        try {
            client.create(server);
            client.logon(password);
        } catch (...) {
            m_result.error = std::current_exception();
        }
        m_result.object = std::move(client.object());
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
