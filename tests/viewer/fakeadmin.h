#pragma once

#include "automation/automation.h"

#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostrelo::testing {

// What every fake did, in order, across objects: "create 1", "logon 1 <password>", "release 1", ...
std::vector<std::string> &events();

// One cached object as the fake serves it: its attributes, in the order they are written.
using FakeObject = std::vector<std::pair<std::string, std::string>>;

// A scriptable administration object. It serves `objects` to APIHTTPCacheView by start and end
// index (both included), records every call, and reads and deletes by handle.
class FakeAdmin final : public automation::DispatchObject {
public:
    FakeAdmin();
    ~FakeAdmin() override;

    int id;
    std::string password = "secret";
    bool loggedOn = false;
    std::vector<FakeObject> objects;
    std::vector<std::pair<int, int>> viewCalls;
    std::vector<int> viewFlags;
    // Replaces the reply of the call with that number (0 is the first call); an empty text
    // makes the call fail with "Server is busy".
    std::map<int, std::u16string> replyOverride;
    std::map<std::string, automation::Variant> displayNames;
    std::vector<std::string> getAttrUsers;
    std::map<std::int64_t, std::string> contents;
    std::vector<std::int64_t> deleted;
    // Called with the handle of each delete before it is recorded; may throw (a lost connection
    // is an automation::AutomationFailure of RpcE_Disconnected).
    std::function<void(std::int64_t)> inDelete;
    // Called at the start of each logon, on the thread that logs on (a test holds it there).
    std::function<void()> inLogon;
    std::vector<std::int64_t> readHandles;
};

// Registers FakeAdmin under the administration object's ProgID for the life of the guard; the
// objects it created stay reachable (weakly) for the test to inspect.
class FakeAdminRegistration final {
public:
    FakeAdminRegistration();
    ~FakeAdminRegistration();
    int created() const { return static_cast<int>(m_created.size()); }
    std::shared_ptr<FakeAdmin> last() const;
    // Called on every object just after it is made.
    std::function<void(FakeAdmin &)> prepare;
    // The hosts of the objects made for a server address, in order.
    std::vector<std::string> servers;

private:
    std::vector<std::weak_ptr<FakeAdmin>> m_created;
};

// A cache view document from attribute lists.
std::u16string cacheViewXml(const std::vector<FakeObject> &objects, size_t total);

// Plain objects 0..n-1: Handle 100+i, Path /o/i, Size, ContType, ContTypeTags from the tags text
// (cycled), and the detail attributes when detailed.
std::vector<FakeObject> makeObjects(int n, const std::string &tags = "T", bool detailed = true);

// Points the user's configuration and data folders at a fresh scratch folder.
class ScratchHome final {
public:
    ScratchHome();
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

}  // namespace ostrelo::testing
