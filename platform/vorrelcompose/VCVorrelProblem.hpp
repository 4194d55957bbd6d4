#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/Value.hpp"
#include "vorrelcompose/VCAttachmentItem.hpp"

namespace vorrel {

// A bug report being composed: the component it is filed against, the
// extensions that contribute to it and its attachments.
class VCVorrelProblem {
  public:
    const torvos::Value& componentID() const noexcept { return componentID_; }
    void setComponentID(torvos::Value componentID) { componentID_ = std::move(componentID); }

    const std::vector<std::string>& extensionIdentifiers() const noexcept {
        return extensionIdentifiers_;
    }
    void setExtensionIdentifiers(std::vector<std::string> identifiers) {
        extensionIdentifiers_ = std::move(identifiers);
    }

    const AttachmentList& attachments() const noexcept { return attachments_; }
    void setAttachments(AttachmentList attachments) { attachments_ = std::move(attachments); }

  private:
    torvos::Value componentID_;
    std::vector<std::string> extensionIdentifiers_;
    AttachmentList attachments_;
};

}  // namespace vorrel
