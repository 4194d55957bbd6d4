#pragma once

#include <string>

#include "foundation/Value.hpp"

namespace proxilon {

// The textual description of an object the daemons hand out, from the value
// of its answer: a string as it is, anything else as compact JSON.
std::string describe(const torvos::Value& value);

}  // namespace proxilon
