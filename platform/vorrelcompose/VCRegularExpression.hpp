#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/Error.hpp"

namespace vorrel {

// A compiled regular expression (ICU syntax) matched against UTF-8 texts.
class VCRegularExpression {
  public:
    enum Options : unsigned {
        kNone = 0,
        kCaseInsensitive = 1u << 0,
    };

    // Compiles `pattern`; nullptr with `error` filled when it is not valid.
    static std::shared_ptr<VCRegularExpression> create(std::string_view pattern,
                                                       unsigned options = kNone,
                                                       torvos::Error* error = nullptr);
    ~VCRegularExpression();

    VCRegularExpression(const VCRegularExpression&) = delete;
    VCRegularExpression& operator=(const VCRegularExpression&) = delete;

    const std::string& pattern() const noexcept { return pattern_; }
    unsigned options() const noexcept { return options_; }

    // Whether the expression matches anywhere in `text`. Bytes that are not
    // UTF-8 are read as U+FFFD.
    bool search(std::string_view text) const;

  private:
    struct Impl;
    VCRegularExpression(std::string pattern, unsigned options, std::unique_ptr<Impl> impl);

    std::string pattern_;
    unsigned options_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorrel
