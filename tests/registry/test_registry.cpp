/*
 * Checks Registry, an accessor that keeps registry keys and values in one text file, against real
 * files below a temporary folder. The fixture moves XDG_CONFIG_HOME there; tests then either write
 * a hive by hand and read it through Registry, or write through Registry and look at the file or
 * open a second accessor. openKey() makes a key current, the read and write calls work on that
 * key, and a failure shows as a RegistryError, a false result or lastError(). A hook called before
 * the file is replaced lets tests count replacements or refuse them. Other tests fork writers or
 * plant leftover files to check what happens between processes.
 */
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using ostrelo::platform::Registry;
using ostrelo::platform::RegistryError;
using ostrelo::platform::ValueKind;
namespace fs = std::filesystem;

namespace {

constexpr const char *Header = "Windows Registry Editor Version 5.00\n\n";
// The leading backslash makes the path start at the root whatever key is current. The trailing one
// is accepted and dropped: currentPath() gives Software\Velmora\Ostrelo.
constexpr const char *OurKey = "\\Software\\Velmora\\Ostrelo\\";

// Each test gets a configuration folder of its own.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the real name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/ostrelo-registry-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        if (const char *old = std::getenv("XDG_CONFIG_HOME"))
            m_saved = old;
        ::setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
    }

    void TearDown() override
    {
        // The hook outlives a test, and the hooks set here capture locals of the test body by
        // reference, so it must be cleared before another test writes.
        ostrelo::platform::registry_seams::setBeforeRenameHook(nullptr);
        if (m_saved)
            ::setenv("XDG_CONFIG_HOME", m_saved->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(m_root);
    }

    fs::path hiveFile() const { return m_root / "config" / "ostrelo" / "registry.reg"; }

    // Goes around Registry and stores the text byte for byte, so a test can plant a damaged hive.
    // The temporary stream closes at the end of its statement, so the file is complete before the
    // next call reads it.
    void writeHive(const std::string &text) const
    {
        fs::create_directories(hiveFile().parent_path());
        std::ofstream(hiveFile(), std::ios::binary) << text;
    }

    std::string hiveText() const
    {
        std::ifstream in(hiveFile(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Sorted because directory_iterator gives entries in no fixed order, and tests compare the
    // whole list.
    std::vector<fs::path> filesBesideHive() const
    {
        std::vector<fs::path> out;
        for (const auto &e : fs::directory_iterator(hiveFile().parent_path()))
            out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path m_root;
    std::optional<std::string> m_saved;
};

std::string ourKeyWith(const std::string &values)
{
    return std::string(Header) + "[HKEY_CURRENT_USER\\Software\\Velmora\\Ostrelo]\n" + values;
}

std::vector<std::uint8_t> bytes(std::string_view s)
{
    return {s.begin(), s.end()};
}

TEST_F(RegistryTest, ReadStringFollowsTheAccessorRules)
{
    // The kind of a value matters only when it has data: hex: with nothing after it reads as empty
    // text, while hex:01,02 is refused as the wrong type. An absent key or value also reads as
    // empty text.
    struct Case {
        const char *what;
        std::optional<std::string> hive;  // nullopt: no file at all
        const char *name;
        std::string expected;  // the text, or the error message when fails
        bool fails = false;
    };
    const std::vector<Case> cases = {
        {"no hive file", std::nullopt, "Path", ""},
        {"missing key", std::string(Header) + "[HKEY_CURRENT_USER\\Software\\Other]\n\"Path\"=\"x\"\n", "Path", ""},
        {"missing value", ourKeyWith("\"Request\"=\".*\"\n"), "Path", ""},
        {"empty text", ourKeyWith("\"Path\"=\"\"\n"), "Path", ""},
        {"binary without data", ourKeyWith("\"Path\"=hex:\n"), "Path", ""},
        {"number without data", ourKeyWith("\"Path\"=hex(4):\n"), "Path", ""},
        {"plain text with escapes", ourKeyWith("\"Path\"=\"C:\\\\Temp\\\\ \\\"q\\\"\"\n"), "Path", "C:\\Temp\\ \"q\""},
        {"names compare without case", ourKeyWith("\"PATH\"=\"/tmp/\"\n"), "path", "/tmp/"},
        {"the unnamed value", ourKeyWith("@=\"default\"\n"), "", "default"},
        {"Cyrillic text", ourKeyWith("\"Request\"=\"кэш.*\"\n"), "Request", "кэш.*"},
        {"expandable text is not expanded", ourKeyWith("\"Path\"=hex(2):24,48,4f,4d,45,2f,74\n"), "Path", "$HOME/t"},
        {"text ends at its first NUL", ourKeyWith("\"Path\"=hex(1):61,62,00,63\n"), "Path", "ab"},
        {"a number under a text name", ourKeyWith("\"Request\"=dword:0000002a\n"), "Request",
         "Invalid data type for 'Request'", true},
        {"binary under a text name", ourKeyWith("\"Request\"=hex:01,02\n"), "Request",
         "Invalid data type for 'Request'", true},
        {"another kind with data", ourKeyWith("\"TIAdress\"=hex(7):61,00,00\n"), "TIAdress",
         "Invalid data type for 'TIAdress'", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(hiveFile().parent_path());
        if (c.hive)
            writeHive(*c.hive);
        Registry reg;
        // The result is not checked because the first two cases have no key to open. In those, as
        // in the rest, lastError() must stay empty and readString() must still answer.
        reg.openKey(OurKey, false);
        EXPECT_TRUE(reg.lastError().empty()) << reg.lastError();
        if (c.fails) {
            try {
                reg.readString(c.name);
                ADD_FAILURE() << "no error";
            } catch (const RegistryError &e) {
                EXPECT_EQ(e.what(), c.expected);
            }
        } else {
            EXPECT_EQ(reg.readString(c.name), c.expected);
        }
    }
}

TEST_F(RegistryTest, KindsAndBinaryData)
{
    // The backslash at the end of the Blob line carries the list on: 23 bytes stand before it and
    // 3 after, 26 in all.
    writeHive(ourKeyWith("\"Text\"=\"a\"\n"
                         "\"Expand\"=hex(2):61\n"
                         "\"Number\"=dword:fffffffe\n"
                         "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\n"
                         "  17,18,ff\n"
                         "\"Many\"=hex(7):61,00,00\n"));
    Registry reg;
    ASSERT_TRUE(reg.openKey(OurKey, false));
    const std::vector<std::pair<const char *, ValueKind>> kinds = {
        {"Text", ValueKind::String},   {"Expand", ValueKind::ExpandString}, {"Number", ValueKind::Integer},
        {"Blob", ValueKind::Binary},   {"Many", ValueKind::Unknown},        {"Absent", ValueKind::None},
        {"BLOB", ValueKind::Binary},
    };
    for (const auto &[name, kind] : kinds) {
        SCOPED_TRACE(name);
        EXPECT_EQ(reg.getDataType(name), kind);
        EXPECT_EQ(reg.valueExists(name), kind != ValueKind::None);
    }

    std::vector<std::uint8_t> blob;
    for (int i = 0; i < 25; ++i)
        blob.push_back(static_cast<std::uint8_t>(i));
    blob.push_back(0xff);
    EXPECT_EQ(reg.readBinaryData("Blob"), blob);
    EXPECT_EQ(reg.readBinaryData("Absent"), std::vector<std::uint8_t>());
    // fffffffe is read as a signed 32-bit number: 4294967294 - 4294967296 = -2.
    EXPECT_EQ(reg.readInteger("Number"), -2);
    EXPECT_THROW(reg.readBinaryData("Text"), RegistryError);
    EXPECT_THROW(reg.readInteger("Text"), RegistryError);
    // Absent binary data reads as an empty vector, but no integer can stand for a missing one, so
    // this read throws.
    EXPECT_THROW(reg.readInteger("Absent"), RegistryError);
}

TEST_F(RegistryTest, OpenKeyResolvesPathsAndCreatesParents)
{
    Registry reg;
    EXPECT_FALSE(reg.openKey(OurKey, false));
    EXPECT_FALSE(reg.hasCurrentKey());
    // Without the create flag a missing key gives false and leaves the accessor without a current
    // key, but lastError() stays empty, so a caller can tell a missing key from a damaged hive.
    EXPECT_TRUE(reg.lastError().empty()) << "a missing key is not an error";

    ASSERT_TRUE(reg.openKey(OurKey, true));
    EXPECT_EQ(reg.currentPath(), "Software\\Velmora\\Ostrelo");
    EXPECT_TRUE(reg.keyExists("\\Software\\Velmora"));
    EXPECT_TRUE(reg.keyExists("\\software\\VELMORA\\ostrelo"));
    EXPECT_FALSE(reg.keyExists("\\Software\\Elsewhere"));

    // A relative path goes on from the current key; a leading backslash starts at the root.
    ASSERT_TRUE(reg.openKey("\\Software", false));
    ASSERT_TRUE(reg.openKey("Velmora\\Ostrelo", false));
    EXPECT_EQ(reg.currentPath(), "Software\\Velmora\\Ostrelo");

    // A failed open leaves no key current, so nothing is read from or written to the old one.
    reg.writeString("Path", "/tmp/");
    EXPECT_FALSE(reg.openKey("Missing", false));
    EXPECT_FALSE(reg.hasCurrentKey());
    EXPECT_EQ(reg.readString("Path"), "");
    EXPECT_FALSE(reg.openKey("\\Software\\\\Velmora", true)) << "an empty part is not a key name";

    // The parents are in the file too, as the export tool would list them.
    const std::string text = hiveText();
    // The closing bracket in the search makes this match the parent's own line and not the longer
    // key paths that begin the same way.
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Velmora\\Ostrelo]\n\"Path\"=\"/tmp/\"\n"), std::string::npos)
        << text;
}

TEST_F(RegistryTest, AMovedAccessorTakesItsKeyAlong)
{
    writeHive(ourKeyWith("\"Path\"=\"/tmp/\"\n"));
    Registry first;
    ASSERT_TRUE(first.openKey(OurKey, false));
    // The key moves with the accessor: second can read and write at once, while first is left
    // without a key, reads empty text and refuses writes.
    Registry second = std::move(first);
    EXPECT_EQ(second.readString("Path"), "/tmp/");
    second.writeString("Request", ".*");
    EXPECT_EQ(second.readString("Request"), ".*");

    EXPECT_FALSE(first.hasCurrentKey());
    EXPECT_EQ(first.readString("Path"), "");
    EXPECT_THROW(first.writeString("Path", "x"), RegistryError);
    ASSERT_TRUE(first.openKey(OurKey, false)) << "a moved-from accessor can be opened again";
    // This value was written through second after the move, so first must have picked up the hive
    // as it now stands.
    EXPECT_EQ(first.readString("Request"), ".*");
}

TEST_F(RegistryTest, WrittenValuesReadBackFromTheFile)
{
    struct Case {
        const char *what;
        std::function<void(Registry &)> write;
        std::function<void(const Registry &)> check;
    };
    std::vector<std::uint8_t> longBlob(300);
    for (size_t i = 0; i < longBlob.size(); ++i)
        longBlob[i] = static_cast<std::uint8_t>(i * 7);
    // Mixes a quote and a backslash, which need escapes, with control characters, so the text has
    // to survive whatever form the writer picks for it.
    const std::string odd = "a\"b\\c\td\nline\r\x01";
    const std::vector<Case> cases = {
        {"text", [](Registry &r) { r.writeString("Path", " /tmp/x y/ "); },
         [](const Registry &r) { EXPECT_EQ(r.readString("Path"), " /tmp/x y/ "); }},
        {"text the quotes cannot hold", [&](Registry &r) { r.writeString("Request", odd); },
         [&](const Registry &r) { EXPECT_EQ(r.readString("Request"), odd); }},
        {"text with a NUL", [](Registry &r) { r.writeString("Request", std::string("ab\0cd", 5)); },
         [](const Registry &r) {
             // The explicit length 5 gets the NUL into the string; reading stops there, so cd does
             // not come back.
             EXPECT_EQ(r.readString("Request"), "ab");
             EXPECT_EQ(r.getDataType("Request"), ValueKind::String);
         }},
        {"bytes that are not UTF-8", [](Registry &r) { r.writeString("Request", "\xC0\xFF\xE9t\xE9"); },
         [](const Registry &r) { EXPECT_EQ(r.readString("Request"), "\xC0\xFF\xE9t\xE9"); }},
        {"Cyrillic", [](Registry &r) { r.writeString("Подпись", "Обновить"); },
         [](const Registry &r) { EXPECT_EQ(r.readString("подпись"), "Обновить"); }},
        {"expandable text", [](Registry &r) { r.writeExpandString("Path", "$HOME/cache"); },
         [](const Registry &r) {
             EXPECT_EQ(r.getDataType("Path"), ValueKind::ExpandString);
             EXPECT_EQ(r.readString("Path"), "$HOME/cache");
         }},
        {"binary across lines", [&](Registry &r) { r.writeBinaryData("APIpass", longBlob); },
         [&](const Registry &r) { EXPECT_EQ(r.readBinaryData("APIpass"), longBlob); }},
        {"empty binary", [](Registry &r) { r.writeBinaryData("APIpass", {}); },
         [](const Registry &r) {
             EXPECT_EQ(r.getDataType("APIpass"), ValueKind::Binary);
             EXPECT_EQ(r.readString("APIpass"), "");
         }},
        {"negative number", [](Registry &r) { r.writeInteger("Count", -123456); },
         [](const Registry &r) { EXPECT_EQ(r.readInteger("Count"), -123456); }},
        {"a kind replaces another", [](Registry &r) {
             // Path and PATH are one value, so the text replaces the number. Were they two,
             // reading Path would find the number and throw.
             r.writeInteger("Path", 5);
             r.writeString("PATH", "again");
         },
         [](const Registry &r) {
             EXPECT_EQ(r.getDataType("Path"), ValueKind::String);
             EXPECT_EQ(r.readString("Path"), "again");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(hiveFile().parent_path());
        {
            Registry writer;
            ASSERT_TRUE(writer.openKey(OurKey, true));
            c.write(writer);
        }
        Registry reader;
        ASSERT_TRUE(reader.openKey(OurKey, false)) << reader.lastError();
        c.check(reader);
    }
}

TEST_F(RegistryTest, WritingKeepsEveryOtherKeyAndValue)
{
    // The root name in lower case tests that key names compare without case, and the hex(7) and
    // hex(b) values must come through the rewrite with their bytes intact.
    const std::string before = std::string(Header) +
                               "; kept by hand\n"
                               "[HKEY_CURRENT_USER\\Software\\Other]\n"
                               "\"Colour\"=\"blue\"\n"
                               "\"Many\"=hex(7):61,00,62,00,00\n"
                               "\"Wide\"=hex(b):01,00,00,00,00,00,00,00\n"
                               "\n"
                               "[hkey_current_user\\Software\\Velmora\\Ostrelo]\n"
                               "\"Request\"=\".*\"\n"
                               "\"fltContent\"=\"TDI\"\n"
                               "\"APIpass\"=hex:aa,bb\n";
    writeHive(before);
    {
        Registry reg;
        ASSERT_TRUE(reg.openKey(OurKey, true));
        reg.writeString("request", "img.*");
        reg.writeString("Path", "/var/tmp/");
        EXPECT_TRUE(reg.deleteValue("fltContent"));
        EXPECT_FALSE(reg.deleteValue("fltContent"));
    }
    Registry reg;
    ASSERT_TRUE(reg.openKey("\\Software\\Other", false));
    EXPECT_EQ(reg.readString("Colour"), "blue");
    // The length is given because a string_view made from the literal alone would end at the first
    // NUL.
    EXPECT_EQ(reg.readBinaryData("Many"), bytes(std::string_view("a\0b\0\0", 5)));
    EXPECT_EQ(reg.readBinaryData("Wide"), bytes(std::string_view("\1\0\0\0\0\0\0\0", 8)));
    ASSERT_TRUE(reg.openKey(OurKey, false));
    EXPECT_EQ(reg.readString("Request"), "img.*");
    EXPECT_EQ(reg.readString("Path"), "/var/tmp/");
    EXPECT_FALSE(reg.valueExists("fltContent"));
    EXPECT_EQ(reg.readBinaryData("APIpass"), (std::vector<std::uint8_t>{0xaa, 0xbb}));

    // A value keeps its place and spelling when it is written again.
    const std::string text = hiveText();
    // If the Request line were missing or respelled, find() would give npos, the largest size_t,
    // and the comparison would fail.
    EXPECT_LT(text.find("\"Request\"=\"img.*\""), text.find("\"APIpass\"")) << text;
}

TEST_F(RegistryTest, TheHiveIsPrivate)
{
    Registry reg;
    ASSERT_TRUE(reg.openKey(OurKey, true));
    reg.writeString("Path", "/tmp/");
    struct stat st {};
    ASSERT_EQ(::stat(hiveFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(hiveFile().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(Registry::hivePath(), hiveFile().string());
}

TEST_F(RegistryTest, AWriteInterruptedBeforeTheRenameLeavesTheOldHive)
{
    const std::string before = ourKeyWith("\"Path\"=\"/old/\"\n\"Request\"=\".*\"\n");
    writeHive(before);
    Registry reg;
    ASSERT_TRUE(reg.openKey(OurKey, false));
    int calls = 0;
    // Returning false stands for a write that stops after the new content is prepared but before
    // it takes the hive's place.
    ostrelo::platform::registry_seams::setBeforeRenameHook([&] {
        ++calls;
        return false;
    });
    try {
        reg.writeString("Path", "/new/");
        ADD_FAILURE() << "the write reported success";
    } catch (const RegistryError &e) {
        EXPECT_STREQ(e.what(), "Failed to set data for 'Path'");
    }
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(reg.lastError().empty());
    EXPECT_EQ(hiveText(), before);
    // The lock file stays after the write ends; only the temporary file has to go.
    EXPECT_EQ(filesBesideHive(), (std::vector<fs::path>{"registry.reg", "registry.reg.lock"}))
        << "no temporary file is left behind";
    // The accessor must not keep the refused value: it reads the old one, in step with the file.
    EXPECT_EQ(reg.readString("Path"), "/old/");
}

TEST_F(RegistryTest, RefusedWrites)
{
    struct Case {
        const char *what;
        std::function<void(Registry &)> prepare;
    };
    const std::vector<Case> cases = {
        {"no key open", [](Registry &) {}},
        {"the open failed", [](Registry &r) { r.openKey("\\Nowhere", false); }},
        {"a root without a hive", [](Registry &r) {
             r.setRootKey(Registry::RootKey::ClassesRoot);
             r.openKey("\\", false);
         }},
        {"the folder cannot be made", [this](Registry &r) {
             // The key opens normally first; only then is the folder swapped for a file, so the
             // failure comes from the write and not from openKey(). ASSERT_TRUE here leaves the
             // lambda only, not the test.
             ASSERT_TRUE(r.openKey(OurKey, true));
             fs::remove_all(m_root / "config");
             std::ofstream(m_root / "config") << "a file where the folder belongs";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_root / "config");
        Registry reg;
        c.prepare(reg);
        try {
            reg.writeString("Path", "x");
            ADD_FAILURE() << "the write reported success";
        } catch (const RegistryError &e) {
            // The message is the same whatever the cause; the cause itself is left to lastError().
            EXPECT_STREQ(e.what(), "Failed to set data for 'Path'");
        }
        EXPECT_FALSE(reg.lastError().empty());
    }
}

TEST_F(RegistryTest, RootsWithoutAHiveAreEmpty)
{
    // The same path does exist under the current user's root, so an accessor that ignored
    // setRootKey() would find it and read .htm.
    writeHive(std::string(Header) + "[HKEY_CURRENT_USER\\MIME\\Database\\Content Type\\text/html]\n"
                                    "\"Extension\"=\".htm\"\n");
    Registry reg;
    reg.setRootKey(Registry::RootKey::ClassesRoot);
    EXPECT_FALSE(reg.openKey("\\MIME\\Database\\Content Type\\text/html", false));
    EXPECT_EQ(reg.readString("Extension"), "");
    // Asking for creation does not help either: a root without a hive has nowhere to keep a key.
    EXPECT_FALSE(reg.openKey("\\MIME", true));
}

TEST_F(RegistryTest, ADamagedHiveIsReportedWithItsLine)
{
    struct Case {
        const char *what;
        std::string text;
        int line;
    };
    // Lines count from 1. For hex data that runs on past the end of the file, the line reported is
    // 4, where the value begins, and for the unterminated text it is 5, the second value.
    const std::vector<Case> cases = {
        {"no header", "[HKEY_CURRENT_USER\\Software]\n", 1},
        {"a value before any key", std::string(Header) + "\"Path\"=\"x\"\n", 3},
        {"unterminated text", ourKeyWith("\"Request\"=\".*\"\n\"Path\"=\"/tmp\n"), 5},
        {"unknown escape", ourKeyWith("\"Path\"=\"C:\\Temp\"\n"), 4},
        {"bad hex", ourKeyWith("\"APIpass\"=hex:01,zz\n"), 4},
        {"hex going on past the end", ourKeyWith("\"APIpass\"=hex:01,\\\n"), 4},
        {"dword too long", ourKeyWith("\"N\"=dword:123456789\n"), 4},
        {"key outside the user's root", std::string(Header) + "[HKEY_LOCAL_MACHINE\\Software]\n", 3},
        {"key without its bracket", std::string(Header) + "[HKEY_CURRENT_USER\\Software\n", 3},
        {"removal entry", ourKeyWith("\"Path\"=-\n"), 4},
        {"text after a value", ourKeyWith("\"Path\"=\"a\" junk\n"), 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeHive(c.text);
        Registry reg;
        EXPECT_FALSE(reg.openKey(OurKey, false));
        EXPECT_FALSE(reg.hasCurrentKey());
        EXPECT_NE(reg.lastError().find(hiveFile().string()), std::string::npos) << reg.lastError();
        EXPECT_NE(reg.lastError().find("line " + std::to_string(c.line) + ":"), std::string::npos)
            << reg.lastError();
        EXPECT_EQ(reg.readString("Path"), "");
        EXPECT_EQ(hiveText(), c.text) << "reading leaves the file alone";
    }
}

TEST_F(RegistryTest, TheNextWriteKeepsADamagedHiveAside)
{
    const std::string broken = ourKeyWith("\"Path\"=\"unterminated\n");
    writeHive(broken);
    {
        Registry reg;
        // With the create flag a damaged hive does not stop the open, whereas the test above gets
        // false without it.
        ASSERT_TRUE(reg.openKey(OurKey, true)) << reg.lastError();
        reg.writeString("Path", "/fresh/");
    }
    std::vector<fs::path> aside;
    for (const fs::path &p : filesBesideHive())
        if (p.string().starts_with("registry.reg.broken-"))
            aside.push_back(p);
    // Creating the key and writing the value are two changes, yet the damaged file is set aside
    // once.
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(hiveFile().parent_path() / aside[0], std::ios::binary);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), broken);

    Registry reg;
    ASSERT_TRUE(reg.openKey(OurKey, false)) << reg.lastError();
    EXPECT_EQ(reg.readString("Path"), "/fresh/");
}

// Two viewers closing at once: each write lands on the other's, and the file is never torn.
TEST_F(RegistryTest, WritersInSeveralProcessesLoseNothing)
{
    // Four processes write 20 values each under names such as W2_7, 80 in all. A writer that saved
    // only what it had read on opening would drop values the others added since.
    constexpr int Writers = 4;
    constexpr int ValuesEach = 20;
    std::vector<pid_t> children;
    for (int w = 0; w < Writers; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must not return into the test runner, so it ends in _exit() even after an
        // exception, and its status carries the result: 0 for success, 2 for a failed open, 3 for
        // an exception.
        if (pid == 0) {
            int status = 0;
            try {
                Registry reg;
                if (!reg.openKey(OurKey, true))
                    status = 2;
                for (int i = 0; i < ValuesEach && status == 0; ++i)
                    reg.writeString("W" + std::to_string(w) + "_" + std::to_string(i), std::string(100 + i, 'x'));
            } catch (...) {
                status = 3;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Registry reg;
    ASSERT_TRUE(reg.openKey(OurKey, false)) << reg.lastError();
    // The length identifies the value: number 7 has 107 characters, and a lost one reads as empty
    // text of length 0.
    for (int w = 0; w < Writers; ++w)
        for (int i = 0; i < ValuesEach; ++i)
            EXPECT_EQ(reg.readString("W" + std::to_string(w) + "_" + std::to_string(i)).size(),
                      static_cast<size_t>(100 + i));
}

}  // namespace

namespace {

void setAge(const fs::path &p, int seconds)
{
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(seconds);
    fs::last_write_time(p, when);
}

}  // namespace

TEST_F(RegistryTest, ABatchIsOneReplacementOfTheHive)
{
    // First close: the key does not exist yet, so its creation joins the batch too.
    int replacements = 0;
    bool refuse = false;
    // Counts each attempt to replace the hive; refuse is captured by reference so that later steps
    // can make the same hook fail.
    ostrelo::platform::registry_seams::setBeforeRenameHook([&] {
        ++replacements;
        return !refuse;
    });
    {
        Registry reg;
        // Has to come before openKey() for the new key to be held back with the values.
        reg.beginBatch();
        ASSERT_TRUE(reg.openKey(OurKey, true));
        reg.writeString("Path", "/a/");
        reg.writeBinaryData("APIpass", std::vector<std::uint8_t>{1, 2, 3});
        reg.writeString("Request", ".*");
        EXPECT_EQ(reg.readString("Path"), "/a/") << "the accessor sees what it holds";
        EXPECT_FALSE(fs::exists(hiveFile())) << "nothing is written before the commit";
        reg.commitBatch();
    }
    // One replacement carries the new key and all three values.
    EXPECT_EQ(replacements, 1);
    Registry check;
    ASSERT_TRUE(check.openKey(OurKey, false));
    EXPECT_EQ(check.readString("Path"), "/a/");
    EXPECT_EQ(check.readBinaryData("APIpass"), (std::vector<std::uint8_t>{1, 2, 3}));

    // A batch that cannot be written leaves every one of its values unwritten.
    const std::string before = hiveText();
    refuse = true;
    Registry reg;
    reg.beginBatch();
    ASSERT_TRUE(reg.openKey(OurKey, true));
    reg.writeString("Path", "/b/");
    reg.writeString("Request", "x");
    try {
        reg.commitBatch();
        ADD_FAILURE() << "the commit reported success";
    } catch (const RegistryError &e) {
        // The commit fails as a whole, but the message names Path, the first value written in the
        // batch.
        EXPECT_STREQ(e.what(), "Failed to set data for 'Path'");
    }
    EXPECT_FALSE(reg.lastError().empty());
    EXPECT_EQ(hiveText(), before);
    EXPECT_EQ(filesBesideHive(), (std::vector<fs::path>{"registry.reg", "registry.reg.lock"}));

    // An accessor dropped before its commit writes nothing.
    refuse = false;
    {
        // Replacing is allowed again, so if the destructor committed, /c/ would reach the file;
        // the unchanged text shows that it does not.
        Registry dropped;
        dropped.beginBatch();
        ASSERT_TRUE(dropped.openKey(OurKey, true));
        dropped.writeString("Path", "/c/");
    }
    EXPECT_EQ(hiveText(), before);
}

TEST_F(RegistryTest, AWriteRemovesTheTemporaryFilesThatKilledWritesLeft)
{
    writeHive(ourKeyWith("\"Path\"=\"/old/\"\n"));
    const fs::path folder = hiveFile().parent_path();
    struct Leftover {
        const char *name;
        int age;
        bool removed;
    };
    const Leftover files[] = {
        {"registry.reg.tmp-Ab12Cd", 120, true},   // ours, killed two minutes ago
        {"registry.reg.Xy9QrT", 3600, false},     // earlier versions' form: cannot be told from a user's
        {"registry.reg.backup", 3600, false},     // the user's own copies
        {"registry.reg.before", 3600, false},
        {"registry.reg.copy01", 3600, false},
        {"registry.reg.tmp-mine", 3600, false},   // not the six characters we draw
        {"registry.reg.tmp-Ab12Cd.old", 3600, false},
        {"registry.reg.tmp-Zz00Zz", 5, false},    // may still be a live write of another process
        {"registry.reg.broken-20260101T000000Z", 3600, false},  // a damaged hive kept aside
        {"registry.reg.bak", 3600, false},        // not a name of ours
        {"notes.txt", 3600, false},
    };
    for (const Leftover &f : files) {
        // The stream closes here before the age is set, because a later flush would move the
        // modification time forward again.
        std::ofstream(folder / f.name) << "x";
        setAge(folder / f.name, f.age);
    }
    // The suffix has six characters and the age is high enough, so being a folder is the one thing
    // that keeps this entry from removal.
    fs::create_directory(folder / "registry.reg.tmp-folder");
    setAge(folder / "registry.reg.tmp-folder", 3600);

    Registry reg;
    ASSERT_TRUE(reg.openKey(OurKey, false));
    // The cleanup is a side effect of an ordinary write. The ages in the table place its limit
    // between 5 and 120 seconds.
    reg.writeString("Path", "/new/");
    for (const Leftover &f : files)
        EXPECT_EQ(fs::exists(folder / f.name), !f.removed) << f.name;
    EXPECT_TRUE(fs::is_directory(folder / "registry.reg.tmp-folder"));
    EXPECT_EQ(reg.readString("Path"), "/new/");
}

TEST_F(RegistryTest, AWriteWithNoKeyOpenSaysWhyTheKeyDidNotOpen)
{
    // The configuration folder's place is taken by a file: the key can be neither created nor
    // written, and the reason is the first failure, not "No key is open".
    fs::create_directories(m_root);
    std::ofstream(m_root / "blocked") << "x";
    ::setenv("XDG_CONFIG_HOME", (m_root / "blocked").c_str(), 1);
    Registry reg;
    EXPECT_FALSE(reg.openKey(OurKey, true));
    // Copied before the write, since the write could change lastError(), and it must leave this
    // first reason in place.
    const std::string cause = reg.lastError();
    EXPECT_FALSE(cause.empty());
    EXPECT_THROW(reg.writeString("Path", "/x/"), RegistryError);
    EXPECT_EQ(reg.lastError(), cause);
    EXPECT_NE(reg.lastError(), "No key is open");
}
