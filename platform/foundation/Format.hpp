#pragma once

// fmt support for the foundation types: "{}" shows a value's description, so
// a message written with "%@" elsewhere is written with "{}" here.
#include <fmt/format.h>

#include "foundation/Error.hpp"
#include "foundation/Value.hpp"

template <>
struct fmt::formatter<torvos::Value> : fmt::formatter<std::string_view> {
    auto format(const torvos::Value& v, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(v.description(), ctx);
    }
};

template <>
struct fmt::formatter<torvos::Error> : fmt::formatter<std::string_view> {
    auto format(const torvos::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.description(), ctx);
    }
};
