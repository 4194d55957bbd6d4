#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/Value.hpp"
#include "vorrelcompose/VCAttachmentItem.hpp"
#include "vorrelcompose/VCRegularExpression.hpp"
#include "vorrelcompose/VCVorrelProblem.hpp"

namespace vorrel {

// Base class of the composer's attachment providers. The composer calls the
// virtual operations on its own thread; a provider overrides those it offers.
class VCTrelvikExtensionProvider {
  public:
    VCTrelvikExtensionProvider() = default;
    virtual ~VCTrelvikExtensionProvider() = default;

    VCTrelvikExtensionProvider(const VCTrelvikExtensionProvider&) = delete;
    VCTrelvikExtensionProvider& operator=(const VCTrelvikExtensionProvider&) = delete;

    // The name of the provider's class, so that a host can tell which kind of
    // provider a plug-in made before it uses what only that kind offers.
    virtual std::string className() const { return "VCTrelvikExtensionProvider"; }

    // Whether the user may choose among the offered attachments.
    bool allowUserAttachmentSelection() const noexcept { return allowUserAttachmentSelection_; }
    void setAllowUserAttachmentSelection(bool allow) noexcept {
        allowUserAttachmentSelection_ = allow;
    }
    // Whether the provider may generate new attachments.
    bool canGenerateNewAttachment() const noexcept { return canGenerateNewAttachment_; }
    void setCanGenerateNewAttachment(bool can) noexcept { canGenerateNewAttachment_ = can; }

    virtual bool isLoggingEnabled() const { return false; }
    virtual bool canEnableLogging() const { return false; }
    virtual void enableLogging() {}
    virtual void disableLogging() {}

    // The provider's attachments; the base offers none.
    virtual AttachmentList attachmentList() { return attachmentsWithParams(torvos::Value()); }
    virtual AttachmentList attachmentsWithParams(const torvos::Value& params);
    // A pre-filled report owned by the caller; the base offers none.
    virtual std::shared_ptr<VCVorrelProblem> newVorrel() { return nullptr; }

    // One attachment item per regular file directly in `directory` whose bare
    // name matches `matching` and, when given, does not match `excluding`;
    // sorted by name (byte order). Symbolic links and subdirectories are not
    // followed. A directory that is missing, cannot be read or is itself a
    // symbolic link gives an empty list. Each item's path is `directory`
    // joined with the file's name.
    AttachmentList filesInDir(const std::filesystem::path& directory,
                              const VCRegularExpression& matching,
                              const VCRegularExpression* excluding) const;

  private:
    bool allowUserAttachmentSelection_ = false;
    bool canGenerateNewAttachment_ = false;
};

}  // namespace vorrel
