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
constexpr const char *kFurtherNames[Settings::FurtherCount] = {"ObjectPane", "ObjectPaneSplit"};

using platform::wipe;

}  // namespace

const char *Settings::name(Value v)
{
    return kNames[v];
}

const char *Settings::name(Further f)
{
    return kFurtherNames[f];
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
    for (int f = 0; f < FurtherCount; ++f) {
        const char *n = name(static_cast<Further>(f));
        m_numbers[f] = reg.getDataType(n) == platform::ValueKind::Integer ? std::optional(reg.readInteger(n))
                                                                          : std::nullopt;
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

void Settings::store(platform::Registry &reg) const
{
    std::string passwordFailure;
    try {
        write(reg, passwordFailure);
    } catch (const platform::RegistryError &e) {
        // The store's own message, and why it could not write.
        if (reg.lastError().empty())
            throw;
        throw std::runtime_error(std::string(e.what()) + ": " + reg.lastError());
    }
    if (!passwordFailure.empty())
        throw std::runtime_error("Failed to set data for 'APIpass': " + passwordFailure);
}

void Settings::write(platform::Registry &reg, std::string &passwordFailure) const
{
    // The five values replace the hive together: a store cut short leaves all of them or none.
    reg.setRootKey(platform::Registry::RootKey::CurrentUser);
    reg.beginBatch();
    reg.openKey(kSettingsKey, true);

    if (!keepsStored(APIpass)) {
        const std::string &pass = m_text[APIpass];
        if (pass.empty()) {
            reg.writeString("APIpass", "");
        } else {
            std::vector<std::uint8_t> clear(pass.begin(), pass.end());
            try {
                reg.writeBinaryData("APIpass", platform::protectData(clear, kProtectPurpose));
            } catch (const platform::ProtectError &e) {
                // The stored value stays; the other values are still written.
                passwordFailure = e.what();
            }
            std::fill(clear.begin(), clear.end(), 0);
        }
    }
    for (Value v : {Path, Request, fltContent, TIAdress})
        if (!keepsStored(v))
            reg.writeString(name(v), text::trimControls(m_text[v]));
    for (int f = 0; f < FurtherCount; ++f)
        if (m_numbers[f])
            reg.writeInteger(name(static_cast<Further>(f)), *m_numbers[f]);
    reg.commitBatch();
}

}  // namespace ostrelo::viewer
