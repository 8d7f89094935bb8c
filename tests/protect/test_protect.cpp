/*
 * Exercises protectData() and unprotectData() against real key files below a temporary folder. The
 * fixture points XDG_DATA_HOME there and protectKeyPath() follows the variable, so a test changes
 * keys by changing the variable. A test seals some bytes, alters the sealed data, the purpose or
 * the key file, and looks at what unsealing then gives. Data that does not unseal gives an empty
 * optional, while a key file that cannot be used throws ProtectError. The last test forks, because
 * its subject is a process dying in the middle of the work.
 */
#include "protect/protect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <optional>

#include <csignal>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

using ostrelo::platform::protectData;
using ostrelo::platform::protectKeyPath;
using ostrelo::platform::ProtectError;
using ostrelo::platform::unprotectData;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view Purpose = "Ostrelo APIpass";

std::vector<std::uint8_t> bytes(std::string_view s)
{
    return {s.begin(), s.end()};
}

// Each test gets a data folder of its own; switchUser() moves to a second one, as another
// user's account would be.
class ProtectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ostrelo-protect-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        // The old value is copied because a later setenv() may invalidate the pointer from
        // getenv(). If the variable was unset, m_saved stays empty and TearDown() unsets it again.
        if (const char *old = std::getenv("XDG_DATA_HOME"))
            m_saved = old;
        useData("first");
    }

    void TearDown() override
    {
        if (m_saved)
            ::setenv("XDG_DATA_HOME", m_saved->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        fs::remove_all(m_root);
    }

    void useData(const char *name) { ::setenv("XDG_DATA_HOME", (m_root / name / "share").c_str(), 1); }

    fs::path m_root;
    std::optional<std::string> m_saved;
};

TEST_F(ProtectTest, RoundTrip)
{
    const std::vector<std::vector<std::uint8_t>> messages = {
        {}, bytes("s3cret"), bytes("пароль с пробелом"), std::vector<std::uint8_t>(4000, 0xA5)};
    for (const auto &plain : messages) {
        SCOPED_TRACE(plain.size());
        const std::vector<std::uint8_t> sealed = protectData(plain, Purpose);
        // Sealing adds 41 bytes whatever the input: the 6 bytes of s3cret become 47, and an empty
        // message still becomes 41.
        EXPECT_EQ(sealed.size(), 1 + 24 + plain.size() + 16);
        EXPECT_EQ(sealed[0], 1) << "version byte";
        const auto back = unprotectData(sealed, Purpose);
        // An empty message must come back as a present but empty vector, which is different from
        // the empty optional that means failure.
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, plain);
    }
}

TEST_F(ProtectTest, TheSameBytesNeverSealAlike)
{
    const auto plain = bytes("s3cret");
    const auto a = protectData(plain, Purpose);
    const auto b = protectData(plain, Purpose);
    EXPECT_NE(a, b);
    const std::string sealedText(a.begin(), a.end());
    EXPECT_EQ(sealedText.find("s3cret"), std::string::npos);
}

TEST_F(ProtectTest, EveryFlippedBitFails)
{
    const auto sealed = protectData(bytes("pw"), Purpose);
    for (size_t byte = 0; byte < sealed.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            // A fresh copy each round keeps the damage to exactly one bit. Two plain bytes seal to
            // 43, so 344 variants are tried, the version byte included.
            auto damaged = sealed;
            damaged[byte] ^= static_cast<std::uint8_t>(1u << bit);
            EXPECT_FALSE(unprotectData(damaged, Purpose).has_value()) << "byte " << byte << " bit " << bit;
        }
    }
}

TEST_F(ProtectTest, WhatDoesNotUnprotect)
{
    const auto sealed = protectData(bytes("pw"), Purpose);
    struct Case {
        const char *what;
        std::vector<std::uint8_t> data;
        std::string_view purpose;
    };
    // The cut after 25 bytes keeps the version byte and the 24 after it but nothing further. The
    // clear text is 51 bytes long, above the 41-byte minimum, so its length alone does not rule it
    // out; it starts with 'p', not 1.
    const std::vector<Case> cases = {
        {"another purpose", sealed, "Ostrelo other"},
        {"an empty purpose", sealed, ""},
        {"cut short", std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1), Purpose},
        {"header only", std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 25), Purpose},
        {"nothing", {}, Purpose},
        {"text stored in the clear", bytes("plain password typed long ago, too long to be short"), Purpose},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(unprotectData(c.data, c.purpose).has_value());
    }
}

TEST_F(ProtectTest, AnotherUsersKeyFails)
{
    const auto sealed = protectData(bytes("pw"), Purpose);
    useData("second");
    EXPECT_FALSE(unprotectData(sealed, Purpose).has_value()) << "no key yet";
    EXPECT_FALSE(fs::exists(protectKeyPath())) << "unprotecting makes no key";
    protectData(bytes("other"), Purpose);
    EXPECT_FALSE(unprotectData(sealed, Purpose).has_value()) << "a key of its own";
    useData("first");
    // Success here shows that the first key was left untouched and that the key in use follows the
    // variable, not an earlier call.
    EXPECT_TRUE(unprotectData(sealed, Purpose).has_value());
}

TEST_F(ProtectTest, TheKeyIsPrivateAndKept)
{
    protectData(bytes("pw"), Purpose);
    const fs::path key = protectKeyPath();
    EXPECT_EQ(key, m_root / "first" / "share" / "ostrelo" / "protect.key");
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file is left behind";
}

TEST_F(ProtectTest, AKeyOfTheWrongSizeIsAnErrorAndStays)
{
    const fs::path key = protectKeyPath();
    fs::create_directories(key.parent_path());
    std::ofstream(key, std::ios::binary) << "too short";
    EXPECT_THROW(protectData(bytes("pw"), Purpose), ProtectError);
    try {
        // These 64 bytes begin with version byte 1 and exceed the 41-byte minimum, so the wrong
        // key is what the call has to report.
        unprotectData(std::vector<std::uint8_t>(64, 1), Purpose);
        ADD_FAILURE() << "no error";
    } catch (const ProtectError &e) {
        EXPECT_NE(std::string(e.what()).find(key.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(fs::file_size(key), 9u);
}

// The key file is used only when it is a plain file of the user's that nobody else can read.
TEST_F(ProtectTest, OnlyAPrivateKeyOfTheUsersIsUsed)
{
    const std::vector<std::uint8_t> sealed = protectData(bytes("pw"), Purpose);
    const fs::path key = protectKeyPath();
    const fs::path real = key.parent_path() / "real.key";
    fs::rename(key, real);

    struct Case {
        const char *what;
        std::function<bool()> arrange;  // false: cannot be arranged here
        bool usable;
    };
    const bool root = ::geteuid() == 0;
    const Case cases[] = {
        {"a link to the real key", [&] { fs::create_symlink(real, key); return true; }, false},
        {"the key readable by everyone", [&] { fs::copy_file(real, key); ::chmod(key.c_str(), 0644); return true; },
         true},
        {"the key writable by the group", [&] { fs::copy_file(real, key); ::chmod(key.c_str(), 0620); return true; },
         true},
        {"the key owned by another user",
         [&] {
             fs::copy_file(real, key);
             ::chmod(key.c_str(), 0600);
             // Giving a file away needs root, so for other users the && stops before chown() and
             // the case is skipped.
             return root && ::chown(key.c_str(), 65534, 65534) == 0;
         },
         false},
        {"a named pipe in its place", [&] { return ::mkfifo(key.c_str(), 0600) == 0; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // On a link this removes the link and not real.key, and a missing file is no error, as in
        // the first round after the rename.
        fs::remove(key);
        if (!c.arrange()) {
            std::printf("not arranged here (needs root): %s\n", c.what);
            continue;
        }
        if (c.usable) {
            const auto plain = unprotectData(sealed, Purpose);
            ASSERT_TRUE(plain.has_value());
            EXPECT_EQ(*plain, bytes("pw"));
            struct stat st {};
            ASSERT_EQ(::stat(key.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "narrowed to the owner";
        } else {
            // Opening a pipe that has no writer normally blocks, so a key reader that waited on it
            // would hang here instead of throwing.
            EXPECT_THROW(unprotectData(sealed, Purpose), ProtectError);
            EXPECT_THROW(protectData(bytes("new"), Purpose), ProtectError);
            // symlink_status() looks at the link itself, where a plain exists() would follow it to
            // real.key.
            EXPECT_TRUE(fs::exists(fs::symlink_status(key))) << "the file in the way stays";
        }
    }
}

}  // namespace

// A process that dies while it writes the first key leaves nothing in the key's folder: no
// half-written key and no temporary file; the next use makes a key as if none had been tried.
TEST_F(ProtectTest, AProcessKilledWhileWritingTheKeyLeavesNothing)
{
    const fs::path folder = fs::path(protectKeyPath()).parent_path();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Any byte written to a file kills the process, as a kill in the middle of the write would.
        const rlimit noCore {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const rlimit noBytes {0, 0};
        ::setrlimit(RLIMIT_FSIZE, &noBytes);
        // An ignored signal would be inherited across fork(), the write would merely fail with
        // EFBIG, and the child would not die.
        std::signal(SIGXFSZ, SIG_DFL);
        (void)protectData(bytes("s3cret"), Purpose);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Proves that the child got as far as writing; without that, an empty folder would show
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    ASSERT_TRUE(fs::is_directory(folder));
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(folder))
        left.push_back(e.path().filename().string());
    // The message is built only when the check fails, so front() is not called on an empty vector.
    EXPECT_TRUE(left.empty()) << left.front();

    const auto sealed = protectData(bytes("s3cret"), Purpose);
    EXPECT_EQ(unprotectData(sealed, Purpose), bytes("s3cret"));
    EXPECT_EQ(fs::file_size(protectKeyPath()), 32u);
}
