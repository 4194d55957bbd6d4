#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Export.hpp"

namespace torvos::net {

// Compares two header names the way HTTP does: ASCII case-insensitively.
TAMSOR_EXPORT bool headerNameEquals(std::string_view a, std::string_view b) noexcept;

// The header fields of a request or a response: name/value pairs in the order
// they were first set, names compared case-insensitively. A name keeps the
// spelling it was first given.
class TAMSOR_EXPORT HeaderFields {
  public:
    using Field = std::pair<std::string, std::string>;

    HeaderFields() = default;
    HeaderFields(std::initializer_list<Field> fields);

    // The value for `name`, or nothing.
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const;
    // Replaces the value for `name` (adds the field when missing).
    void set(std::string_view name, std::string value);
    // Appends to the value for `name` after a comma ("a" + "b" gives "a,b");
    // adds the field when missing.
    void add(std::string_view name, std::string_view value);
    // Removes the field; returns whether it was there.
    bool remove(std::string_view name);
    void clear() noexcept { fields_.clear(); }

    std::size_t size() const noexcept { return fields_.size(); }
    bool empty() const noexcept { return fields_.empty(); }
    std::vector<Field>::const_iterator begin() const noexcept { return fields_.begin(); }
    std::vector<Field>::const_iterator end() const noexcept { return fields_.end(); }
    const std::vector<Field>& fields() const noexcept { return fields_; }

    // Equal when they hold the same names (case-insensitively) with the same
    // values, in any order.
    friend bool operator==(const HeaderFields& a, const HeaderFields& b);

  private:
    std::vector<Field> fields_;

    std::vector<Field>::iterator find(std::string_view name);
    std::vector<Field>::const_iterator find(std::string_view name) const;
};

}  // namespace torvos::net
