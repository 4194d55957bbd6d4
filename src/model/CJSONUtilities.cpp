/*
 * Checks whether a tree of dynamic values can be written as JSON, and builds cleaned copies that
 * can. validForJSON walks collections recursively with a depth counter. The cleaning functions
 * rebuild arrays and dictionaries member by member through replacement, which calls back into them
 * for nested collections. The options word is passed unchanged down every recursive call, so the
 * mutable-containers bit decides at each level whether the built container is returned as is or as
 * an unmodifiable copy.
 */
#include "model/CJSONUtilities.hpp"

#include <cmath>

#include "model/CPJSONObject.hpp"

namespace tamsor {

namespace {

// Only the mutable-containers bit is read; other bits are ignored here.
bool mutableResults(std::uint64_t options) {
    return (options & CJSONUtilities::kOptionMutableContainers) != 0;
}

// Containers are always built modifiable so they can be filled. With options 0 the caller gets
// collection.copy(); with options 1 it gets the built container itself.
torvos::Value finished(torvos::Value collection, std::uint64_t options) {
    return mutableResults(options) ? collection : collection.copy();
}

// The JSON-able replacement of a collection member, or absent to drop it.
torvos::Value replacement(const torvos::Value& member, std::uint64_t options) {
    // Single values are checked first, so a string or number is returned unchanged before any
    // collection or object test.
    if (CJSONUtilities::isNonCollectionJSONObject(member)) {
        return member;
    }
    if (member.isArray()) {
        return CJSONUtilities::arrayByRemovingNonJSONObjects(member, options);
    }
    if (member.isDictionary()) {
        return CJSONUtilities::dictionaryByRemovingNonJSONObjects(member, options);
    }
    // An object implementing CPJSONObject is replaced by its JSON form, which is not cleaned
    // again. An absent form becomes the null marker, so the member keeps its place instead of
    // being dropped.
    if (const auto* conforming = dynamic_cast<const CPJSONObject*>(member.asObject())) {
        torvos::Value json = conforming->jsonConformingObject();
        return json.isAbsent() ? torvos::Value::null() : json;
    }
    // Absent tells the callers to leave this member out.
    return {};
}

}  // namespace

bool CJSONUtilities::isTopLevelJSONObject(const torvos::Value& value) {
    return value.isArray() || value.isDictionary();
}

bool CJSONUtilities::isNonCollectionJSONObject(const torvos::Value& value) {
    return value.isNumber() || value.isDecimal() || value.isString() || value.isNull();
}

bool CJSONUtilities::isValidJSONObject(const torvos::Value& value) {
    // Starting with singleObject false rejects a top-level string, number or null, so only arrays
    // and dictionaries can pass.
    return !value.isAbsent() && validForJSON(value, 0, false);
}

bool CJSONUtilities::validForJSON(const torvos::Value& value, std::uint64_t depth,
                                  bool singleObject) {
    // The top collection is depth 0, so with kMaxDepth 511 a value at depth 512 fails; this also
    // bounds the recursion.
    if (depth > kMaxDepth) {
        return false;
    }
    if (const torvos::Dictionary* d = value.asDictionary()) {
        // Keys are always strings here.
        for (const auto& entry : *d) {
            // Members are checked as single values one level deeper; the first failure ends the
            // walk.
            if (!validForJSON(entry.second, depth + 1, true)) {
                return false;
            }
        }
        return true;
    }
    if (const torvos::Array* a = value.asArray()) {
        for (const torvos::Value& item : *a) {
            if (!validForJSON(item, depth + 1, true)) {
                return false;
            }
        }
        return true;
    }
    // Reached only by non-collections; at the top level they are rejected.
    if (!singleObject) {
        return false;
    }
    if (value.isString() || value.isNull()) {
        return true;
    }
    // A decimal NaN fails.
    if (const torvos::Decimal* d = value.asDecimal()) {
        return !d->isNaN();
    }
    // Integers always pass, and floating-point numbers must be finite: 1.5 passes, infinity fails.
    if (const torvos::Number* n = value.asNumber()) {
        return !n->isFloatingPoint() || std::isfinite(n->doubleValue());
    }
    return false;
}

torvos::Value CJSONUtilities::conformingJSONObjectFromObject(const torvos::Value& value,
                                                             std::uint64_t options) {
    if (value.isArray()) {
        return arrayByRemovingNonJSONObjects(value, options);
    }
    if (value.isDictionary()) {
        return dictionaryByRemovingNonJSONObjects(value, options);
    }
    if (isNonCollectionJSONObject(value)) {
        return value;
    }
    // Unlike replacement, this does not convert a top-level CPJSONObject; it becomes the null
    // marker like any other non-JSON value.
    return torvos::Value::null();
}

torvos::Value CJSONUtilities::arrayByRemovingNonJSONObjects(const torvos::Value& array,
                                                            std::uint64_t options) {
    // The result starts as an empty array, so a non-array argument still gives an empty array,
    // shaped by the options.
    torvos::Value result = torvos::Value::mutableArray();
    if (const torvos::Array* source = array.asArray()) {
        torvos::Array* out = result.asMutableArray();
        out->reserve(source->size());
        for (const torvos::Value& item : *source) {
            torvos::Value kept = replacement(item, options);
            if (!kept.isAbsent()) {
                out->push_back(std::move(kept));
            }
        }
    }
    return finished(std::move(result), options);
}

torvos::Value CJSONUtilities::dictionaryByRemovingNonJSONObjects(const torvos::Value& dictionary,
                                                                 std::uint64_t options) {
    torvos::Value result = torvos::Value::mutableDictionary();
    if (const torvos::Dictionary* source = dictionary.asDictionary()) {
        torvos::Dictionary* out = result.asMutableDictionary();
        out->reserve(source->size());
        for (const auto& [key, item] : *source) {
            torvos::Value kept = replacement(item, options);
            if (!kept.isAbsent()) {
                // Keys are copied as they are; only members whose replacement is absent lose their
                // key.
                out->set(key, std::move(kept));
            }
        }
    }
    return finished(std::move(result), options);
}

torvos::Value CJSONUtilities::removeNullMarkersFromJSONObject(const torvos::Value& value,
                                                              std::uint64_t options) {
    // Arrays are rebuilt element by element. Null elements stay, and only dictionaries nested
    // inside lose members.
    if (const torvos::Array* source = value.asArray()) {
        std::vector<torvos::Value> items;
        items.reserve(source->size());
        for (const torvos::Value& item : *source) {
            items.push_back(removeNullMarkersFromJSONObject(item, options));
        }
        return torvos::Value::array(std::move(items), mutableResults(options));
    }
    if (const torvos::Dictionary* source = value.asDictionary()) {
        // The edits go to a modifiable copy while the source is iterated, so removing keys never
        // disturbs the loop.
        torvos::Value result = value.mutableCopy();
        torvos::Dictionary* out = result.asMutableDictionary();
        for (const auto& [key, item] : *source) {
            if (item.isNull()) {
                out->remove(key);
            } else if (item.isArray() || item.isDictionary()) {
                // Only nested collections are replaced; other members stay in the copy untouched.
                out->set(key, removeNullMarkersFromJSONObject(item, options));
            }
        }
        return finished(std::move(result), options);
    }
    // Single values come back unchanged, a top-level null marker included.
    return value;
}

}  // namespace tamsor
