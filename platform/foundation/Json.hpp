#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.hpp"
#include "foundation/Export.hpp"
#include "foundation/Value.hpp"

namespace torvos::json {

// Domain of the reader's and writer's errors.
inline constexpr const char* kErrorDomain = "TorvosJSONErrorDomain";
enum ErrorCode : std::int64_t {
    kParseError = 3840,
    kWriteError = 3841,
};

struct TAMSOR_EXPORT ReadOptions {
    // Arrays and objects nested deeper than this are refused.
    std::size_t maxDepth = 512;
    // Accept a top-level value that is neither an array nor an object.
    bool allowFragments = false;
    // Arrays and dictionaries come back modifiable.
    bool mutableContainers = false;
};

// Parses UTF-8 JSON text. On failure returns an absent Value and fills `error`
// with kParseError, the byte offset and a readable reason. JSON null becomes
// the null marker; integers become signed or unsigned 64-bit numbers, other
// numbers doubles.
TAMSOR_EXPORT Value read(std::string_view text, Error* error = nullptr,
                         const ReadOptions& options = {});

enum class Style { Compact, Pretty };

// Writes a Value as JSON. Fails (empty result, kWriteError with a reason) for
// values JSON cannot hold: NaN or infinite numbers, dates, data, boxed values,
// objects, absent values, or nesting deeper than 512. The null marker is
// written as null; dictionaries keep their key order.
TAMSOR_EXPORT std::optional<std::string> write(const Value& value, Style style = Style::Compact,
                                               Error* error = nullptr);

}  // namespace torvos::json
