#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/Export.hpp"

namespace torvos::net {

// The standard reason phrase of an HTTP status code ("Not Found" for 404);
// an empty text for a code without one.
TAMSOR_EXPORT std::string_view reasonPhrase(std::int64_t statusCode) noexcept;

}  // namespace torvos::net
