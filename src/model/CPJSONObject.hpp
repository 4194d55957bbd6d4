#pragma once

#include <cstdint>
#include <vector>

#include "foundation/Export.hpp"
#include "foundation/Value.hpp"

namespace tamsor {

// An object that can stand in a JSON tree by supplying a JSON-able form of
// itself. A conforming class may also offer a class operation
// `static std::shared_ptr<T> modelFromJSONData(std::span<const std::uint8_t>)`
// that builds an object from JSON bytes.
class TAMSOR_EXPORT CPJSONObject {
  public:
    virtual ~CPJSONObject() = default;
    // A dictionary, array or single JSON value standing for the object, or
    // absent.
    virtual torvos::Value jsonConformingObject() const = 0;
    // The object serialised as JSON bytes.
    virtual std::vector<std::uint8_t> jsonDataFromObject() const = 0;
};

}  // namespace tamsor
