// The settings without a window: what a load reads from the hive and what a store writes back.

#include "protect/protect.h"
#include "registry/registry.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>

#include <stdlib.h>

using ostrelo::platform::Registry;
using ostrelo::platform::ValueKind;
using ostrelo::viewer::Settings;
namespace fs = std::filesystem;
namespace seams = ostrelo::platform::registry_seams;

namespace {

constexpr const char *OurKey = "\\Software\\Velmora\\Ostrelo\\";

// Each test gets configuration and data folders of its own.
class SettingsUnitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "ostrelo-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            if (const char *old = std::getenv(name))
                m_saved.emplace_back(name, old);
        ::setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
    }

    void TearDown() override
    {
        seams::setBeforeRenameHook(nullptr);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
        for (const auto &[name, value] : m_saved)
            ::setenv(name.c_str(), value.c_str(), 1);
        fs::remove_all(m_root);
    }

    // Writes the hive by hand, as an administrator or an earlier version would leave it.
    void writeHive(const std::string &values) const
    {
        const fs::path hive = Registry::hivePath();
        fs::create_directories(hive.parent_path());
        std::ofstream(hive, std::ios::binary)
                << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Velmora\\Ostrelo]\n"
                << values;
    }

    std::string hiveText() const
    {
        std::ifstream in(Registry::hivePath(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static Registry openSettings()
    {
        Registry reg;
        reg.openKey(OurKey, false);
        return reg;
    }

    static void store(const std::array<std::string, Settings::Count> &texts)
    {
        Settings s;
        for (Settings::Value v : Settings::Values)
            s.setText(v, texts[v]);
        Registry reg;
        s.store(reg);
    }

    fs::path m_root;
    std::vector<std::pair<std::string, std::string>> m_saved;
};

std::string message(const std::function<void()> &f)
{
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no failure)";
}

TEST_F(SettingsUnitTest, NoKeyLoadsEmptyAndTheFirstStoreCreatesAllFive)
{
    Settings s;
    s.setText(Settings::Request, ".*");
    Registry reg;
    s.load(reg);
    for (Settings::Value v : Settings::Values) {
        EXPECT_EQ(s.text(v), "") << Settings::name(v);
        EXPECT_TRUE(s.loaded(v)) << Settings::name(v);
    }
    EXPECT_FALSE(fs::exists(Registry::hivePath())) << "loading creates nothing";

    Registry out;
    s.store(out);
    Registry r = openSettings();
    ASSERT_TRUE(r.hasCurrentKey());
    for (Settings::Value v : Settings::Values)
        EXPECT_EQ(r.getDataType(Settings::name(v)), ValueKind::String) << Settings::name(v);
    EXPECT_EQ(r.readString("APIpass"), "");
}

// The password is kept as it was typed, both ways; the other values lose the characters of
// code 32 or below at their ends, both ways.
TEST_F(SettingsUnitTest, TrimmingEveryValueButThePassword)
{
    struct Case {
        Settings::Value value;
        std::string typed;
        std::string stored;
    };
    const Case cases[] = {
            {Settings::APIpass, "  pa ss ", "  pa ss "},
            {Settings::APIpass, "secret\t", "secret\t"},
            {Settings::APIpass, "secret", "secret"},
            {Settings::Path, "  /tmp/x/ ", "/tmp/x/"},
            {Settings::Request, "\t a.* \n", "a.*"},
            {Settings::Request, "   ", ""},
            {Settings::fltContent, " TI", "TI"},
            {Settings::TIAdress, "host:1\x01\x1f ", "host:1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(Settings::name(c.value)) + " typed as \"" + c.typed + "\"");
        std::array<std::string, Settings::Count> texts;
        texts[c.value] = c.typed;
        store(texts);
        if (c.value != Settings::APIpass) {
            EXPECT_EQ(openSettings().readString(Settings::name(c.value)), c.stored);
        }
        Settings s;
        Registry reg;
        s.load(reg);
        EXPECT_EQ(s.text(c.value), c.stored);
    }

    // A stored value with blanks around it loads without them; a password in the clear loads
    // as it stands.
    writeHive("\"APIpass\"=\" old \"\n\"Path\"=\"  /p/ \"\n\"fltContent\"=hex(2):20,54,20,00\n");
    Settings s;
    Registry reg;
    s.load(reg);
    EXPECT_EQ(s.text(Settings::APIpass), " old ");
    EXPECT_EQ(s.text(Settings::Path), "/p/");
    EXPECT_EQ(s.text(Settings::fltContent), "T");
}

TEST_F(SettingsUnitTest, APasswordInTheClearIsStoredProtected)
{
    writeHive("\"APIpass\"=\"secret\"\n\"TIAdress\"=\" host:1 \"\n");
    {
        Settings s;
        Registry reg;
        s.load(reg);
        EXPECT_EQ(s.text(Settings::APIpass), "secret");
        EXPECT_TRUE(s.loaded(Settings::APIpass));
        Registry out;
        s.store(out);
    }
    Registry r = openSettings();
    ASSERT_EQ(r.getDataType("APIpass"), ValueKind::Binary);
    const auto sealed = r.readBinaryData("APIpass");
    const std::string clear = "secret";
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), clear.begin(), clear.end()), sealed.end());
    EXPECT_EQ(hiveText().find("secret"), std::string::npos);
    EXPECT_EQ(r.readString("TIAdress"), "host:1");

    Settings again;
    Registry reg;
    again.load(reg);
    EXPECT_EQ(again.text(Settings::APIpass), "secret");
}

// A value of the wrong kind ends the loading there: the values before it are read, it and the
// ones after it keep their texts and are not written back unless their texts change.
TEST_F(SettingsUnitTest, AValueOfTheWrongKindEndsTheLoading)
{
    const std::string hive =
            "\"APIpass\"=\"secret\"\n\"Path\"=\"/p/\"\n\"Request\"=\"r\"\n\"fltContent\"=\"T\"\n\"TIAdress\"=\"h\"\n";
    for (Settings::Value wrong : Settings::Values) {
        SCOPED_TRACE(Settings::name(wrong));
        std::string values = hive;
        const std::string line = "\"" + std::string(Settings::name(wrong)) + "\"=";
        const size_t at = values.find(line) + line.size();
        values.replace(at, values.find('\n', at) - at, "dword:00000005");
        writeHive(values);

        Settings s;
        for (Settings::Value v : Settings::Values)
            s.setText(v, "before");
        Registry reg;
        EXPECT_EQ(message([&] { s.load(reg); }), "Invalid data type for '" + std::string(Settings::name(wrong)) + "'");
        const std::array<std::string, Settings::Count> stored = {"secret", "/p/", "r", "T", "h"};
        for (Settings::Value v : Settings::Values) {
            EXPECT_EQ(s.loaded(v), v < wrong) << Settings::name(v);
            EXPECT_EQ(s.text(v), v < wrong ? stored[v] : "before") << Settings::name(v);
        }

        // The value after the wrong one is typed again; the wrong one and the rest stay.
        const bool last = wrong == Settings::TIAdress;
        const Settings::Value typed = last ? Settings::Path : Settings::Values[wrong + 1];
        s.setText(typed, "typed");
        Registry out;
        s.store(out);
        Registry r = openSettings();
        EXPECT_EQ(r.getDataType(Settings::name(wrong)), ValueKind::Integer);
        for (Settings::Value v : Settings::Values) {
            if (v == wrong || v == Settings::APIpass)
                continue;
            EXPECT_EQ(r.readString(Settings::name(v)), v == typed ? "typed" : stored[v]) << Settings::name(v);
        }
        if (wrong != Settings::APIpass) {
            EXPECT_EQ(r.getDataType("APIpass"), ValueKind::Binary) << "the password loaded, so it is stored";
        }
    }
}

// Protected bytes that do not unprotect, under a usable key or an unusable one, load as an empty
// password without a message; the store keeps them until a password is typed.
TEST_F(SettingsUnitTest, APasswordThatDoesNotUnprotectKeepsItsStoredBytes)
{
    for (const bool unusableKey : {false, true}) {
        SCOPED_TRACE(unusableKey ? "key of the wrong size" : "bytes of no key");
        fs::remove_all(m_root);
        std::vector<std::uint8_t> sealed;
        if (unusableKey) {
            store({"secret", "/p/", "", "", ""});
            sealed = openSettings().readBinaryData("APIpass");
            std::ofstream(ostrelo::platform::protectKeyPath(), std::ios::binary | std::ios::trunc) << "short";
        } else {
            writeHive("\"APIpass\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,"
                      "19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d\n\"Path\"=\"/p/\"\n");
            sealed = openSettings().readBinaryData("APIpass");
        }
        ASSERT_FALSE(sealed.empty());

        Settings s;
        Registry reg;
        EXPECT_NO_THROW(s.load(reg));
        EXPECT_EQ(s.text(Settings::APIpass), "");
        EXPECT_FALSE(s.loaded(Settings::APIpass));
        EXPECT_EQ(s.text(Settings::Path), "/p/");
        s.setText(Settings::Path, "/q/");
        {
            Registry out;
            s.store(out);
        }
        EXPECT_EQ(openSettings().readBinaryData("APIpass"), sealed);
        EXPECT_EQ(openSettings().readString("Path"), "/q/");

        if (!unusableKey) {
            s.setText(Settings::APIpass, "new");
            Registry out;
            s.store(out);
            EXPECT_NE(openSettings().readBinaryData("APIpass"), sealed);
        }
    }
}

// A password that cannot be protected: the stored one stays, the others are written, and the
// failure is the store failure it is, with its cause.
TEST_F(SettingsUnitTest, APasswordThatCannotBeProtected)
{
    store({"old", "", "", "", ""});
    const auto sealed = openSettings().readBinaryData("APIpass");
    const std::string key = ostrelo::platform::protectKeyPath();
    fs::remove(key);
    std::ofstream(key, std::ios::binary) << "not a key";

    Settings s;
    Registry reg;
    s.load(reg);
    s.setText(Settings::APIpass, "new");
    s.setText(Settings::Path, "/n/");
    Registry out;
    const std::string failure = message([&] { s.store(out); });
    EXPECT_EQ(failure.rfind("Failed to set data for 'APIpass': ", 0), 0u) << failure;
    EXPECT_NE(failure.find(key), std::string::npos) << failure;
    EXPECT_EQ(openSettings().readBinaryData("APIpass"), sealed);
    EXPECT_EQ(openSettings().readString("Path"), "/n/");
    EXPECT_EQ(fs::file_size(key), 9u) << "the key file is never replaced";
}

TEST_F(SettingsUnitTest, AStoreThatCannotWriteNamesTheFirstCause)
{
    const fs::path blocker = m_root / "blocked";
    std::ofstream(blocker) << "";
    ::setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
    Settings s;
    Registry reg;
    const std::string failure = message([&] { s.store(reg); });
    EXPECT_EQ(failure.rfind("Failed to set data for '", 0), 0u) << failure;
    EXPECT_EQ(failure.find("No key is open"), std::string::npos) << failure;
    EXPECT_NE(failure.find(blocker.string()), std::string::npos) << failure;
}

// The five values replace the hive in one write: a store cut short leaves every one of them as
// it was, none half written.
TEST_F(SettingsUnitTest, AStoreIsOneReplacementOfTheHive)
{
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "later store" : "first store");
        fs::remove_all(m_root);
        if (existing)
            writeHive("\"Path\"=\"/p/\"\n");
        const std::string before = existing ? hiveText() : std::string();
        int replacements = 0;
        bool crash = true;
        seams::setBeforeRenameHook([&] {
            ++replacements;
            return !crash;
        });
        const std::array<std::string, Settings::Count> texts = {"secret", "/q/", "m", "T", "h"};
        EXPECT_EQ(message([&] { store(texts); }).rfind("Failed to set data for 'APIpass'", 0), 0u);
        EXPECT_EQ(replacements, 1);
        EXPECT_EQ(fs::exists(Registry::hivePath()), existing);
        if (existing) {
            EXPECT_EQ(hiveText(), before);
        }

        crash = false;
        replacements = 0;
        store(texts);
        seams::setBeforeRenameHook(nullptr);
        EXPECT_EQ(replacements, 1);
        Registry r = openSettings();
        EXPECT_EQ(r.getDataType("APIpass"), ValueKind::Binary);
        EXPECT_EQ(r.readString("Path"), "/q/");
        EXPECT_EQ(r.readString("Request"), "m");
        EXPECT_EQ(r.readString("fltContent"), "T");
        EXPECT_EQ(r.readString("TIAdress"), "h");
    }
}

// A hive that does not parse is reported, never taken as empty; the store then writes all five
// values afresh and the damaged file is kept aside.
TEST_F(SettingsUnitTest, ADamagedHiveIsReportedAndReplacedWhole)
{
    writeHive("\"Request\"=\"unterminated\n");
    Settings s;
    s.setText(Settings::Request, ".*");
    Registry reg;
    const std::string failure = message([&] { s.load(reg); });
    EXPECT_NE(failure.find("registry.reg"), std::string::npos) << failure;
    for (Settings::Value v : Settings::Values)
        EXPECT_TRUE(s.loaded(v)) << Settings::name(v);
    Registry out;
    s.store(out);
    EXPECT_EQ(openSettings().readString("Request"), ".*");
    bool keptAside = false;
    for (const auto &e : fs::directory_iterator(fs::path(Registry::hivePath()).parent_path()))
        keptAside |= e.path().filename().string().rfind("registry.reg.broken-", 0) == 0;
    EXPECT_TRUE(keptAside);
}

// Values of any length the hive holds pass whole both ways.
TEST_F(SettingsUnitTest, LongValuesAreKeptWhole)
{
    const std::string mask = std::string(100000, 'a') + ".*";
    const std::string pass(70000, 'p');
    store({pass, "/d/", mask, "", ""});
    Settings s;
    Registry reg;
    s.load(reg);
    EXPECT_EQ(s.text(Settings::Request), mask);
    EXPECT_EQ(s.text(Settings::APIpass), pass);
}

}  // namespace
