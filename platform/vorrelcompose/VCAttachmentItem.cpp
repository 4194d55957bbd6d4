/*
 * Builds shared attachment items, each holding only the given path string.
 */
#include "vorrelcompose/VCAttachmentItem.hpp"

namespace vorrel {

std::shared_ptr<VCAttachmentItem> VCAttachmentItem::newAttachmentWithPath(std::string path) {
    return std::make_shared<VCAttachmentItem>(std::move(path));
}

}  // namespace vorrel
