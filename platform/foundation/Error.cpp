/*
 * Builds the display texts of an Error. localizedDescription falls back to a generic text made
 * from domain and code. description wraps that text with the domain, the code and a user-info list
 * of whichever texts are present.
 */
#include "foundation/Error.hpp"

#include <fmt/format.h>

namespace torvos {

Error::Error(std::string domain, std::int64_t code, std::optional<std::string> description,
             std::optional<std::string> failureReason)
    : domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)),
      failureReason_(std::move(failureReason)) {}

std::string Error::localizedDescription() const {
    if (description_) {
        return *description_;
    }
    return fmt::format("The operation couldn't be completed. ({} error {}.)", domain_, code_);
}

std::string Error::description() const {
    std::string info;
    if (description_) {
        info = fmt::format("description={}", *description_);
    }
    if (failureReason_) {
        // The comma is written only when a description entry already precedes this one.
        info += fmt::format("{}failureReason={}", info.empty() ? "" : ", ", *failureReason_);
    }
    // "{{" and "}}" print literal braces around the user-info list.
    return fmt::format("Error Domain={} Code={} \"{}\" UserInfo={{{}}}", domain_, code_,
                       localizedDescription(), info);
}

}  // namespace torvos
