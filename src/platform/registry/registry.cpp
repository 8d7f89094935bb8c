#include "registry/registry.h"

#include "registry/hive.h"
#include "registry/userfolders.h"
#include "files/fd.h"
#include "files/fields.h"
#include "files/wholefile.h"

#include <cerrno>
#include <cstring>
#include <ctime>


#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::platform {
namespace {

using userfolders::makeFolders;
using userfolders::parentFolder;

// One hook for the whole process, empty until registry_seams::setBeforeRenameHook fills it.
std::function<bool()> &beforeRenameHook()
{
    static std::function<bool()> hook;
    return hook;
}

std::string systemText(int err)
{
    return std::strerror(err);
}

// modify() treats the outcomes differently: Missing starts an empty hive, Damaged does the same
// but keeps the old file aside, and Failed stops the write, because contents that could not be
// read must not be replaced.
enum class ReadStatus { Ok, Missing, Damaged, Failed };

ReadStatus readHive(const std::string &path, hive::Hive &out, std::string &error)
{
    // Cleared first, so that every outcome but Ok leaves an empty hive; parse returns its result
    // whole, so an exception stores no part of it. No lock is needed for a plain read, as writers
    // put a complete file in place by a rename.
    out = hive::Hive();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return ReadStatus::Missing;
        error = "Cannot read the settings file '" + path + "': " + systemText(errno);
        return ReadStatus::Failed;
    }
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "Cannot read the settings file '" + path + "': " + systemText(errno);
            return ReadStatus::Failed;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    try {
        out = hive::Hive::parse(text, path);
    } catch (const HiveFormatError &e) {
        error = e.what();
        return ReadStatus::Damaged;
    }
    return ReadStatus::Ok;
}

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A write of nothing counts as a failure too, or the loop could go round for ever.
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A hard link keeps the damaged file under its new name without a moment in which the hive
// is missing; a file system without links gets a rename instead.
bool keepAside(const std::string &path, std::string &error)
{
    // UTC keeps the names independent of the local time zone. The first try uses the stamp alone,
    // and further ones add -1, -2 and so on when files were set aside within the same second.
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path + ".broken-" + stamp;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        if (::link(path.c_str(), aside.c_str()) == 0)
            return true;
        if (errno == EEXIST)
            continue;
        struct stat st {};
        // The link failed for some reason other than a taken name, so a rename is tried next. That
        // would replace a file already there, hence this look first; lstat also sees a symbolic
        // link that leads nowhere.
        if (::lstat(aside.c_str(), &st) == 0)
            continue;
        if (::rename(path.c_str(), aside.c_str()) == 0)
            return true;
        error = "Cannot keep the damaged settings file '" + path + "' aside: " + systemText(errno);
        return false;
    }
    error = "Cannot find a free name to keep the damaged settings file '" + path + "' aside";
    return false;
}

// The names of our temporary files beside the hive: registry.reg.tmp- and six letters or
// digits. Only those are removed once stale: registry.reg.backup or registry.reg.copy01 may be
// the user's own (which is also why the registry.reg.XXXXXX files of earlier versions, which look
// just like those, are left alone).
constexpr std::string_view TemporaryPrefix = "registry.reg.tmp-";

std::string failedToSet(std::string_view name)
{
    return "Failed to set data for '" + std::string(name) + "'";
}

std::string invalidType(std::string_view name)
{
    return "Invalid data type for '" + std::string(name) + "'";
}

}  // namespace

// The base class is built before the members, so the message can still use fileName before it is
// moved into m_fileName.
HiveFormatError::HiveFormatError(std::string fileName, int line, std::string_view reason)
    : RegistryError("The settings file '" + fileName + "' is damaged at line " + std::to_string(line) + ": " +
                    std::string(reason))
    , m_fileName(std::move(fileName))
    , m_line(line)
{
}

Registry::Registry() : m_snapshot(std::make_unique<hive::Hive>()) {}

// Defined here, where hive.h has made Hive a complete type, as unique_ptr needs in order to delete
// the snapshot.
Registry::~Registry() = default;

Registry::Registry(Registry &&other) noexcept
    : m_root(other.m_root)
    , m_hasCurrent(other.m_hasCurrent)
    , m_currentPath(std::move(other.m_currentPath))
    , m_lastError(std::move(other.m_lastError))
    , m_snapshot(std::move(other.m_snapshot))
{
    // The source ends up with no open key and no snapshot; findValue allows for the null pointer,
    // and snapshot() makes a new hive when the object is used again.
    other.closeKey();
}

Registry &Registry::operator=(Registry &&other) noexcept
{
    if (this != &other) {
        m_root = other.m_root;
        m_hasCurrent = other.m_hasCurrent;
        m_currentPath = std::move(other.m_currentPath);
        m_lastError = std::move(other.m_lastError);
        m_snapshot = std::move(other.m_snapshot);
        other.closeKey();
    }
    return *this;
}

hive::Hive &Registry::snapshot()
{
    if (!m_snapshot)
        m_snapshot = std::make_unique<hive::Hive>();
    return *m_snapshot;
}

std::string Registry::hivePath()
{
    return userfolders::configHome() + "/ostrelo/registry.reg";
}

void Registry::setRootKey(RootKey root)
{
    // The current path belongs to the old root and would mean another key under the new one.
    closeKey();
    m_root = root;
}

// Leaves m_lastError as it is: after a failed openKey, writeValue still reports the reason found
// there.
void Registry::closeKey()
{
    m_hasCurrent = false;
    m_currentPath.clear();
}

bool Registry::resolve(std::string_view path, std::string &out)
{
    const bool absolute = path.starts_with('\\');
    if (absolute)
        path.remove_prefix(1);
    if (path.ends_with('\\'))
        path.remove_suffix(1);
    out = absolute || !m_hasCurrent ? std::string() : m_currentPath;
    if (!out.empty() && !path.empty())
        out += '\\';
    out += path;
    std::vector<std::string_view> components;
    return hive::splitPath(out, components);
}

// A missing file is no error: the snapshot is then simply empty.
bool Registry::loadSnapshot()
{
    std::string error;
    const ReadStatus status = readHive(hivePath(), snapshot(), error);
    if (status == ReadStatus::Damaged || status == ReadStatus::Failed) {
        m_lastError = error;
        return false;
    }
    return true;
}

bool Registry::openKey(std::string_view path, bool canCreate)
{
    std::string target;
    // Must come before closeKey(), which clears the path that a relative name starts from.
    const bool valid = resolve(path, target);
    closeKey();
    m_lastError.clear();
    snapshot() = hive::Hive();
    if (!valid) {
        m_lastError = "Invalid key name '" + std::string(path) + "'";
        return false;
    }

    // Under the other roots only the root itself opens. A deeper key is reported as absent, with
    // an error text only when the caller asked to create it.
    if (m_root != RootKey::CurrentUser) {
        if (!target.empty()) {
            if (canCreate)
                m_lastError = "This root key holds no settings and cannot be written";
            return false;
        }
        m_hasCurrent = true;
        return true;
    }

    const bool loaded = loadSnapshot();
    if (loaded && snapshot().findKey(target)) {
        m_hasCurrent = true;
        m_currentPath = target;
        return true;
    }
    // An empty m_lastError now means that the key is not there; otherwise it says why the file
    // could not be used.
    if (!canCreate)
        return false;
    // The load error is dropped because creating the key may get past it: modify() sets a damaged
    // file aside and begins anew. If the file cannot be read at all, modify() reports that itself.
    m_lastError.clear();
    // The target is captured by value, since a batch keeps the function and runs it later. No
    // value is involved, so the name is empty.
    if (!change([target](hive::Hive &h) { h.ensureKey(target); }, {}))
        return false;
    m_hasCurrent = true;
    m_currentPath = target;
    return true;
}

// Reads the file into a hive of its own, so the open key, the snapshot and m_lastError stay as
// they were. A file that is damaged or cannot be read gives false.
bool Registry::keyExists(std::string_view path)
{
    std::string target;
    if (!resolve(path, target))
        return false;
    if (m_root != RootKey::CurrentUser)
        return target.empty();
    hive::Hive hive;
    std::string error;
    const ReadStatus status = readHive(hivePath(), hive, error);
    if (status == ReadStatus::Missing)
        return target.empty();
    return status == ReadStatus::Ok && hive.findKey(target);
}

// Carries one change through to disk. The change is applied to what the file holds now, not to the
// snapshot, so keys that other processes wrote since openKey survive. It must therefore cope with
// a hive that differs from the one the caller saw. On failure m_lastError says why and the
// snapshot is not touched.
bool Registry::modify(const std::function<void(hive::Hive &)> &change)
{
    const std::string path = hivePath();
    const std::string folder = parentFolder(path);
    std::string error;
    if (!makeFolders(folder, error)) {
        m_lastError = error;
        return false;
    }

    // Held from reading the hive to the rename, so that writers in other processes apply their
    // changes one after another onto each other's results.
    const std::string lockPath = path + ".lock";
    // The lock is on a file of its own because the hive is replaced by each write: a lock taken on
    // the old file would not hold back a writer that opens the new one.
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) {
        m_lastError = "Cannot open the lock file '" + lockPath + "': " + systemText(errno);
        return false;
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            m_lastError = "Cannot lock the settings file '" + path + "': " + systemText(errno);
            return false;
        }
    }

    hive::Hive hive;
    const ReadStatus status = readHive(path, hive, error);
    if (status == ReadStatus::Failed) {
        m_lastError = error;
        return false;
    }
    // After a Missing or Damaged result the hive is empty here, so the new file holds only what
    // this change adds.
    change(hive);
    const std::string text = hive.serialize();

    // The damaged hive is kept aside only once the new one is complete on disk, the moment
    // before the new one takes its name.
    struct Abandoned {
        // Thrown from beforeReplace through writeWholeFile. Being a type apart from WriteFailure,
        // it reaches m_lastError word for word, without the text that the other handler puts in
        // front.
        std::string why;
    };
    WholeFileOptions options;
    options.temporaryPrefix = TemporaryPrefix;
    options.beforeReplace = [&] {
        // The hook is asked first, so a write it abandons by returning false leaves a damaged file
        // under its own name.
        if (beforeRenameHook() && !beforeRenameHook()())
            throw Abandoned{"The settings write was abandoned before it replaced '" + path + "'"};
        if (status == ReadStatus::Damaged && !keepAside(path, error))
            throw Abandoned{error};
    };
    try {
        writeWholeFile(
            path, FileAccess::Private, IfExists::Replace, [&](int fd) { return writeAll(fd, text); }, options);
    } catch (const Abandoned &a) {
        m_lastError = a.why;
        return false;
    } catch (const WriteFailure &e) {
        m_lastError = "Cannot write the settings file '" + path + "': " + e.what();
        return false;
    }
    // Taken over only after the replacement succeeded; reads now also see what other processes had
    // written.
    snapshot() = std::move(hive);
    return true;
}

const hive::Value *Registry::findValue(std::string_view name) const
{
    if (!m_hasCurrent || !m_snapshot)
        return nullptr;
    // Looked up anew on each call, because a write replaces the snapshot and would leave a stored
    // pointer dangling. For the same reason the result must not be kept across a write.
    const hive::Key *key = m_snapshot->findKey(m_currentPath);
    return key ? hive::Hive::findValue(*key, name) : nullptr;
}

// The common end of all typed writes. The exception names only the value, while m_lastError holds
// the cause. An empty name is allowed and means the unnamed value.
void Registry::writeValue(std::string_view name, std::uint32_t type, std::vector<std::uint8_t> data)
{
    if (!m_hasCurrent) {
        // The failed openKey() said why no key is open; that is the cause worth keeping.
        if (m_lastError.empty())
            m_lastError = "No key is open";
        throw RegistryError(failedToSet(name));
    }
    if (m_root != RootKey::CurrentUser) {
        m_lastError = "This root key holds no settings and cannot be written";
        throw RegistryError(failedToSet(name));
    }
    // Only the name is checked: quotes are its one form in the file, whereas data that does not
    // fit in quotes can be written as hex bytes.
    if (!hive::isValidName(name)) {
        m_lastError = "A value name cannot hold NUL or line breaks";
        throw RegistryError(failedToSet(name));
    }
    m_lastError.clear();
    // Copied, and captured by value below, so that a queued change still writes to this key when
    // another one is open at the commit.
    const std::string key = m_currentPath;
    hive::Value value{std::string(name), type, std::move(data)};
    // Another process may have removed the key since it was opened; writing through an open key
    // brings it back rather than failing a close that has nothing else to go on.
    if (!change([key, value](hive::Hive &h) { hive::Hive::setValue(h.ensureKey(key), value); }, name))
        throw RegistryError(failedToSet(name));
}

std::string Registry::readString(std::string_view name) const
{
    const hive::Value *v = findValue(name);
    // Tested before the kind, so a value without data reads as an empty string whatever its kind,
    // as does a missing one.
    if (!v || v->data.empty())
        return {};
    if (v->type != hive::RegSz && v->type != hive::RegExpandSz)
        throw RegistryError(invalidType(name));
    const auto *begin = reinterpret_cast<const char *>(v->data.data());
    const std::string_view all(begin, v->data.size());
    // Text ends at the first NUL, should the stored bytes have one: ab, NUL, cd reads as ab.
    // Without a NUL, find gives npos and the whole text is taken.
    return std::string(all.substr(0, all.find('\0')));
}

void Registry::writeString(std::string_view name, std::string_view text)
{
    writeValue(name, hive::RegSz, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void Registry::writeExpandString(std::string_view name, std::string_view text)
{
    // serialize has a quoted form for RegSz alone, so this text appears in the file as hex(2)
    // bytes.
    writeValue(name, hive::RegExpandSz, std::vector<std::uint8_t>(text.begin(), text.end()));
}

ValueKind Registry::getDataType(std::string_view name) const
{
    const hive::Value *v = findValue(name);
    if (!v)
        return ValueKind::None;
    switch (v->type) {
    case hive::RegSz:
        return ValueKind::String;
    case hive::RegExpandSz:
        return ValueKind::ExpandString;
    case hive::RegBinary:
        return ValueKind::Binary;
    case hive::RegDword:
        return ValueKind::Integer;
    default:
        return ValueKind::Unknown;
    }
}

bool Registry::valueExists(std::string_view name) const
{
    return findValue(name) != nullptr;
}

std::vector<std::uint8_t> Registry::readBinaryData(std::string_view name) const
{
    const hive::Value *v = findValue(name);
    if (!v)
        return {};
    // Kinds without a ValueKind of their own can be read as raw bytes here; text and integers are
    // refused, and a missing value gives an empty result rather than an exception.
    const ValueKind kind = getDataType(name);
    if (kind != ValueKind::Binary && kind != ValueKind::Unknown)
        throw RegistryError(invalidType(name));
    return v->data;
}

void Registry::writeBinaryData(std::string_view name, std::span<const std::uint8_t> bytes)
{
    writeValue(name, hive::RegBinary, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::int32_t Registry::readInteger(std::string_view name) const
{
    const hive::Value *v = findValue(name);
    if (!v || v->type != hive::RegDword || v->data.size() != 4)
        throw RegistryError(invalidType(name));
    return fields::load<std::int32_t, std::endian::little>(v->data.data());
}

void Registry::writeInteger(std::string_view name, std::int32_t value)
{
    std::vector<std::uint8_t> bytes(sizeof value);
    fields::store<std::int32_t, std::endian::little>(bytes.data(), value);
    writeValue(name, hive::RegDword, std::move(bytes));
}

bool Registry::deleteValue(std::string_view name)
{
    m_lastError.clear();
    // A value the snapshot does not have returns false without touching the file, and m_lastError
    // stays empty.
    if (!m_hasCurrent || m_root != RootKey::CurrentUser || !findValue(name))
        return false;
    const std::string key = m_currentPath;
    bool removed = false;
    const bool written = modify([&](hive::Hive &h) {
        // findKey comes first because ensureKey alone would bring back a key that another process
        // had removed. ensureKey is then used for the reference that can be changed. If the value
        // is already gone from the file, removed stays false.
        if (h.findKey(key))
            removed = hive::Hive::removeValue(h.ensureKey(key), name);
    });
    return written && removed;
}

bool Registry::change(const std::function<void(hive::Hive &)> &change, std::string_view valueName)
{
    if (!m_batching)
        return modify(change);
    // Applied to the snapshot at once so that reads during the batch see it, and queued for the
    // file. The true returned here says nothing about the disk; a failed write shows up in
    // commitBatch.
    change(snapshot());
    m_pending.push_back(change);
    // The first named value stands for the batch in a later error message. Creating a key passes
    // an empty name and leaves the place free.
    if (m_firstPendingName.empty())
        m_firstPendingName = valueName;
    return true;
}

void Registry::beginBatch()
{
    m_batching = true;
    // Changes still queued from a batch that was not committed are discarded.
    m_pending.clear();
    m_firstPendingName.clear();
}

void Registry::commitBatch()
{
    // The batch is ended and its members emptied before anything is written, so an exception from
    // here leaves no batch open and nothing queued.
    m_batching = false;
    std::vector<std::function<void(hive::Hive &)>> pending = std::move(m_pending);
    m_pending.clear();
    const std::string name = std::move(m_firstPendingName);
    m_firstPendingName.clear();
    // An empty batch takes no lock and does not rewrite the file.
    if (pending.empty())
        return;
    m_lastError.clear();
    // The changes run in the order they were made, under one lock and with one replacement of the
    // file: three writeInteger calls cost a single write, and either all of them reach the file or
    // none.
    if (!modify([&](hive::Hive &h) {
            for (const auto &c : pending)
                c(h);
        }))
        throw RegistryError(failedToSet(name));
}

namespace registry_seams {

// The hook runs in modify() once the new file is written and before it takes the hive's name;
// returning false abandons the write. An empty function removes it.
void setBeforeRenameHook(std::function<bool()> hook)
{
    beforeRenameHook() = std::move(hook);
}

}  // namespace registry_seams

}  // namespace ostrelo::platform
