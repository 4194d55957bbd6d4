/*
 * Holds header fields in a vector in insertion order and searches it linearly with an ASCII
 * case-insensitive name comparison. Every insertion goes through find(), so each name appears at
 * most once and keeps its first spelling.
 */
#include "net/HeaderFields.hpp"

#include <algorithm>

namespace torvos::net {

namespace {
// Only A–Z are folded, independent of locale; all other bytes must match exactly.
char lowerAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

HeaderFields::HeaderFields(std::initializer_list<Field> fields) {
    // Going through set() merges repeated names: {"A","1"},{"a","2"} yields one field "A" with
    // value "2".
    for (const auto& [name, value] : fields) {
        set(name, value);
    }
}

std::vector<HeaderFields::Field>::iterator HeaderFields::find(std::string_view name) {
    return std::find_if(fields_.begin(), fields_.end(),
                        [&](const Field& f) { return headerNameEquals(f.first, name); });
}

std::vector<HeaderFields::Field>::const_iterator HeaderFields::find(std::string_view name) const {
    return std::find_if(fields_.begin(), fields_.end(),
                        [&](const Field& f) { return headerNameEquals(f.first, name); });
}

std::optional<std::string> HeaderFields::value(std::string_view name) const {
    const auto it = find(name);
    if (it == fields_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool HeaderFields::contains(std::string_view name) const {
    return find(name) != fields_.end();
}

void HeaderFields::set(std::string_view name, std::string value) {
    const auto it = find(name);
    if (it == fields_.end()) {
        fields_.emplace_back(std::string(name), std::move(value));
    } else {
        it->second = std::move(value);
    }
}

void HeaderFields::add(std::string_view name, std::string_view value) {
    const auto it = find(name);
    if (it == fields_.end()) {
        fields_.emplace_back(std::string(name), std::string(value));
    } else {
        // No space is inserted, and an empty value still adds a comma: "a" plus "" gives "a,".
        it->second.push_back(',');
        it->second.append(value);
    }
}

bool HeaderFields::remove(std::string_view name) {
    const auto it = find(name);
    if (it == fields_.end()) {
        return false;
    }
    fields_.erase(it);
    return true;
}

bool operator==(const HeaderFields& a, const HeaderFields& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Names are unique within each object, so equal sizes plus a match for every field of `a`
    // means both hold the same set. Values are compared case-sensitively.
    return std::all_of(a.begin(), a.end(), [&](const HeaderFields::Field& field) {
        const auto other = b.value(field.first);
        return other && *other == field.second;
    });
}

}  // namespace torvos::net
