#pragma once

#include "admin/stores/apache/headerfile.h"
#include "admin/stores/common/filestore.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace ostrelo::admin::apache {

struct ApacheSettings {
    std::filesystem::path cacheRoot;  // CacheRoot
    int dirLevels = 2;                // CacheDirLevels (Debian's apache2 sets 2)
    int dirLength = 1;                // CacheDirLength (Debian's apache2 sets 1)
};

// mod_cache_disk's CacheRoot. A listing walks the hashed folders (CacheDirLevels deep, each
// name CacheDirLength characters) for ".header" files, and the "<name>.header.vary" folders
// of Vary replies for their variants; each header is read once, and again only when it or its
// ".data" file changes. A body belongs to its header only when the .data file is the one the
// header names (inode and device), as mod_cache_disk itself checks. Delete removes the
// .header and .data pair, as htcacheclean does.
class ApacheCacheKind final : public stores::FileCacheKind {
public:
    explicit ApacheCacheKind(ApacheSettings settings);

    const char *name() const override { return "Apache"; }
    const std::string &root() const override { return m_root; }
    std::vector<stores::Candidate> scan() override;
    std::optional<stores::ObjectInfo> read(const stores::Candidate &candidate) override;
    std::optional<stores::Body> openBody(const std::string &path, const stores::ObjectInfo &known) override;
    std::optional<StoredObject> storedObject(const std::string &path, const stores::ObjectInfo &known) override;
    void remove(const std::string &path, const stores::ObjectInfo &known,
                const std::vector<std::string> &copies) override;
    // The .data file, which holds the body.
    std::string filePath(const std::string &path) const override;
    // CacheDirLevels and CacheDirLength as the files below cacheRoot show them; no value for a
    // CacheRoot that holds no header yet.
    static std::optional<std::pair<int, int>> surveyLayout(const std::filesystem::path &cacheRoot);

private:
    struct Opened;
    std::optional<Opened> open(const std::string &path, HeaderInfo &info) const;
    void walk(int dirFd, const std::string &rel, int depth, bool inVary, std::vector<stores::Candidate> &out) const;

    ApacheSettings m_settings;
    std::string m_root;
};

}  // namespace ostrelo::admin::apache
