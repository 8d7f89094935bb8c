#pragma once

// The per-user settings store, with the registry's keys and typed values and the accessor
// semantics the viewer relies on.
//
// Storage. Only HKEY_CURRENT_USER has a hive: the file $XDG_CONFIG_HOME/ostrelo/registry.reg
// (~/.config when the variable is unset or not absolute), folder created 0700, file 0600. The
// file is in the registry export format, UTF-8 rather than the UTF-16 of the Windows tool:
//
//     Windows Registry Editor Version 5.00
//
//     [HKEY_CURRENT_USER\Software\Velmora\Ostrelo]
//     "Path"="/tmp/"                 text; \\ and \" escaped
//     "Count"=dword:0000002a         32-bit number
//     "Blob"=hex:de,ad,be,ef         binary; lines may go on after a trailing backslash
//     "Home"=hex(2):24,48,4f,4d,45   expandable text, as UTF-8 bytes
//     "Odd"=hex(1):61,00,62          text that quotes cannot hold (NUL, line breaks, bad UTF-8)
//
// Other kinds (hex(7), hex(b), ...) are kept as they are and read as ValueKind::Unknown. Key and
// value names compare case-insensitively; "@" is the unnamed value. The other root keys have no
// hive: they hold only their empty root key and refuse writes.
//
// When the hive is read and written. openKey() and keyExists() read the file; the values read
// after openKey() come from that reading, so a change made by another process shows only at the
// next openKey(). Every write (including openKey() creating a key) takes an exclusive flock on
// registry.reg.lock, reads the file again, applies its one change, writes the new hive as an
// unnamed file in the same folder (O_TMPFILE), fsyncs it, links it in as registry.reg.tmp-XXXXXX
// and renames that over the hive. So writers in different processes never lose each other's
// values and the hive is never torn; a reader sees the old or the new file whole. A crash leaves
// at most the short-lived linked name (or, where the file system has no unnamed files, the named
// temporary file it falls back to); each write removes such files of ours older than a minute.
//
// Between beginBatch() and commitBatch() openKey(path, true) and the writes change only this
// accessor's view; commitBatch() applies them all in one replacement of the hive, so a crash
// leaves every one of them or none.
//
// A damaged hive. A file that does not parse is reported, never silently replaced: openKey()
// without canCreate returns false and lastError() names the file and the line. The next write
// keeps the damaged file as registry.reg.broken-<timestamp> and starts a fresh hive.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::platform {

namespace hive {
class Hive;
struct Value;
}  // namespace hive

// A failure of the settings store; what() is the message the user sees.
class RegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A hive file that does not parse.
class HiveFormatError final : public RegistryError {
public:
    HiveFormatError(std::string fileName, int line, std::string_view reason);
    const std::string &fileName() const { return m_fileName; }
    int line() const { return m_line; }

private:
    std::string m_fileName;
    int m_line;
};

enum class ValueKind { None, String, ExpandString, Binary, Integer, Unknown };

class Registry final {
public:
    enum class RootKey { CurrentUser, ClassesRoot, LocalMachine };

    Registry();
    ~Registry();
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;
    // The source is left with no key current.
    Registry(Registry &&other) noexcept;
    Registry &operator=(Registry &&other) noexcept;

    // Closes the current key.
    void setRootKey(RootKey root);
    RootKey rootKey() const { return m_root; }

    // A path starting with "\" is taken from the root key, any other from the current key (or
    // the root when none is current); a trailing "\" is ignored, "" or "\" is the root itself.
    // On success the key becomes current; on failure none is. With canCreate the key and its
    // missing parents are created (and written to the hive at once).
    bool openKey(std::string_view path, bool canCreate);
    void closeKey();
    bool hasCurrentKey() const { return m_hasCurrent; }
    // The current key's path below the root, components joined by "\" ("" for the root).
    const std::string &currentPath() const { return m_currentPath; }
    bool keyExists(std::string_view path);

    // Empty for a missing value, a value without data or no current key; the text of a text or
    // expandable text value (unexpanded), ending at its first NUL. Any other kind with data
    // throws RegistryError "Invalid data type for 'NAME'".
    std::string readString(std::string_view name) const;
    // Throw RegistryError "Failed to set data for 'NAME'" when no key is current or the hive
    // cannot be written; lastError() then says why.
    void writeString(std::string_view name, std::string_view text);
    void writeExpandString(std::string_view name, std::string_view text);

    ValueKind getDataType(std::string_view name) const;
    bool valueExists(std::string_view name) const;

    // The bytes of a binary (or unknown kind) value; empty when it is missing. Text and numbers
    // throw "Invalid data type for 'NAME'".
    std::vector<std::uint8_t> readBinaryData(std::string_view name) const;
    void writeBinaryData(std::string_view name, std::span<const std::uint8_t> bytes);

    // Anything but a 32-bit number, a missing value included, throws "Invalid data type for 'NAME'".
    std::int32_t readInteger(std::string_view name) const;
    void writeInteger(std::string_view name, std::int32_t value);

    // True when the value existed and the hive was written without it. Not held by a batch.
    bool deleteValue(std::string_view name);

    // Holds the key creation and the writes that follow until commitBatch(). An accessor freed
    // before its commit writes nothing.
    void beginBatch();
    // Writes what the batch holds as one change of the hive. Throws RegistryError "Failed to set
    // data for 'NAME'" (NAME of the batch's first value) when the hive cannot be written;
    // lastError() then says why, and the hive is as it was.
    void commitBatch();

    // Why the last openKey() or write failed; empty when it succeeded or the key was simply
    // missing. A damaged hive shows here after openKey(path, false).
    const std::string &lastError() const { return m_lastError; }

    // The hive file of HKEY_CURRENT_USER, from the environment at the time of the call.
    static std::string hivePath();

private:
    bool resolve(std::string_view path, std::string &out);
    bool loadSnapshot();
    hive::Hive &snapshot();
    bool modify(const std::function<void(hive::Hive &)> &change);
    void writeValue(std::string_view name, std::uint32_t type, std::vector<std::uint8_t> data);
    const hive::Value *findValue(std::string_view name) const;
    bool change(const std::function<void(hive::Hive &)> &change, std::string_view valueName);

    RootKey m_root = RootKey::CurrentUser;
    bool m_hasCurrent = false;
    std::string m_currentPath;
    std::string m_lastError;
    std::unique_ptr<hive::Hive> m_snapshot;
    bool m_batching = false;
    std::vector<std::function<void(hive::Hive &)>> m_pending;
    std::string m_firstPendingName;
};

namespace registry_seams {
// Called by every hive write once the temporary file is complete, just before it replaces the
// hive; returning false abandons the write as a crash at that point would. Tests only.
void setBeforeRenameHook(std::function<bool()> hook);
}  // namespace registry_seams

}  // namespace ostrelo::platform
