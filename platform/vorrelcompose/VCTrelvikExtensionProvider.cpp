#include "vorrelcompose/VCTrelvikExtensionProvider.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace vorrel {

AttachmentList VCTrelvikExtensionProvider::attachmentsWithParams(const torvos::Value& /*params*/) {
    return {};
}

AttachmentList VCTrelvikExtensionProvider::filesInDir(const std::filesystem::path& directory,
                                                      const VCRegularExpression& matching,
                                                      const VCRegularExpression* excluding) const {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) {
        return {};
    }
    const fs::directory_iterator end;
    for (; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        std::error_code statusError;
        const fs::file_status status = it->symlink_status(statusError);
        if (statusError || !fs::is_regular_file(status)) {
            continue;
        }
        std::string name = it->path().filename().string();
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
