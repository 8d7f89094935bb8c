#pragma once

#include "automation/variant.h"

#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace ostrelo::viewer {

// The start-up connect's creation of the administration object and its logon, on a thread of
// their own: the logon hashes the password (tens of milliseconds), and the window takes input
// meanwhile. The object sees the calls of a connect in their order (created, then APILogon);
// the window adopts it once the thread has ended, so no call on it ever overlaps another.
class StartLogon final {
public:
    struct Result {
        // The object made, also when its logon failed (a connect keeps it then); empty when the
        // creation failed.
        automation::Variant object;
        std::exception_ptr error;
        std::string server;
    };

    StartLogon() = default;
    StartLogon(const StartLogon &) = delete;
    StartLogon &operator=(const StartLogon &) = delete;
    // Waits for a thread still running; what it made is released.
    ~StartLogon();

    // done runs on the thread, last: it may only post to the window's thread.
    void start(std::string password, std::string server, std::function<void()> done);
    bool started() const { return m_thread.joinable(); }
    // Waits for the thread and hands over what it made.
    Result take();

private:
    std::thread m_thread;
    Result m_result;
};

}  // namespace ostrelo::viewer
