#pragma once

// The temporary folder that Open writes into and Clear empties, without any widget: its path, the
// names of the files in it, and the checks that keep other users out of what is written there.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ostrelo::viewer {

// The folder that a folder text addresses, ending with "/": the text itself, or, for an empty
// text, this user's private folder "ostrelo-<uid>" below the system's temporary folder.
std::string tempFolderPath(const std::string &folderText);

// The file Open writes: "Tmp_", the handle in decimal and the extension, in the folder.
std::string tempFileName(const std::string &folder, std::int64_t handle, const std::string &ext);

// A folder open by descriptor, closed when it goes; invalid when there was no folder to open.
class FolderHandle final {
public:
    explicit FolderHandle(int fd = -1) : m_fd(fd) {}
    ~FolderHandle();
    FolderHandle(FolderHandle &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    FolderHandle &operator=(FolderHandle &&other) noexcept;
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;
    bool isValid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The reason a folder is not safe to write into or to clear, as the error box shows it.
class UnsafeFolder final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opens the folder that Open writes into, creating the private folder when the text is empty.
// The private folder must be a real folder, no link, owned by this user; a wider mode is
// narrowed to 0700. A chosen folder is reached through no link of another user, and neither it
// nor a folder on its way may be written by another user unless it has the sticky bit (and so
// belongs to this user or the superuser). Throws UnsafeFolder, or runtime_error when the folder
// cannot be made or opened; a chosen folder that does not exist gives an invalid handle, and the
// write then fails as it would have.
FolderHandle openTempFolderForWrite(const std::string &folderText);

// The same folder for Clear, checked the same way; invalid when it does not exist (nothing to
// clear). Never creates anything.
FolderHandle openTempFolderForClear(const std::string &folderText);

// Deletes the entries of the open folder whose names begin with "Tmp_" in any letter case and
// that are regular files of this user that their owner may write. Works by descriptor: nothing
// is looked up by path between the check of an entry and its deletion. Returns how many went.
int clearTempFiles(const FolderHandle &folder);

// A path that reaches `name` in the open folder through its descriptor (/proc/self/fd/N/name),
// so that a write by path goes into the folder that was checked even if its path is made to lead
// elsewhere meanwhile; `fallback` where there is no such link (no /proc).
std::string pathThroughFolder(const FolderHandle &folder, const std::string &name, const std::string &fallback);

// A message about the file written through the folder's descriptor (through), with that path
// replaced by the file's ordinary path wherever it appears.
std::string namingThePath(std::string message, const std::string &through, const std::string &path);

// The first `limit` bytes of a file just written into the open folder, read through no link.
std::string readFileHead(const FolderHandle &folder, const std::string &name, std::size_t limit);

}  // namespace ostrelo::viewer
