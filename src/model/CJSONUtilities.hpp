#pragma once

#include <cstdint>

#include "foundation/Export.hpp"
#include "foundation/Value.hpp"

namespace tamsor {

// Whether a tree of dynamic values can be written as JSON, and turning any
// tree into one that can. Class operations only; arguments are never changed.
class TAMSOR_EXPORT CJSONUtilities {
  public:
    CJSONUtilities() = delete;

    // Options of the cleaning operations: returned arrays and dictionaries are
    // modifiable (else unmodifiable). Passed on to every nested call.
    static constexpr std::uint64_t kOptionMutableContainers = 1;
    // Values nested deeper than this are invalid (the top level is depth 0).
    static constexpr std::uint64_t kMaxDepth = 511;

    // An array or a dictionary.
    static bool isTopLevelJSONObject(const torvos::Value& value);
    // A number (NaN and infinities included), a decimal number, a string or
    // the null marker.
    static bool isNonCollectionJSONObject(const torvos::Value& value);
    // A present collection that validForJSON accepts at depth 0 without
    // single values at the top.
    static bool isValidJSONObject(const torvos::Value& value);
    static bool validForJSON(const torvos::Value& value, std::uint64_t depth, bool singleObject);

    // Collections cleaned, single JSON values as they are, anything else the
    // null marker. Never absent.
    static torvos::Value conformingJSONObjectFromObject(const torvos::Value& value,
                                                        std::uint64_t options);
    // An array of the JSON-able forms of the elements: single values kept,
    // collections cleaned, CPJSONObject objects replaced by their JSON form
    // (the null marker when they have none), everything else dropped. Anything
    // but an array gives an empty array.
    static torvos::Value arrayByRemovingNonJSONObjects(const torvos::Value& array,
                                                       std::uint64_t options);
    // The same for the members of a dictionary; dropped members lose their key.
    static torvos::Value dictionaryByRemovingNonJSONObjects(const torvos::Value& dictionary,
                                                            std::uint64_t options);
    // Removes dictionary members that are the null marker, at every depth;
    // null markers inside arrays stay.
    static torvos::Value removeNullMarkersFromJSONObject(const torvos::Value& value,
                                                         std::uint64_t options);
};

}  // namespace tamsor
