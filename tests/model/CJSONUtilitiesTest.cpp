/*
 * Tests for CJSONUtilities, which checks values against JSON rules and builds cleaned copies of
 * them. Only an array or dictionary passes at the top level. Dates, objects, NaN and infinite
 * numbers fail at any depth, and nesting is limited so that depth 512 fails. Cleaning keeps plain
 * JSON values, turns an object with a JSON form into that form and a formless one into null, and
 * drops the rest. An option of 0 asks for frozen containers and 1 for mutable ones. A separate
 * pass removes null values from dictionaries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/Json.hpp"
#include "model/CJSONUtilities.hpp"
#include "model/CPJSONObject.hpp"

namespace tamsor {
namespace {

using torvos::Value;
using U = CJSONUtilities;

// An object with a JSON form of its own.
class Point : public torvos::Object, public CPJSONObject {
  public:
    // With hasForm false, jsonConformingObject returns an absent value, which cleaning turns into
    // null.
    Point(int x, int y, bool hasForm = true) : x_(x), y_(y), hasForm_(hasForm) {}
    std::string className() const override { return "Point"; }
    Value jsonConformingObject() const override {
        return hasForm_ ? Value::dictionary({{"x", x_}, {"y", y_}}) : Value();
    }
    // Serializes the JSON form as text, and uses the text null when writing yields no result.
    std::vector<std::uint8_t> jsonDataFromObject() const override {
        const std::string text = torvos::json::write(jsonConformingObject()).value_or("null");
        return {text.begin(), text.end()};
    }

  private:
    int x_;
    int y_;
    bool hasForm_;
};

// An object without a JSON form.
class Opaque : public torvos::Object {
  public:
    // Has no JSON form and does not implement the JSON interface, so cleaning drops it.
    std::string className() const override { return "Opaque"; }
};

// Builds an empty array wrapped in levelsBelowTop further arrays. For example, nested(0) is [] and
// nested(2) is [[[]]], with the outer array at depth 0.
Value nested(std::size_t levelsBelowTop) {
    Value v = Value::array();
    for (std::size_t i = 0; i < levelsBelowTop; ++i) {
        v = Value::array({v});
    }
    return v;
}

// A bare string fails because only a container is valid at the top, while the same string inside
// an array passes.
TEST(CJSONUtilitiesTest, Validity) {
    EXPECT_FALSE(U::isValidJSONObject(Value("text")));
    EXPECT_TRUE(U::isValidJSONObject(Value::array({"text"})));
    EXPECT_FALSE(U::isValidJSONObject(Value()));
    EXPECT_TRUE(U::isValidJSONObject(Value::dictionary()));
    // float and unsigned 64-bit numbers pass. NaN and infinity of either width fail, and so does a
    // Decimal NaN, while a finite Decimal passes.
    EXPECT_TRUE(U::isValidJSONObject(Value::array({true, Value::null(), 1.5f, std::uint64_t{7}})));
    EXPECT_FALSE(U::isValidJSONObject(Value::array({std::nan("")})));
    EXPECT_FALSE(U::isValidJSONObject(Value::array({std::numeric_limits<double>::infinity()})));
    EXPECT_FALSE(U::isValidJSONObject(Value::array({std::numeric_limits<float>::infinity()})));
    EXPECT_FALSE(U::isValidJSONObject(Value::array({torvos::Decimal::notANumber()})));
    EXPECT_TRUE(U::isValidJSONObject(Value::array({torvos::Decimal::fromString("1.5")})));
    // Dates and objects fail even when nested, including a Point that has a JSON form, because the
    // validity check does not convert them.
    EXPECT_FALSE(U::isValidJSONObject(Value::dictionary({{"d", torvos::Date(0)}})));
    EXPECT_FALSE(U::isValidJSONObject(
        Value::array({Value(std::shared_ptr<torvos::Object>(std::make_shared<Point>(1, 2)))})));
    // With true as its last argument, validForJSON accepts a single string at depth 0, which
    // isValidJSONObject rejects.
    EXPECT_TRUE(U::validForJSON(Value("single"), 0, true));

    // Members count as single values even though NaN is not valid JSON.
    EXPECT_TRUE(U::isNonCollectionJSONObject(Value(std::nan(""))));
    EXPECT_FALSE(U::isNonCollectionJSONObject(Value()));
    EXPECT_FALSE(U::isNonCollectionJSONObject(Value::array()));
    // An empty array counts as top-level, while null does not.
    EXPECT_TRUE(U::isTopLevelJSONObject(Value::array()));
    EXPECT_FALSE(U::isTopLevelJSONObject(Value::null()));
}

TEST(CJSONUtilitiesTest, DepthLimit) {
    // nested(511) has arrays at depths 0 through 511 and passes, while nested(512) reaches depth
    // 512 and fails.
    EXPECT_TRUE(U::isValidJSONObject(nested(511)));
    EXPECT_FALSE(U::isValidJSONObject(nested(512)));
    // A single value at depth 512 fails as well.
    Value deep = Value::array({"leaf"});
    // One array plus 511 wrappers puts the leaf string at depth 512.
    for (int i = 0; i < 511; ++i) {
        deep = Value::array({deep});
    }
    EXPECT_FALSE(U::isValidJSONObject(deep));
    EXPECT_FALSE(U::isValidJSONObject(nested(5000)));  // stops at the limit
}

// The formless Point becomes null. The date, data, opaque object and boxed value are dropped from
// both the dictionary and the inner array, which leaves the array's own null in place.
TEST(CJSONUtilitiesTest, CleaningKeepsJsonFormsAndDropsTheRest) {
    auto point = std::make_shared<Point>(1, 2);
    auto formless = std::make_shared<Point>(0, 0, false);
    const Value source = Value::dictionary({
        {"keep", "text"},
        {"date", torvos::Date(0)},
        {"data", Value::data(std::vector<std::uint8_t>{1})},
        {"point", Value(std::shared_ptr<torvos::Object>(point))},
        {"formless", Value(std::shared_ptr<torvos::Object>(formless))},
        {"opaque", Value(std::shared_ptr<torvos::Object>(std::make_shared<Opaque>()))},
        {"list", Value::array({1, torvos::Date(0), Value::null(),
                               Value::dictionary({{"boxed", torvos::Boxed{{1}, "c"}}})})},
    });
    // Option 0 asks for frozen containers, as the next test checks.
    const Value cleaned = U::conformingJSONObjectFromObject(source, 0);
    const Value expected = Value::dictionary({
        {"keep", "text"},
        {"point", Value::dictionary({{"x", 1}, {"y", 2}})},
        {"formless", Value::null()},
        {"list", Value::array({1, Value::null(), Value::dictionary()})},
    });
    EXPECT_EQ(cleaned, expected);
    // The cleaned result passes the validity check, so cleaning and validation agree on this
    // input.
    EXPECT_TRUE(U::isValidJSONObject(cleaned));
    EXPECT_EQ(source.asDictionary()->size(), 7u);  // the argument is unchanged

    // At the top level, a date or an absent value becomes null and a plain number is returned as
    // is. The typed helpers return an empty container when given the wrong kind.
    EXPECT_TRUE(U::conformingJSONObjectFromObject(Value(torvos::Date(0)), 0).isNull());
    EXPECT_TRUE(U::conformingJSONObjectFromObject(Value(), 0).isNull());
    EXPECT_EQ(U::conformingJSONObjectFromObject(Value(3), 0), Value(3));
    EXPECT_EQ(U::arrayByRemovingNonJSONObjects(Value("not an array"), 0), Value::array());
    EXPECT_EQ(U::dictionaryByRemovingNonJSONObjects(Value(), 0), Value::dictionary());
}

// Option 0 gives frozen containers at every level and option 1 gives mutable ones all the way
// down. This holds for both cleaning and null removal.
TEST(CJSONUtilitiesTest, OptionsChooseModifiableResults) {
    const Value source = Value::dictionary({{"a", Value::array({1, Value::dictionary()})}});
    for (const Value& result : {U::conformingJSONObjectFromObject(source, 0),
                                U::removeNullMarkersFromJSONObject(source, 0)}) {
        EXPECT_FALSE(result.isMutable());
        EXPECT_FALSE(result.asDictionary()->get("a").isMutable());
        EXPECT_FALSE(result.asDictionary()->get("a").asArray()->at(1).isMutable());
    }
    for (const Value& result : {U::conformingJSONObjectFromObject(source, 1),
                                U::removeNullMarkersFromJSONObject(source, 1)}) {
        ASSERT_NE(result.asMutableDictionary(), nullptr);
        const Value inner = result.asDictionary()->get("a");
        ASSERT_NE(inner.asMutableArray(), nullptr);
        EXPECT_TRUE(inner.asArray()->at(1).isMutable());
        result.asMutableDictionary()->set("b", 2);  // a new tree: the source stays as it was
    }
    EXPECT_FALSE(source.asDictionary()->contains("b"));
}

// Nulls are removed as dictionary values at any depth, but a null inside an array stays. So b
// keeps its leading null, while its inner dictionary loses c.
TEST(CJSONUtilitiesTest, RemovingNullMarkers) {
    const Value source = Value::dictionary({
        {"a", Value::null()},
        {"b", Value::array({Value::null(), Value::dictionary({{"c", Value::null()}, {"d", 1}})})},
        {"e", "kept"},
    });
    const Value result = U::removeNullMarkersFromJSONObject(source, 0);
    EXPECT_EQ(result, Value::dictionary({
                          {"b", Value::array({Value::null(), Value::dictionary({{"d", 1}})})},
                          {"e", "kept"},
                      }));
    // A top-level null is returned unchanged, and so is a plain string, even with option 1.
    EXPECT_TRUE(U::removeNullMarkersFromJSONObject(Value::null(), 0).isNull());
    EXPECT_EQ(U::removeNullMarkersFromJSONObject(Value("x"), 1), Value("x"));
}

}  // namespace
}  // namespace tamsor
