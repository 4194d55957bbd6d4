#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vorrel {

// One file offered as an attachment of a bug report. The item only names the
// file; whether the file exists is looked at when the report is sent.
class VCAttachmentItem {
  public:
    explicit VCAttachmentItem(std::string path) : path_(std::move(path)) {}

    static std::shared_ptr<VCAttachmentItem> newAttachmentWithPath(std::string path);

    const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
};

// An ordered, growable list of attachment items.
using AttachmentList = std::vector<std::shared_ptr<VCAttachmentItem>>;

}  // namespace vorrel
