#include "settings.h"

#include "protect/protect.h"
#include "registry/registry.h"
#include "text/utf.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace ostrelo::viewer {

namespace {

const char *const kSettingsKey = "\\Software\\Velmora\\Ostrelo\\";
const char *const kProtectPurpose = "Ostrelo APIpass";
constexpr const char *kNames[Settings::Count] = {"APIpass", "Path", "Request", "fltContent", "TIAdress"};

using platform::wipe;

}  // namespace

const char *Settings::name(Value v)
{
    return kNames[v];
}

const char *Settings::keyPath()
{
    return kSettingsKey;
}

Settings::~Settings()
{
    wipe(m_text[APIpass]);
    wipe(m_afterLoad[APIpass]);
}

void Settings::setText(Value v, std::string text)
{
    if (v == APIpass)
        wipe(m_text[v]);
    m_text[v] = std::move(text);
}

void Settings::load(platform::Registry &reg)
{
    m_loaded.fill(false);
    struct Baseline {
        Settings &s;
        ~Baseline()
        {
            for (Value v : Values)
                if (!s.m_loaded[v])
                    s.m_afterLoad[v] = s.m_text[v];
        }
    } baseline{*this};

    reg.setRootKey(platform::Registry::RootKey::CurrentUser);
    // A missing key reads as empty values; a damaged hive is reported, never taken as empty.
    if (!reg.openKey(kSettingsKey, false) && !reg.lastError().empty()) {
        // The next write keeps the damaged file aside whole, so the store may write afresh.
        m_loaded.fill(true);
        throw std::runtime_error(reg.lastError());
    }

    loadPassword(reg);
    for (Value v : {Path, Request, fltContent, TIAdress}) {
        m_text[v] = text::trimControls(reg.readString(name(v)));
        m_loaded[v] = true;
    }
}

void Settings::loadPassword(platform::Registry &reg)
{
    // The password is taken as it was typed: blanks at its ends belong to it.
    std::string pass;
    bool passLoaded = true;
    switch (reg.getDataType("APIpass")) {
    case platform::ValueKind::Binary: {
        // A password that cannot be unprotected loads as none, without a message; the store
        // keeps it stored.
        try {
            if (auto clear = platform::unprotectData(reg.readBinaryData("APIpass"), kProtectPurpose)) {
                pass.assign(clear->begin(), clear->end());
                std::fill(clear->begin(), clear->end(), 0);
            } else {
                passLoaded = false;
            }
        } catch (const platform::ProtectError &) {
            passLoaded = false;
        }
        break;
    }
    case platform::ValueKind::String:
    case platform::ValueKind::ExpandString:
    case platform::ValueKind::None:
        pass = reg.readString("APIpass");
        break;
    default:
        pass = reg.readString("APIpass");  // fails with the kind error
        break;
    }
    setText(APIpass, std::move(pass));
    m_loaded[APIpass] = passLoaded;
}

bool Settings::keepsStored(Value v) const
{
    return !m_loaded[v] && m_text[v] == m_afterLoad[v];
}

namespace {

// Runs a write of the store, given where to note a password that could not be protected. Its
// failures carry the store's own message and why it could not write; the password's comes after
// what the write did all the same.
template <class Write>
void reportingFailures(platform::Registry &reg, Write write)
{
    std::string passwordFailure;
    try {
        write(passwordFailure);
    } catch (const platform::RegistryError &e) {
        if (reg.lastError().empty())
            throw;
        throw std::runtime_error(std::string(e.what()) + ": " + reg.lastError());
    }
    if (!passwordFailure.empty())
        throw std::runtime_error("Failed to set data for 'APIpass': " + passwordFailure);
}

}  // namespace

void Settings::store(platform::Registry &reg, const std::function<void(platform::Registry &)> &more) const
{
    reportingFailures(reg, [&](std::string &passwordFailure) { write(reg, passwordFailure, more); });
}

void Settings::writePassword(platform::Registry &reg, const std::string &pass, std::string &failure)
{
    if (pass.empty()) {
        reg.writeString("APIpass", "");
        return;
    }
    std::vector<std::uint8_t> clear(pass.begin(), pass.end());
    try {
        reg.writeBinaryData("APIpass", platform::protectData(clear, kProtectPurpose));
    } catch (const platform::ProtectError &e) {
        // The stored value stays; the other values are still written.
        failure = e.what();
    }
    std::fill(clear.begin(), clear.end(), 0);
}

void Settings::write(platform::Registry &reg, std::string &passwordFailure,
                     const std::function<void(platform::Registry &)> &more) const
{
    // The five values replace the hive together: a store cut short leaves all of them or none.
    reg.setRootKey(platform::Registry::RootKey::CurrentUser);
    reg.beginBatch();
    reg.openKey(kSettingsKey, true);

    if (!keepsStored(APIpass))
        writePassword(reg, m_text[APIpass], passwordFailure);
    for (Value v : {Path, Request, fltContent, TIAdress})
        if (!keepsStored(v))
            reg.writeString(name(v), text::trimControls(m_text[v]));
    if (more)
        more(reg);
    reg.commitBatch();
}

Settings::Offer Settings::offerPassword(platform::Registry &reg, const std::string &pass)
{
    // Only the password is read: a user's other values, whatever they hold, are none of ours.
    Settings stored;
    reg.setRootKey(platform::Registry::RootKey::CurrentUser);
    if (reg.openKey(kSettingsKey, false))
        stored.loadPassword(reg);
    else if (!reg.lastError().empty())
        throw std::runtime_error(reg.lastError());
    const std::string &current = stored.m_text[APIpass];
    if (!stored.m_loaded[APIpass])
        return Offer::Refused;
    if (!text::trimControls(current).empty())
        return current == pass ? Offer::AlreadyStored : Offer::Refused;

    reportingFailures(reg, [&](std::string &passwordFailure) {
        reg.setRootKey(platform::Registry::RootKey::CurrentUser);
        reg.beginBatch();
        reg.openKey(kSettingsKey, true);
        writePassword(reg, pass, passwordFailure);
        if (passwordFailure.empty())
            reg.commitBatch();
    });
    return Offer::Stored;
}

}  // namespace ostrelo::viewer
