#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace ostrelo::platform {

// Who a written file is for.
enum class FileAccess {
    // A file the user saves: a symbolic link at the name is followed and its target written, a
    // replaced file keeps its mode (and, where allowed, its owner), a new file gets 0666 less the
    // umask.
    Shared,
    // A file only this user may read: mode 0600; whatever stands at the name, a link included,
    // is replaced and never followed.
    Private,
};

enum class IfExists { Replace, Refuse };

// The reason a write failed, as the tail of a message: "cannot create a file in '/x': No such
// file or directory", "the file already exists", "writing failed: No space left on device".
class WriteFailure final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The beginning of the names of our named temporary files: ".ost-" and six letters or digits.
inline constexpr std::string_view kTemporaryPrefix = ".ost-";

// What a writer may change in how a file is written whole.
struct WholeFileOptions {
    // The beginning of the named temporary files' names, in place of kTemporaryPrefix; six
    // letters or digits follow. The stale files removed before the write are those of this form.
    std::string_view temporaryPrefix = kTemporaryPrefix;
    // Called once, when all of the content is on disk and before it takes the target's name
    // (to keep the file there aside, say). An exception abandons the write: the file at the
    // name stays as it was, no temporary file is left, and the exception passes on.
    std::function<void()> beforeReplace;
};

// Writes a file whole or not at all. The content goes into an unnamed temporary file in the
// target's folder (O_TMPFILE) where the file system allows it, else into a named one beginning
// with the temporary prefix; it takes the target's name only when all of it is on disk, so a
// crash leaves either the old file or the new one, and no leftover where unnamed files work.
// `produce` writes the content into the descriptor it is given and returns false (errno set)
// when it fails; it may be called a second time, from the start, on a fresh descriptor.
// Before writing, this user's named temporary files in that folder that are older than a
// minute are removed (what a crash left behind). Once the name is taken the folder is flushed
// to disk too.
void writeWholeFile(const std::string &path, FileAccess access, IfExists ifExists,
                    const std::function<bool(int fd)> &produce, const WholeFileOptions &options = {});

// Removes this user's named temporary files (regular files named prefix and six letters or
// digits) older than maxAge from the folder open at dirFd; returns how many went.
int removeStaleTemporaries(int dirFd, std::chrono::seconds maxAge = std::chrono::seconds(60),
                           std::string_view prefix = kTemporaryPrefix);

// Removes the regular files of this user in the folder open at dirFd whose name fits and then
// whose own status (links are not followed) fits; returns how many went.
int removeOwnFiles(int dirFd, const std::function<bool(std::string_view name)> &nameFits,
                   const std::function<bool(const struct stat &st)> &statusFits);

// Tests turn unnamed files off to drive the named path that some file systems need.
void setUnnamedFilesAllowed(bool allowed);

}  // namespace ostrelo::platform
