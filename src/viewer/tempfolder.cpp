#include "tempfolder.h"

#include "files/wholefile.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::viewer {
namespace {

std::string errnoText(int err)
{
    return std::strerror(err);
}

std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool trustedOwner(uid_t uid)
{
    return uid == ::geteuid() || uid == 0;
}

// Whether no other user can change what the folder holds: it belongs to this user or the
// superuser, and whoever else may write into it may only remove their own entries.
void requireClosedToOthers(int fd, const std::string &shown)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error("Cannot examine the temporary folder " + shown + ": " + errnoText(errno));
    if (!trustedOwner(st.st_uid))
        throw UnsafeFolder("The temporary folder " + shown +
                           " belongs to another user, who could replace a file in it before it is opened; "
                           "choose a folder of your own");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        throw UnsafeFolder("The temporary folder " + shown +
                           " can be written by other users and has no sticky bit, so another user could "
                           "replace a file in it before it is opened; choose a folder of your own");
}

std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t j = path.find('/', i);
        const std::string part = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (!part.empty() && part != ".")
            out.push_back(part);
        if (j == std::string::npos)
            break;
        i = j + 1;
    }
    return out;
}

// Opens a folder one component at a time, so that what is checked is what is opened. A link on
// the way is followed only when this user or the superuser made it, in a folder closed to
// others; every folder passed is checked to be closed to others. Invalid when a component does
// not exist.
FolderHandle openTrustedPath(const std::string &path, const std::string &shown)
{
    std::deque<std::string> rest;
    for (std::string &c : components(path))
        rest.push_back(std::move(c));
    FolderHandle cur(::open(path.starts_with('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur.isValid())
        throw std::runtime_error("Cannot open the temporary folder " + shown + ": " + errnoText(errno));
    requireClosedToOthers(cur.fd(), shown);
    int hops = 0;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        const int next = ::openat(cur.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) {
            cur = FolderHandle(next);
            requireClosedToOthers(cur.fd(), shown);
            continue;
        }
        const int err = errno;
        if (err == ENOENT)
            return FolderHandle();
        struct stat st {};
        if ((err != ELOOP && err != ENOTDIR) || ::fstatat(cur.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::runtime_error("Cannot open the temporary folder " + shown + ": " + errnoText(err));
        if (!S_ISLNK(st.st_mode))
            return FolderHandle();  // a file where a folder should be: no such folder
        if (!trustedOwner(st.st_uid))
            throw UnsafeFolder("The temporary folder " + shown +
                               " is reached through a link of another user, who could point it elsewhere");
        if (++hops > 40)
            throw std::runtime_error("Cannot open the temporary folder " + shown + ": " + errnoText(ELOOP));
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        const ssize_t n = ::readlinkat(cur.fd(), name.c_str(), target.data(), target.size());
        if (n < 0)
            throw std::runtime_error("Cannot open the temporary folder " + shown + ": " + errnoText(errno));
        target.resize(static_cast<std::size_t>(n));
        const std::vector<std::string> parts = components(target);
        rest.insert(rest.begin(), parts.begin(), parts.end());
        if (target.starts_with('/')) {
            cur = FolderHandle(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!cur.isValid())
                throw std::runtime_error("Cannot open the temporary folder " + shown + ": " + errnoText(errno));
        }
    }
    return cur;
}

std::string privateFolderName()
{
    return "ostrelo-" + std::to_string(::getuid());
}

// The private folder in its parent: a real folder of this user, no link; 0700. The parent (the
// system's temporary folder) is checked as a chosen folder is: where another user may rename
// entries in it, our folder could be swapped for theirs after it was checked.
FolderHandle openPrivateFolder(bool create)
{
    const std::string parent = withoutTrailingSlash(QDir::tempPath().toStdString());
    const std::string shown = withoutTrailingSlash(tempFolderPath(""));
    const std::string name = privateFolderName();
    FolderHandle base = openTrustedPath(parent, parent);
    if (!base.isValid()) {
        if (!create)
            return FolderHandle();
        throw std::runtime_error("Cannot open the temporary folder " + parent + ": " + errnoText(ENOENT));
    }
    if (create && ::mkdirat(base.fd(), name.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("Cannot create the temporary folder " + shown + ": " + errnoText(errno));
    FolderHandle folder(::openat(base.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int err = errno;
    struct stat st {};
    if (!folder.isValid()) {
        if (err == ENOENT && !create)
            return FolderHandle();
        if (err != ELOOP && err != ENOTDIR)
            throw std::runtime_error("Cannot open the temporary folder " + shown + ": " + errnoText(err));
    }
    if (!folder.isValid() || ::fstat(folder.fd(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw UnsafeFolder("The temporary folder " + shown + " is not a private folder of this user");
    if ((st.st_mode & 077) != 0 && ::fchmod(folder.fd(), 0700) != 0)
        throw UnsafeFolder("The temporary folder " + shown + " is open to other users and cannot be closed: " +
                           errnoText(errno));
    return folder;
}

}  // namespace

FolderHandle::~FolderHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

FolderHandle &FolderHandle::operator=(FolderHandle &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

std::string tempFolderPath(const std::string &folderText)
{
    std::string dir = folderText;
    if (dir.empty()) {
        // A private folder of ours rather than whatever the current folder happens to be.
        dir = withoutTrailingSlash(QDir::tempPath().toStdString()) + "/" + privateFolderName();
    }
    if (dir.back() != '/')
        dir.push_back('/');
    return dir;
}

std::string tempFileName(const std::string &folder, std::int64_t handle, const std::string &ext)
{
    return folder + "Tmp_" + std::to_string(handle) + ext;
}

FolderHandle openTempFolderForWrite(const std::string &folderText)
{
    if (folderText.empty())
        return openPrivateFolder(true);
    return openTrustedPath(folderText, withoutTrailingSlash(folderText));
}

FolderHandle openTempFolderForClear(const std::string &folderText)
{
    if (folderText.empty())
        return openPrivateFolder(false);
    return openTrustedPath(folderText, withoutTrailingSlash(folderText));
}

int clearTempFiles(const FolderHandle &folder)
{
    // Regular files of ours that their owner may write; a read-only file stays, as do
    // folders, links and what other users put there.
    return platform::removeOwnFiles(
        folder.fd(), [](std::string_view name) { return ::strncasecmp(name.data(), "tmp_", 4) == 0; },
        [](const struct stat &st) { return (st.st_mode & S_IWUSR) != 0; });
}

std::string pathThroughFolder(const FolderHandle &folder, const std::string &name, const std::string &fallback)
{
    const std::string link = "/proc/self/fd/" + std::to_string(folder.fd());
    struct stat viaLink {}, held {};
    if (!folder.isValid() || ::stat(link.c_str(), &viaLink) != 0 || ::fstat(folder.fd(), &held) != 0 ||
        viaLink.st_dev != held.st_dev || viaLink.st_ino != held.st_ino)
        return fallback;
    return link + "/" + name;
}

std::string namingThePath(std::string message, const std::string &through, const std::string &path)
{
    if (through.empty() || through == path)
        return message;
    for (std::size_t at = message.find(through); at != std::string::npos;
         at = message.find(through, at + path.size()))
        message.replace(at, through.size(), path);
    return message;
}

std::string readFileHead(const FolderHandle &folder, const std::string &name, std::size_t limit)
{
    const int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Cannot check the file " + name + ": " + errnoText(errno));
    std::string head(limit, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    head.resize(got);
    return head;
}

}  // namespace ostrelo::viewer
