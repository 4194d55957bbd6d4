/*
 * Tests the torvos value types. Number keeps its stored type, saturates out-of-range conversions
 * and compares exactly across integer and floating types. Decimal parses only a plain,
 * locale-independent form within its exponent range and keeps 38 significant digits. Value keeps
 * an absent value distinct from the null marker and shares collections by reference, with copy()
 * and deepMutableCopy() giving independent results. Dictionaries keep insertion order at any size,
 * and class membership, deep equality and descriptions follow the rules checked below.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/Value.hpp"

namespace torvos {
namespace {

TEST(NumberTest, RemembersItsStoredTypeAndConvertsSafely) {
    EXPECT_EQ(Number(true).type(), Number::Type::Bool);
    EXPECT_EQ(Number(std::uint8_t{200}).type(), Number::Type::UInt8);
    EXPECT_EQ(Number(std::int16_t{-3}).type(), Number::Type::Int16);
    EXPECT_EQ(Number(1.5f).type(), Number::Type::Float);
    EXPECT_EQ(Number(std::uint64_t{18446744073709551615ULL}).uint64Value(),
              18446744073709551615ULL);

    // Out-of-range and NaN floats never invoke undefined conversions.
    EXPECT_EQ(Number(1e300).int64Value(), std::numeric_limits<std::int64_t>::max());
    // Saturation is symmetric: -1e300 gives the int64 minimum and NaN gives 0.
    EXPECT_EQ(Number(-1e300).int64Value(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(Number(std::nan("")).int64Value(), 0);
    // Fractions are truncated toward zero, so 3.9 becomes 3.
    EXPECT_EQ(Number(3.9).int32Value(), 3);
    // 300 mod 256 is 44.
    EXPECT_EQ(Number(std::int64_t{300}).uint8Value(), 44);  // truncates like a C cast
}

TEST(NumberTest, DescriptionsAndCrossTypeComparison) {
    EXPECT_EQ(Number(true).description(), "1");
    EXPECT_EQ(Number(std::int64_t{-42}).description(), "-42");
    EXPECT_EQ(Number(0.1).description(), "0.1");
    // The float is described by its own shortest text, not by the longer text of its widened
    // double.
    EXPECT_EQ(Number(0.1f).description(), "0.1");
    EXPECT_EQ(Number(std::uint64_t{18446744073709551615ULL}).description(), "18446744073709551615");

    EXPECT_EQ(Number(std::int32_t{42}), Number(42.0));
    EXPECT_EQ(Number(true), Number(std::int8_t{1}));
    // A huge unsigned value is not equal to -1 even though the bits match.
    EXPECT_FALSE(Number(std::uint64_t{18446744073709551615ULL}) == Number(std::int64_t{-1}));
    // 2^63 stored unsigned is compared as a large positive value, not as a negative int64 with the
    // same bits.
    EXPECT_EQ(Number(std::uint64_t{1} << 63).compare(Number(std::int64_t{0})),
              std::partial_ordering::greater);
    // 2^53 + 1 cannot be held by a double: equality must not be by conversion.
    EXPECT_FALSE(Number(std::int64_t{9007199254740993}) == Number(9007199254740992.0));
    EXPECT_EQ(Number(2.5).compare(Number(std::int64_t{2})), std::partial_ordering::greater);
    // NaN is unordered against everything, which is distinct from equality-based checks elsewhere.
    EXPECT_EQ(Number(std::nan("")).compare(Number(1.0)), std::partial_ordering::unordered);
}

TEST(DecimalTest, ParsesTheLocaleIndependentFormOnly) {
    EXPECT_EQ(Decimal::fromString("42").description(), "42");
    // Trailing fractional zeros are dropped and exponents are expanded, so 1.5E3 becomes 1500.
    EXPECT_EQ(Decimal::fromString("-12.50").description(), "-12.5");
    EXPECT_EQ(Decimal::fromString("1.5E3").description(), "1500");
    EXPECT_EQ(Decimal::fromString("0.001").description(), "0.001");
    EXPECT_EQ(Decimal::fromString("+7E-2").description(), "0.07");
    EXPECT_EQ(Decimal::fromString("000").description(), "0");
    // A comma separator, a leading space, trailing text and a dangling exponent are all refused as
    // NaN.
    for (const char* bad : {"", "-", "1,5", "abc", "1E", "1.2.3", " 1", "1e5x"}) {
        EXPECT_TRUE(Decimal::fromString(bad).isNaN()) << bad;
    }
    EXPECT_EQ(Decimal::notANumber().description(), "NaN");
    EXPECT_EQ(Decimal::fromString("1E200").isNaN(), true);  // beyond the exponent range
    // 40 significant digits round to 38.
    EXPECT_EQ(Decimal::fromString("1234567890123456789012345678901234567890").description(),
              "1234567890123456789012345678901234567900");
    EXPECT_EQ(Decimal::fromString("9223372036854775807").int64Value(),
              std::optional<std::int64_t>(9223372036854775807LL));
    EXPECT_EQ(Decimal::fromString("-9223372036854775808").int64Value(),
              std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::min()));
    // One past the int64 maximum, like the non-integral 1.5 below, gives no value instead of a
    // clamped one.
    EXPECT_FALSE(Decimal::fromString("9223372036854775808").int64Value());
    EXPECT_FALSE(Decimal::fromString("1.5").int64Value());
    EXPECT_DOUBLE_EQ(Decimal::fromString("-2.25").doubleValue(), -2.25);
}

TEST(ValueTest, AbsentAndTheNullMarkerAreDistinct) {
    Value absent;
    Value null = Value::null();
    EXPECT_TRUE(absent.isAbsent());
    EXPECT_TRUE(null.isNull());
    // Absent and the null marker are different values, so a stored null is not the same as a
    // missing key.
    EXPECT_FALSE(absent == null);
    EXPECT_EQ(null, Value::null());
    EXPECT_EQ(null.description(), "<null>");

    Value dict = Value::mutableDictionary();
    dict.asMutableDictionary()->set("a", Value::null());
    EXPECT_TRUE(dict.asDictionary()->contains("a"));
    EXPECT_TRUE(dict.asDictionary()->get("a").isNull());
    EXPECT_TRUE(dict.asDictionary()->get("b").isAbsent());
    // Setting an absent value removes the key.
    dict.asMutableDictionary()->set("a", Value());
    EXPECT_FALSE(dict.asDictionary()->contains("a"));
}

TEST(ValueTest, CollectionsShareByReferenceAndCopiesAreIndependent) {
    Value a = Value::mutableArray({Value(1), Value("x")});
    Value alias = a;
    alias.asMutableArray()->push_back(Value(true));
    // The alias shares the array, so its push is seen through a.
    EXPECT_EQ(a.asArray()->size(), 3u);

    Value frozen = a.copy();
    EXPECT_FALSE(frozen.isMutable());
    // copy() returns an immutable snapshot, so a mutable view of it is refused and later pushes to
    // a do not reach it.
    EXPECT_EQ(frozen.asMutableArray(), nullptr);
    a.asMutableArray()->push_back(Value(2));
    EXPECT_EQ(frozen.asArray()->size(), 3u);
    EXPECT_TRUE(frozen.copy().isIdenticalTo(frozen));  // copying an immutable value is free

    Value nested = Value::dictionary({{"inner", Value::mutableArray({Value(1)})}});
    // Containers nested inside an immutable dictionary are copied too, so pushing into the copy
    // leaves the source's inner array at one element.
    Value deep = nested.deepMutableCopy();
    deep.asDictionary()->get("inner").asMutableArray()->push_back(Value(2));
    EXPECT_EQ(nested.asDictionary()->get("inner").asArray()->size(), 1u);
    EXPECT_EQ(deep.asDictionary()->get("inner").asArray()->size(), 2u);
}

TEST(ValueTest, DictionaryKeepsInsertionOrderAndStaysFastWhenLarge) {
    Value d = Value::mutableDictionary();
    Dictionary* m = d.asMutableDictionary();
    m->set("zeta", Value(1));
    m->set("alpha", Value(2));
    m->set("mid", Value(3));
    // Replacing a key keeps its original position.
    m->set("zeta", Value(4));  // replaced in place
    EXPECT_EQ(m->keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ(m->get("zeta"), Value(4));

    // Past the index threshold lookups, replacement and removal stay correct.
    for (int i = 0; i < 1000; ++i) {
        m->set("k" + std::to_string(i), Value(i));
    }
    EXPECT_EQ(m->size(), 1003u);
    EXPECT_EQ(m->get("k999"), Value(999));
    EXPECT_TRUE(m->remove("alpha"));
    EXPECT_EQ(m->get("k500"), Value(500));
    // Removing "alpha" from position 1 moves "mid" into it, so order survives removal in the large
    // dictionary.
    EXPECT_EQ(m->entries()[1].first, "mid");
    m->set("k10", Value("ten"));
    EXPECT_EQ(m->get("k10"), Value("ten"));
    // Three initial keys plus 1000 is 1003; one removal leaves 1002, and replacing k10 does not
    // change the count.
    EXPECT_EQ(m->size(), 1002u);
}

TEST(ValueTest, ClassMembership) {
    EXPECT_TRUE(Value("s").isKindOfClass("String"));
    EXPECT_TRUE(Value(1).isKindOfClass("Number"));
    // A plain Number is not a DecimalNumber, but a Decimal value belongs to both classes.
    EXPECT_FALSE(Value(1).isKindOfClass("DecimalNumber"));
    Value dec(Decimal::fromString("1.5"));
    EXPECT_TRUE(dec.isKindOfClass("DecimalNumber"));
    EXPECT_TRUE(dec.isKindOfClass("Number"));
    EXPECT_TRUE(Value(Boxed{{1, 2}, "^v"}).isKindOfClass("Value"));
    EXPECT_TRUE(Value(Date(0)).isKindOfClass("Date"));
    EXPECT_TRUE(Value::null().isKindOfClass("Object"));
    // The null marker is an Object, but an absent value belongs to no class.
    EXPECT_FALSE(Value().isKindOfClass("Object"));
    EXPECT_FALSE(Value("s").isKindOfClass("Number"));
}

TEST(ValueTest, EqualityIsDeep) {
    // Equality ignores mutability and compares 1 with 1.0 by numeric value.
    EXPECT_EQ(Value::dictionary({{"a", Value::array({Value(1), Value("b")})}}),
              Value::mutableDictionary({{"a", Value::mutableArray({Value(1.0), Value("b")})}}));
    EXPECT_FALSE(Value::dictionary({{"a", Value(1)}}) == Value::dictionary({{"a", Value(2)}}));
    EXPECT_FALSE(Value::dictionary({{"a", Value(1)}}) == Value::dictionary({{"b", Value(1)}}));
    EXPECT_EQ(Value(Decimal::fromString("42")), Value(42));
    EXPECT_FALSE(Value("1") == Value(1));
    // NaN values inside containers compare equal, yet NaN does not equal 0.0.
    EXPECT_EQ(Value::array({Value(std::nan(""))}), Value::array({Value(std::nan(""))}));
    EXPECT_FALSE(Value(std::nan("")) == Value(0.0));
    EXPECT_EQ(Value::data(std::vector<std::uint8_t>{1, 2}),
              Value::data(std::vector<std::uint8_t>{1, 2}));
}

TEST(ValueTest, Descriptions) {
    EXPECT_EQ(Value("plain text").description(), "plain text");
    EXPECT_EQ(Value(Date(0)).description(), "1970-01-01 00:00:00 +0000");
    // A date too far from the epoch to be shown as a calendar time is described as a count of
    // seconds from it.
    EXPECT_EQ(Value(Date(1e300)).description(), "1e+300 seconds from 1970-01-01 00:00:00 +0000");
    // A date too far before the epoch to convert clamps to the earliest time point.
    EXPECT_EQ(Date(-1e300).timePoint(), std::chrono::system_clock::time_point::min());
    EXPECT_EQ(Value::data(std::vector<std::uint8_t>{0xab, 0x01}).description(),
              "{length = 2, bytes = 0xab01}");
    EXPECT_EQ(Value::array({Value(1), Value("two words")}).description(),
              "(\n    1,\n    \"two words\"\n)");
    EXPECT_EQ(Value::dictionary({{"key", Value::array({Value("v")})}}).description(),
              "{\n    key = (\n        v\n    );\n}");
}

}  // namespace
}  // namespace torvos
