// Files written whole: what stands in the folder while a file is written and after a crash.
#include "files/wholefile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrelo::platform;

namespace {

// Gives each test a new folder of its own, so names() can be compared with the exact set of files
// expected there.
class WholeFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so it needs a writable string, which
        // afterwards holds the real path.
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrelo-wholefile-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    std::string file(const std::string &name) const { return (m_folder / name).string(); }
    // Lists hidden names too, which matters because temporaries may start with a dot. The set
    // makes comparisons independent of directory order.
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(m_folder))
            out.insert(e.path().filename().string());
        return out;
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file; tests that
    // care check names() as well.
    static std::string contents(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // A short write counts as a failure. The writers below hand this result back to
    // writeWholeFile, which treats false as a failed write.
    static bool writeText(int fd, std::string_view text)
    {
        return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Whether this folder's file system makes unnamed files.
    bool unnamedFilesWork() const
    {
        // O_TMPFILE takes the folder, not a file name, and needs write access. The probe is never
        // linked to a name, so closing it leaves nothing behind.
        const int fd = ::open(m_folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }
    void age(const std::string &path, int seconds) const
    {
        // Sets access and modification time alike. AT_SYMLINK_NOFOLLOW ages a link itself and
        // leaves its target's times alone.
        const timespec t[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
    }

    std::filesystem::path m_folder;
};

TEST_F(WholeFileTest, NothingNamedStandsInTheFolderWhileAFileIsWritten)
{
    if (!unnamedFilesWork())
        GTEST_SKIP() << "this file system makes no unnamed files; named ones are covered below";
    for (const IfExists ifExists : {IfExists::Replace, IfExists::Refuse}) {
        // The first round leaves a target behind, and with IfExists::Refuse the second would then
        // fail instead of writing.
        std::filesystem::remove(file("target"));
        std::set<std::string> during;
        writeWholeFile(file("target"), FileAccess::Shared, ifExists, [&](int fd) {
            during = names();
            return writeText(fd, "first");
        });
        EXPECT_TRUE(during.empty()) << "a new file has no name until it is whole";
        EXPECT_EQ(names(), std::set<std::string> {"target"});
        EXPECT_EQ(contents(file("target")), "first");
    }
    // Replacing: during the write only the old file is there, and it is whole.
    std::string seen;
    // The target left by the last round is replaced here, so the writer can read the old content
    // while the new one is being made.
    writeWholeFile(file("target"), FileAccess::Private, IfExists::Replace, [&](int fd) {
        seen = contents(file("target"));
        EXPECT_EQ(names(), std::set<std::string> {"target"});
        return writeText(fd, "second");
    });
    EXPECT_EQ(seen, "first");
    EXPECT_EQ(contents(file("target")), "second");
    EXPECT_EQ(names(), std::set<std::string> {"target"});
}

TEST_F(WholeFileTest, AFailedWriteLeavesTheOldFileAndNothingElse)
{
    // Both ways of making the temporary must behave the same towards the caller, so the whole
    // sequence runs once for each.
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
        setUnnamedFilesAllowed(unnamed);
        // The unnamed stream is destroyed at the end of the statement, so "old" is flushed and
        // closed before the next line runs.
        std::ofstream(file("target")) << "old";
        for (const FileAccess access : {FileAccess::Shared, FileAccess::Private}) {
            try {
                writeWholeFile(file("target"), access, IfExists::Replace, [&](int fd) {
                    // Some bytes really reach the temporary, so the checks below show that a
                    // partly written one is discarded.
                    writeText(fd, "partial");
                    // Set after the write, which could change errno itself. The message expected
                    // below is built from the value that the writer leaves.
                    errno = ENOSPC;
                    return false;
                });
                FAIL() << "no failure";
            } catch (const WriteFailure &e) {
                EXPECT_STREQ(e.what(), "writing failed: No space left on device");
            }
            EXPECT_EQ(contents(file("target")), "old");
            EXPECT_EQ(names(), std::set<std::string> {"target"});
        }
        try {
            // The writer itself would succeed here; the existing target alone makes the call fail,
            // and its content must stay.
            writeWholeFile(
                file("target"), FileAccess::Shared, IfExists::Refuse, [&](int fd) { return writeText(fd, "x"); });
            FAIL() << "no failure";
        } catch (const WriteFailure &e) {
            EXPECT_STREQ(e.what(), "the file already exists");
        }
        EXPECT_EQ(contents(file("target")), "old");
        EXPECT_EQ(names(), std::set<std::string> {"target"});

        // And a write that succeeds replaces the file and leaves nothing beside it.
        std::string named;
        writeWholeFile(file("target"), FileAccess::Shared, IfExists::Replace, [&](int fd) {
            // Records a temporary visible beside the target. The name is checked only when unnamed
            // files are switched off, since otherwise there may be none to see.
            for (const std::string &n : names())
                if (n != "target")
                    named = n;
            return writeText(fd, "new");
        });
        EXPECT_EQ(contents(file("target")), "new");
        EXPECT_EQ(names(), std::set<std::string> {"target"});
        if (!unnamed) {
            EXPECT_EQ(named.rfind(".ost-", 0), 0u) << "a named temporary file is recognisable: " << named;
        }
        std::filesystem::remove(file("target"));
    }
    // The switch outlasts the test body, so it is put back for the tests that follow.
    setUnnamedFilesAllowed(true);
}

// What a crash left: our named temporary files older than a minute go at the next write into
// the folder; anything that is not clearly one of them stays.
TEST_F(WholeFileTest, StaleTemporariesGoAtTheNextWrite)
{
    struct Entry {
        const char *name;
        int ageSeconds;
        bool folder;
        bool otherOwner;
        bool removed;
    };
    // A name of ours is ".ost-" and six characters: "toolong" has seven and "short" five, so both
    // stay despite their age. "fresh1" has the right form but is only 5 seconds old, and "folder"
    // fits in name and age but is a directory.
    std::vector<Entry> entries = {
        {".ost-Ab3dE9", 120, false, false, true},
        {".ost-zzzzzz", 61 * 60, false, false, true},
        {".ost-fresh1", 5, false, false, false},
        {".ost-folder", 120, true, false, false},
        {".ost-toolong", 120, false, false, false},
        {".ost-short", 120, false, false, false},
        {"ost-Ab3dE9", 120, false, false, false},
        {".saved.txt.Ab3dE9", 120, false, false, false},
        {"report.txt", 120, false, false, false},
    };
    // Giving a file to another owner takes root, so this case is added only then.
    if (::geteuid() == 0)
        entries.push_back({".ost-others", 120, false, true, false});
    for (const Entry &e : entries) {
        if (e.folder)
            std::filesystem::create_directory(file(e.name));
        else
            std::ofstream(file(e.name)) << "left over";
        if (e.otherOwner) {
            ASSERT_EQ(::lchown(file(e.name).c_str(), 4242, 4242), 0);
        }
        // Comes last, because creating or writing the file would set its times to now again.
        age(file(e.name), e.ageSeconds);
    }
    // A link named like one of ours stays, and its target too.
    std::filesystem::create_symlink("report.txt", file(".ost-linked"));
    // The link has a fitting name and age, so only its being a link can keep it.
    age(file(".ost-linked"), 120);

    writeWholeFile(file("target"), FileAccess::Shared, IfExists::Replace, [&](int fd) { return writeText(fd, "x"); });
    // symlink_status looks at the entry itself and does not follow a link.
    for (const Entry &e : entries)
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(file(e.name))), !e.removed) << e.name;
    EXPECT_TRUE(std::filesystem::is_symlink(file(".ost-linked")));
    EXPECT_EQ(contents(file("report.txt")), "left over");
    EXPECT_EQ(contents(file("target")), "x");
}

// A writer's own step between the content reaching the disk and the name being taken (the
// settings hive keeps a damaged file aside there), and its own names for the temporaries.
TEST_F(WholeFileTest, AWriterActsJustBeforeTheNameIsTakenAndNamesItsTemporaries)
{
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
        setUnnamedFilesAllowed(unnamed);
        std::ofstream(file("target")) << "old";
        // Fits this writer's own form, the prefix "target.tmp-" and six characters, and is old
        // enough to be removed.
        std::ofstream(file("target.tmp-Ab12Cd")) << "left over";
        // Just as old, but of the default form. A writer with its own prefix must leave it alone.
        std::ofstream(file(".ost-Ab3dE9")) << "another writer's";
        age(file("target.tmp-Ab12Cd"), 120);
        age(file(".ost-Ab3dE9"), 120);

        WholeFileOptions options;
        options.temporaryPrefix = "target.tmp-";
        int calls = 0;
        std::string before, temporary;
        // Runs once for each write, when the content is complete but the target still holds the
        // old text. Throwing from it cancels the replacement.
        options.beforeReplace = [&] {
            ++calls;
            before = contents(file("target"));
            // With a named temporary this finds the file being written. A leftover of the same
            // form would match too, and the last match in name order is kept.
            for (const std::string &n : names())
                if (n.rfind("target.tmp-", 0) == 0)
                    temporary = contents(file(n));
        };
        writeWholeFile(
            file("target"), FileAccess::Private, IfExists::Replace, [&](int fd) { return writeText(fd, "new"); },
            options);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(before, "old") << "the name is taken after the step";
        if (!unnamed) {
            EXPECT_EQ(temporary, "new") << "the content is whole before the step";
        }
        EXPECT_EQ(contents(file("target")), "new");
        EXPECT_EQ(names(), (std::set<std::string>{"target", ".ost-Ab3dE9"}))
            << "stale temporaries of the writer's form go, others stay";

        // A step that throws abandons the write and leaves nothing behind.
        options.beforeReplace = [] { throw std::runtime_error("kept aside failed"); };
        // The exception leaves writeWholeFile, the target keeps "new" from the write before, and
        // the temporary holding "newer" is gone.
        EXPECT_THROW(writeWholeFile(
                         file("target"), FileAccess::Private, IfExists::Replace,
                         [&](int fd) { return writeText(fd, "newer"); }, options),
                     std::runtime_error);
        EXPECT_EQ(contents(file("target")), "new");
        EXPECT_EQ(names(), (std::set<std::string>{"target", ".ost-Ab3dE9"}));
        std::filesystem::remove(file(".ost-Ab3dE9"));
        std::filesystem::remove(file("target"));
    }
    setUnnamedFilesAllowed(true);

    // A private file is 0600 whatever the umask leaves.
    const mode_t saved = ::umask(0277);
    // Creation with mode 0600 under this umask would give 0600 & ~0277 = 0400, so the mode
    // expected below cannot come from creation alone.
    writeWholeFile(file("private"), FileAccess::Private, IfExists::Refuse, [&](int fd) { return writeText(fd, "p"); });
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat(file("private").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
