#pragma once

#include <string>

#include "foundation/Value.hpp"

namespace proxilon {

// What the secure-element daemon reports about the secure element.
class PXSecureElementInfo : public torvos::Object {
  public:
    explicit PXSecureElementInfo(std::string text) : text_(std::move(text)) {}

    std::string className() const override { return "PXSecureElementInfo"; }
    std::string description() const override { return text_; }

  private:
    std::string text_;
};

}  // namespace proxilon
