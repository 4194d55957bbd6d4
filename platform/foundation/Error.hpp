#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Export.hpp"

namespace torvos {

// An error as a value: domain, signed code, and user information holding a
// description text, a failure-reason text, or both. A default-constructed
// Error means "no error".
class TAMSOR_EXPORT Error {
  public:
    Error() = default;
    Error(std::string domain, std::int64_t code, std::optional<std::string> description = {},
          std::optional<std::string> failureReason = {});

    explicit operator bool() const noexcept { return !domain_.empty(); }

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const std::optional<std::string>& descriptionText() const noexcept { return description_; }
    const std::optional<std::string>& failureReason() const noexcept { return failureReason_; }

    // The description text, else "The operation couldn't be completed. (<domain> error <code>.)".
    std::string localizedDescription() const;
    // The full text shown where an error is formatted with "%@":
    // Error Domain=<domain> Code=<code> "<localized description>" UserInfo={...}
    std::string description() const;

    bool operator==(const Error&) const = default;

  private:
    std::string domain_;
    std::int64_t code_ = 0;
    std::optional<std::string> description_;
    std::optional<std::string> failureReason_;
};

// Writes `error` into an out-slot when the caller gave one.
inline void setError(Error* slot, Error error) {
    if (slot != nullptr) {
        *slot = std::move(error);
    }
}

}  // namespace torvos
