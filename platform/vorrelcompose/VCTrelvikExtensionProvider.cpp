#include "vorrelcompose/VCTrelvikExtensionProvider.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vorrel {

AttachmentList VCTrelvikExtensionProvider::attachmentsWithParams(const torvos::Value& /*params*/) {
    return {};
}

AttachmentList VCTrelvikExtensionProvider::filesInDir(const std::filesystem::path& directory,
                                                      const VCRegularExpression& matching,
                                                      const VCRegularExpression* excluding) const {
    // The directory is opened without following a symbolic link in its place
    // (a trailing slash would make the open follow it), and each entry is
    // looked at relative to what was opened.
    const std::filesystem::path opened =
        directory.has_filename() ? directory : directory.parent_path();
    const int fd = ::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        ::close(fd);
        return {};
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        struct stat info {};
        if (name == "." || name == ".." ||
            ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        if (matching.search(name) && (excluding == nullptr || !excluding->search(name))) {
            names.push_back(std::move(name));
        }
    }
    // A read error part-way leaves what was read before it.
    std::sort(names.begin(), names.end());

    AttachmentList items;
    items.reserve(names.size());
    for (const std::string& name : names) {
        items.push_back(VCAttachmentItem::newAttachmentWithPath((directory / name).string()));
    }
    return items;
}

}  // namespace vorrel
