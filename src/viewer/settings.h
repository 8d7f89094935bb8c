#pragma once

#include <array>
#include <functional>
#include <string>

namespace ostrelo::platform {
class Registry;
}

namespace ostrelo::viewer {

// The five values that the window keeps per user in one key of the settings store, held as the
// texts of their controls. The password is stored protected for the user and kept as typed; the
// other values are trimmed on the way in and on the way out.
class Settings final {
public:
    // The values in the order they are loaded and stored, each named as in the store.
    enum Value { APIpass, Path, Request, fltContent, TIAdress };
    static constexpr int Count = 5;
    static constexpr std::array<Value, Count> Values = {APIpass, Path, Request, fltContent, TIAdress};
    static const char *name(Value v);
    // The key of the settings store that holds them (and what else the window remembers).
    static const char *keyPath();

    Settings() = default;
    ~Settings();
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;

    const std::string &text(Value v) const { return m_text[v]; }
    void setText(Value v, std::string text);

    // Reads the values in their order into the texts. A missing key or value reads as empty; a
    // password that cannot be unprotected (another user's, another key's, damaged, or a key that
    // cannot be used) reads as empty without a message. A value of the wrong kind ends the
    // loading with the store's error, and its text and the ones after it stay as they were; a
    // damaged hive is reported with the store's reason. However loading ends, each value that did
    // not load keeps what is stored until its text changes.
    void load(platform::Registry &reg);

    // Whether the last load read the stored value into the text; true for every value before any
    // load.
    bool loaded(Value v) const { return m_loaded[v]; }

    // Writes the values in one replacement of the hive, creating the key when it is missing. A
    // value that did not load and whose text is still the one loading left is not written, so
    // what was stored survives. When the password cannot be protected, its stored value stays,
    // the others are written, and the failure is thrown after them. Failures carry the store's
    // message and the first cause: "Failed to set data for 'NAME': why".
    // more writes further values of the key in the same replacement.
    void store(platform::Registry &reg, const std::function<void(platform::Registry &)> &more = {}) const;

    // What offering a password to the store came to.
    enum class Offer { Stored, AlreadyStored, Refused };
    // For a script that sets up a user's window (the demo): stores pass as the window stores a
    // typed password, touching no other value, when no password is stored (none, or an empty or
    // blank one). A stored password is never replaced: the same text is AlreadyStored; another
    // one, or protected bytes that this user cannot turn back, is Refused. Failures to read or
    // write the store are thrown with its message, as store() throws them.
    static Offer offerPassword(platform::Registry &reg, const std::string &pass);

private:
    void loadPassword(platform::Registry &reg);
    static void writePassword(platform::Registry &reg, const std::string &pass, std::string &failure);
    void write(platform::Registry &reg, std::string &passwordFailure,
               const std::function<void(platform::Registry &)> &more) const;
    bool keepsStored(Value v) const;

    std::array<std::string, Count> m_text;
    std::array<bool, Count> m_loaded = {true, true, true, true, true};
    // The text that loading left, kept for the values that did not load.
    std::array<std::string, Count> m_afterLoad;
};

}  // namespace ostrelo::viewer
