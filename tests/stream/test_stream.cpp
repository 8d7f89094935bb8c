// The byte stream as its callers use it: created by ProgID and called late-bound.
#include "automation/automation.h"
#include "stream/stream.h"
#include "text/utf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrelo::automation;

namespace {

// Gives each test its own scratch folder and a registered stream class, and wraps the late-bound
// calls so that a test body reads as a list of stream operations. A stream call that goes wrong
// throws OleError; tests that expect this run the call inside failure() and compare the text.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        coInitialize();
        // createOleObject finds the class by its ProgID, so the registration has to come before
        // the first openBinary().
        ostrelo::stream::registerStreamClass();
        std::string pattern = "/tmp/ostrelo-stream-test-XXXXXX";
        // mkdtemp writes the real name over the X's in the string's own buffer, which is why it
        // gets the writable data() and why m_folder is taken from pattern only afterwards. If it
        // fails, the assertion leaves SetUp and googletest skips the test body.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
    }
    void TearDown() override
    {
        std::filesystem::remove_all(m_folder);
        coUninitialize();
    }

    std::string file(const char *name) const { return (m_folder / name).string(); }
    const std::filesystem::path &folder() const { return m_folder; }

    // The order matters: a new stream is a text stream and a closed one refuses property access,
    // so the type is switched after Open and before anything moves the position away from 0.
    static Variant openBinary()
    {
        Variant s = createOleObject("ADODB.Stream");
        callMethod(s, "Open");
        setProperty(s, "Type", Arg::i4(ostrelo::stream::TypeBinary));
        return s;
    }
    // The view carries its length, so zero bytes survive if the caller passes a std::string of
    // known size. A plain literal is measured up to its first zero byte.
    static Variant bytes(std::string_view text) { return Variant(Bytes(text.begin(), text.end())); }
    static void write(const Variant &s, std::string_view text) { callMethod(s, "Write", {Arg::value(bytes(text))}); }
    // A count of -1 reads all that is left. The null that the stream returns at its end becomes
    // "<null>", so it cannot be mistaken for an empty array of bytes.
    static std::string read(const Variant &s, std::int32_t count = -1)
    {
        const Variant v = callMethod(s, "Read", {Arg::i4(count)});
        if (v.isNull())
            return "<null>";
        const Bytes &b = v.bytes();
        return std::string(b.begin(), b.end());
    }
    // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
    // proves that the file exists.
    static std::string contents(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Names in the folder other than the ones given: temporary files left behind.
    std::vector<std::string> strayFiles(const std::set<std::string> &expected) const
    {
        // Looks at one level only and counts folders as well as files, so a test has to list the
        // subfolders it made itself.
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(m_folder))
            if (!expected.count(e.path().filename().string()))
                out.push_back(e.path().filename().string());
        return out;
    }
    // Turns success into "<no error>", so one EXPECT_EQ covers both outcomes and prints the
    // message on a mismatch. Exceptions other than OleError pass through and fail the test.
    static std::string failure(const std::function<void()> &call)
    {
        try {
            call();
        } catch (const OleError &e) {
            return e.what();
        }
        return "<no error>";
    }

private:
    std::filesystem::path m_folder;
};

TEST_F(StreamTest, SavesWhatWasWritten)
{
    const Variant s = openBinary();
    write(s, "abc");
    // The explicit length 2 keeps the leading zero byte; without it the text would end before its
    // first character.
    Variant byRef = bytes(std::string("\0\xff", 2));
    callMethod(s, "Write", {Arg::ref(byRef)});
    write(s, "");
    write(s, "xyz");
    EXPECT_EQ(byRef.bytes().size(), 2u) << "a by-reference argument stays the caller's";
    // Each write continues where the last one stopped: 3 + 2 + 0 + 3 = 8. The empty write is
    // accepted and adds nothing.
    EXPECT_EQ(getProperty(s, "Size").toInt64(), 8);
    std::string name = file("out.bin");
    callMethod(s, "SaveToFile", {Arg::textRef(name), Arg::i4(ostrelo::stream::SaveCreateOverWrite)});
    callMethod(s, "Close");
    EXPECT_EQ(contents(name), std::string("abc\0\xffxyz", 8));
    EXPECT_TRUE(strayFiles({"out.bin"}).empty());
}

// The mode a saved file ends with, and what a link at the name gets.
TEST_F(StreamTest, SharedFilesFollowLinksAndKeepModesPrivateOnesDoNot)
{
    struct Case {
        const char *what;
        std::int32_t access;  // the third argument, or -1 for none
        mode_t umask;
        int existingMode;     // -1: no file at the name
        bool link;            // the name is a link to "real"
        mode_t mode;          // of what is written
    };
    // Modes are octal: 0666 less umask 022 is 0644, less 027 it is 0640. The row with 0604 under
    // umask 077 tells keeping a mode from making a new one, because applying the umask again would
    // give 0600.
    const std::vector<Case> cases = {
        {"new shared file: 0666 less the umask 022", -1, 022, -1, false, 0644},
        {"new shared file: 0666 less the umask 027", 0, 027, -1, false, 0640},
        {"new shared file: umask 0", 0, 0, -1, false, 0666},
        {"replaced shared file keeps 0640", -1, 0, 0640, false, 0640},
        {"replaced shared file keeps 0604 whatever the umask", 0, 077, 0604, false, 0604},
        {"replaced set-user-id file keeps its permissions, not the bit", 0, 0, 04755, false, 0755},
        {"shared through a link: the target is written, keeps its mode", -1, 022, 0660, true, 0660},
        {"shared through a dangling link: the target is made", -1, 022, -1, true, 0644},
        {"new private file: 0600 under umask 0", 1, 0, -1, false, 0600},
        {"replaced private file becomes 0600", 1, 0, 0644, false, 0600},
        {"private: a link at the name is replaced, its target untouched", 1, 0, 0644, true, 0600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the scratch folder itself, not just its content; create_directories then makes
        // it again together with "elsewhere", so no file or link of the previous case remains.
        std::filesystem::remove_all(folder());
        std::filesystem::create_directories(folder() / "elsewhere");
        const std::string name = file("saved.txt");
        const std::string real = (folder() / "elsewhere" / "real.txt").string();
        // For a link the old content goes into the target, never the link's own name. With
        // existingMode -1 nothing is created there and the link dangles.
        const std::string existing = c.link ? real : name;
        if (c.existingMode >= 0) {
            std::ofstream(existing) << "old content";
            ::chmod(existing.c_str(), static_cast<mode_t>(c.existingMode));
        }
        // The link text is relative and is resolved from the folder that holds the link, so it
        // leads to the same file as real.
        if (c.link)
            std::filesystem::create_symlink("elsewhere/real.txt", name);
        const Variant s = openBinary();
        write(s, "new");
        std::vector<Arg> args = {Arg::text(name), Arg::i4(2)};
        // With -1 the third argument is left out altogether, which checks that the default equals
        // access 0, the shared file.
        if (c.access >= 0)
            args.push_back(Arg::i4(c.access));
        // The umask belongs to the whole process, so it is changed only around the save. failure()
        // catches the OleError, so the line that restores the umask is reached after a refused
        // save too.
        const mode_t before = ::umask(c.umask);
        const std::string error = failure([&] { callMethod(s, "SaveToFile", args); });
        ::umask(before);
        EXPECT_EQ(error, "<no error>");
        const bool followed = c.link && c.access != 1;
        const std::string written = followed ? real : name;
        EXPECT_EQ(contents(written), "new");
        struct stat st {};
        // lstat does not look through links: a private save that left the link in place would fail
        // the regular-file check instead of reporting the target's mode.
        ASSERT_EQ(::lstat(written.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask covers the set-id and sticky bits besides the nine permission bits, so the
        // 04755 row passes only if the set-user-id bit is gone.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (followed) {
            EXPECT_TRUE(std::filesystem::is_symlink(name)) << "the link stays a link";
        } else if (c.link) {
            EXPECT_EQ(contents(real), "old content") << "a private save never writes through a link";
        }
        EXPECT_TRUE(strayFiles({"saved.txt", "elsewhere"}).empty());
    }
    const Variant s = openBinary();
    EXPECT_EQ(failure([&] { callMethod(s, "SaveToFile", {Arg::text(file("x")), Arg::i4(2), Arg::i4(2)}); }),
              "Invalid file access 2: use 0 for a shared file or 1 for a private one");
}

TEST_F(StreamTest, SaveOptionsCreateOrReplaceWhole)
{
    struct Case {
        const char *what;
        bool exists;
        std::int32_t option;
        bool fails;
        std::string after;
    };
    // The old text has 27 characters and the new one 3, so writing over the file without cutting
    // it would leave 24 old characters behind and show up in the comparison.
    const std::vector<Case> cases = {
        {"overwrite replaces a longer file whole", true, 2, false, "new"},
        {"overwrite creates", false, 2, false, "new"},
        {"create-only creates", false, 1, false, "new"},
        {"create-only keeps an existing file", true, 1, true, "an older and longer content"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = file("target.txt");
        // All cases share one name, so the result of the previous case has to go before this one
        // decides whether the file exists.
        std::filesystem::remove(name);
        if (c.exists)
            std::ofstream(name) << "an older and longer content";
        const Variant s = openBinary();
        write(s, "new");
        const std::string error = failure([&] { callMethod(s, "SaveToFile", {Arg::text(name), Arg::i4(c.option)}); });
        if (c.fails)
            EXPECT_EQ(error, "Cannot save the stream to '" + name + "': the file already exists");
        else
            EXPECT_EQ(error, "<no error>");
        EXPECT_EQ(contents(name), c.after);
        EXPECT_TRUE(strayFiles({"target.txt"}).empty());
    }
}

TEST_F(StreamTest, NamesUpToTheLongestTheFolderTakesSave)
{
    // The temporary file beside the target has a short name of its own, so the longest names
    // the file system allows save too.
    for (const size_t length : {1u, 200u, 249u, 250u, 254u, 255u}) {
        // 255 bytes is the usual limit for one name on Linux file systems. A temporary name made
        // by adding six characters to the target's would still fit at 249 (255 in all) but not at
        // 250 (256).
        SCOPED_TRACE(length);
        const std::string name = file(std::string(length, 'n').c_str());
        const Variant s = openBinary();
        write(s, "long name");
        EXPECT_EQ(failure([&] { callMethod(s, "SaveToFile", {Arg::text(name), Arg::i4(2)}); }), "<no error>");
        EXPECT_EQ(contents(name), "long name");
        EXPECT_TRUE(strayFiles({std::string(length, 'n')}).empty());
        std::filesystem::remove(name);
    }
}

TEST_F(StreamTest, SaveFailuresSayWhatAndWhy)
{
    // One open stream serves all the failing saves. Each message names its own cause, which also
    // shows that a failed save leaves the stream open and ready for another try.
    const Variant s = openBinary();
    write(s, "data");
    const std::string missing = (folder() / "no such folder" / "f.bin").string();
    EXPECT_EQ(failure([&] { callMethod(s, "SaveToFile", {Arg::text(missing), Arg::i4(2)}); }),
              "Cannot save the stream to '" + missing + "': cannot create a file in '" +
                  (folder() / "no such folder").string() + "': No such file or directory");

    const std::string dir = file("a folder");
    std::filesystem::create_directory(dir);
    const std::string error = failure([&] { callMethod(s, "SaveToFile", {Arg::text(dir), Arg::i4(2)}); });
    // rfind with start 0 can match only at the very beginning, so this is a prefix check. The
    // reason after the colon is left open; only the part with the name is fixed.
    EXPECT_EQ(error.rfind("Cannot save the stream to '" + dir + "': ", 0), 0u) << error;
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(strayFiles({"a folder"}).empty());

    EXPECT_EQ(failure([&] { callMethod(s, "SaveToFile", {Arg::text(file("x")), Arg::i4(3)}); }),
              "Invalid save option 3: use 1 to create a new file or 2 to create or overwrite");
    EXPECT_EQ(failure([&] { callMethod(s, "SaveToFile", {Arg::text(""), Arg::i4(2)}); }),
              "Cannot save the stream: the file name is empty");

    if (::geteuid() != 0) {  // permissions do not bind the superuser
        const std::string locked = file("locked");
        std::filesystem::create_directory(locked);
        ::chmod(locked.c_str(), 0500);
        // Mode 0500 lets the owner list and enter the folder but not create in it, so the failure
        // comes from making the temporary file beside the target.
        const std::string inLocked = locked + "/f.bin";
        EXPECT_EQ(failure([&] { callMethod(s, "SaveToFile", {Arg::text(inLocked), Arg::i4(2)}); }),
                  "Cannot save the stream to '" + inLocked + "': cannot create a file in '" + locked +
                      "': Permission denied");
        ::chmod(locked.c_str(), 0700);
    }
}

TEST_F(StreamTest, AClosedStreamRefusesEverything)
{
    const Variant s = createOleObject("ADODB.Stream");
    const std::string closed = "The operation is not allowed: the stream is closed";
    // Kept as callables because the list runs twice: on a stream that was never opened, and again
    // after a Close. Close is in the list too, so closing twice is an error.
    const std::vector<std::pair<const char *, std::function<void()>>> calls = {
        {"Write", [&] { write(s, "x"); }},
        {"Read", [&] { read(s); }},
        {"Size", [&] { getProperty(s, "Size"); }},
        {"Position", [&] { setProperty(s, "Position", Arg::i4(0)); }},
        {"SaveToFile", [&] { callMethod(s, "SaveToFile", {Arg::text(file("f")), Arg::i4(2)}); }},
        {"Close", [&] { callMethod(s, "Close"); }},
    };
    for (const auto &[what, call] : calls) {
        SCOPED_TRACE(what);
        EXPECT_EQ(failure(call), closed);
    }
    // Closing drops the content: a reopened stream is empty.
    callMethod(s, "Open");
    // The reopened stream starts as text, and Write is refused on text, so the type has to be set
    // before the content that Close will drop.
    setProperty(s, "Type", Arg::i4(1));
    write(s, "gone");
    callMethod(s, "Close");
    for (const auto &[what, call] : calls) {
        SCOPED_TRACE(std::string("after Close: ") + what);
        EXPECT_EQ(failure(call), closed);
    }
    callMethod(s, "Open");
    EXPECT_EQ(getProperty(s, "Size").toInt64(), 0);
    EXPECT_EQ(failure([&] { callMethod(s, "Open"); }), "Cannot open the stream: it is already open");
    // Neither of the two refused saves to this name may have created the file.
    EXPECT_FALSE(std::filesystem::exists(file("f")));
}

TEST_F(StreamTest, PositionReadAndOverwrite)
{
    const Variant s = openBinary();
    write(s, "abc");
    write(s, "def");
    // Traced: "abcdef" with XY at 2 becomes "abXYef" and the position moves to 4. ZZZZ then covers
    // "ef" and adds two, giving "abXYZZZZ", 8 bytes.
    setProperty(s, "Position", Arg::i4(2));
    write(s, "XY");
    EXPECT_EQ(getProperty(s, "Position").toInt64(), 4);
    write(s, "ZZZZ");  // over the end: overwrites two, appends two
    EXPECT_EQ(getProperty(s, "Size").toInt64(), 8);
    setProperty(s, "Position", Arg::i4(0));
    EXPECT_EQ(read(s, 3), "abX");
    EXPECT_EQ(read(s), "YZZZZ");
    EXPECT_EQ(read(s), "<null>") << "nothing left to read";
    EXPECT_TRUE(getProperty(s, "EOS").toBool());
    EXPECT_EQ(failure([&] { setProperty(s, "Position", Arg::i4(9)); }),
              "Invalid stream position 9: the stream holds 8 bytes");
    // The refused move to 9 left the position at the end, 8, so the type change is refused for the
    // position and not for its value.
    EXPECT_EQ(failure([&] { setProperty(s, "Type", Arg::i4(2)); }),
              "The stream type can only be changed at position 0");
}

TEST_F(StreamTest, TypesDecideWhichCallsWork)
{
    const Variant s = createOleObject("ADODB.Stream");
    callMethod(s, "Open");
    EXPECT_EQ(getProperty(s, "Type").toInt32(), ostrelo::stream::TypeText) << "a new stream is a text stream";
    EXPECT_EQ(failure([&] { write(s, "x"); }), "Write is not allowed on a text stream");
    callMethod(s, "WriteText", {Arg::text("Привет, мир")});
    setProperty(s, "Position", Arg::i4(0));
    EXPECT_EQ(ostrelo::text::toUtf8(callMethod(s, "ReadText").toText()), "Привет, мир");
    // The position is past 0 here, yet the message is about the value 3: the value is judged
    // before the position.
    EXPECT_EQ(failure([&] { setProperty(s, "Type", Arg::i4(3)); }),
              "Invalid stream type 3: use 1 for binary or 2 for text");
    // On a text stream the complaint is about the stream and not the argument. The same call a few
    // lines below, after the switch to binary, gets the complaint about the argument.
    EXPECT_EQ(failure([&] { callMethod(s, "Write", {Arg::text("not bytes")}); }),
              "Write is not allowed on a text stream");
    // ReadText moved to the end, and the type changes only at position 0, so the position is set
    // back first.
    setProperty(s, "Position", Arg::i4(0));
    setProperty(s, "Type", Arg::i4(1));
    EXPECT_EQ(failure([&] { callMethod(s, "Write", {Arg::text("not bytes")}); }), "Write needs an array of bytes");
    EXPECT_EQ(failure([&] { callMethod(s, "WriteText", {Arg::text("x")}); }),
              "WriteText is not allowed on a binary stream");
}

}  // namespace
