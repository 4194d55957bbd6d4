#pragma once

#include <string>

#include "foundation/Value.hpp"

namespace proxilon {

// A card installed on the secure element, known by its application identifier.
class PXCard : public torvos::Object {
  public:
    PXCard(std::string aid, std::string text) : aid_(std::move(aid)), text_(std::move(text)) {}

    const std::string& aid() const noexcept { return aid_; }

    std::string className() const override { return "PXCard"; }
    std::string description() const override { return text_; }

  private:
    std::string aid_;
    std::string text_;
};

}  // namespace proxilon
