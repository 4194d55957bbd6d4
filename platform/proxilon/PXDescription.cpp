/*
 * Turns an answer value into text: a string as it is, else compact JSON, else the value's own
 * description.
 */
#include "proxilon/PXDescription.hpp"

#include "foundation/Json.hpp"

namespace proxilon {

std::string describe(const torvos::Value& value) {
    if (const std::string* text = value.asString()) {
        return *text;
    }
    if (auto json = torvos::json::write(value, torvos::json::Style::Compact)) {
        return *json;
    }
    return value.description();
}

}  // namespace proxilon
