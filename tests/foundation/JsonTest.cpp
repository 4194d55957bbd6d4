/*
 * Tests the torvos JSON reader and writer. Numbers read back with their stored type, object keys
 * keep their order, nesting is capped at a depth limit, and malformed text reports an offset.
 * Fragments and mutable containers are produced only when ReadOptions ask for them. The writer's
 * compact and pretty output is checked against nlohmann::ordered_json on random documents that
 * RandomDocument builds in parallel in both forms. Values that JSON cannot hold, and text that is
 * not UTF-8, are refused with a write error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "foundation/Json.hpp"

namespace torvos {
namespace {

// Non-fatal checks, so a failed read or write is reported and the test continues with an absent
// value or an empty string.
Value readOk(std::string_view text, const json::ReadOptions& options = {}) {
    Error error;
    Value v = json::read(text, &error, options);
    EXPECT_FALSE(error) << text << ": " << error.localizedDescription();
    return v;
}

std::string writeOk(const Value& v, json::Style style = json::Style::Compact) {
    Error error;
    auto text = json::write(v, style, &error);
    EXPECT_TRUE(text.has_value()) << error.localizedDescription();
    return text.value_or("");
}

TEST(JsonTest, NumbersKeepTheirStoredTypeThroughReadAndWrite) {
    const std::string text =
        R"([9007199254740993,-9223372036854775808,18446744073709551615,-0.0,0.1,)"
        R"(1.7976931348623157e+308,5e-324,true,42])";
    Value v = readOk(text);
    const Array& a = *v.asArray();
    EXPECT_EQ(a.at(0).asNumber()->type(), Number::Type::Int64);
    // Index 0 is 2^53 + 1, which a double cannot hold, so reading it as Int64 proves it was never
    // routed through a double.
    EXPECT_EQ(a.at(0).asNumber()->int64Value(), 9007199254740993LL);  // above 2^53, exact
    EXPECT_EQ(a.at(1).asNumber()->int64Value(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(a.at(2).asNumber()->type(), Number::Type::UInt64);
    EXPECT_EQ(a.at(2).asNumber()->uint64Value(), 18446744073709551615ULL);
    EXPECT_TRUE(std::signbit(a.at(3).asNumber()->doubleValue()));
    EXPECT_EQ(a.at(4).asNumber()->type(), Number::Type::Double);
    // A JSON true comes back as a Number of type Bool, not as a separate kind.
    EXPECT_EQ(a.at(7).asNumber()->type(), Number::Type::Bool);

    // Writing gives back the same text, and reading that gives back equal values.
    const std::string again = writeOk(v);
    // The output keeps "-0.0" with its sign and decimal point and writes both integer extremes
    // digit for digit.
    EXPECT_EQ(again,
              "[9007199254740993,-9223372036854775808,18446744073709551615,-0.0,0.1,"
              "1.7976931348623157e+308,5e-324,true,42]");
    EXPECT_EQ(readOk(again), v);
}

TEST(JsonTest, WrittenFloatsUseTheirOwnShortestText) {
    // 0.1f widened to a double would print as 0.10000000149011612; the writer uses the float's own
    // shortest form, "0.1".
    EXPECT_EQ(writeOk(Value::array({Value(0.1f), Value(std::uint8_t{7}), Value(false)})),
              "[0.1,7,false]");
    EXPECT_EQ(writeOk(Value::array(
                  {Value(Decimal::fromString("12.5")), Value(Decimal::fromString("-3"))})),
              "[12.5,-3]");
}

TEST(JsonTest, NullMarkerRoundTripsAsJsonNull) {
    Value v = readOk(R"({"a":null,"b":[null]})");
    EXPECT_TRUE(v.asDictionary()->get("a").isNull());
    EXPECT_TRUE(v.asDictionary()->get("b").asArray()->at(0).isNull());
    EXPECT_EQ(writeOk(v), R"({"a":null,"b":[null]})");
}

TEST(JsonTest, ObjectsKeepKeyOrderAndDuplicateKeysKeepTheLastValue) {
    // The duplicate "z" keeps the position of its first occurrence but takes the last value, 3.
    Value v = readOk(R"({"z":1,"a":2,"m":{"y":true,"b":false},"z":3})");
    EXPECT_EQ(v.asDictionary()->keys(), (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(v.asDictionary()->get("z"), Value(3));
    EXPECT_EQ(writeOk(v), R"({"z":3,"a":2,"m":{"y":true,"b":false}})");
    EXPECT_EQ(
        writeOk(v, json::Style::Pretty),
        "{\n  \"z\": 3,\n  \"a\": 2,\n  \"m\": {\n    \"y\": true,\n    \"b\": false\n  }\n}");
}

TEST(JsonTest, ContainersAreModifiableOnlyWhenAsked) {
    EXPECT_FALSE(readOk("[1]").isMutable());
    json::ReadOptions options;
    options.mutableContainers = true;
    Value v = readOk(R"({"a":[1]})", options);
    ASSERT_NE(v.asMutableDictionary(), nullptr);
    EXPECT_NE(v.asDictionary()->get("a").asMutableArray(), nullptr);
}

TEST(JsonTest, DepthLimitRefusesDeepNestingWithoutRecursing) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(readOk(nested(512)).isArray());

    Error error;
    // 513 levels is one past the limit; the error is a parse error whose message names 512.
    EXPECT_TRUE(json::read(nested(513), &error).isAbsent());
    EXPECT_EQ(error.code(), json::kParseError);
    EXPECT_NE(error.localizedDescription().find("512"), std::string::npos);

    // A million levels would overflow any recursive parser.
    EXPECT_TRUE(json::read(std::string(1'000'000, '['), &error).isAbsent());
    EXPECT_EQ(error.domain(), json::kErrorDomain);
}

TEST(JsonTest, MalformedTextGivesAnErrorWithTheOffset) {
    Error error;
    EXPECT_TRUE(json::read(R"({"a": tru})", &error).isAbsent());
    EXPECT_EQ(error.code(), json::kParseError);
    EXPECT_NE(error.localizedDescription().find("offset"), std::string::npos)
        << error.localizedDescription();

    // Empty or blank text, a trailing comma, a missing colon, trailing text, top-level scalars
    // without allowFragments, a number that overflows to infinity, invalid UTF-8 and a lone
    // surrogate escape are all refused.
    for (const char* bad : {"", "   ", "[1,]", "{\"a\" 1}", "[1] x", "\"str\"", "42", "null",
                            "[1e999]", "[\"\xff\"]", "{\"a\":\"\\ud800\"}"}) {
        EXPECT_TRUE(json::read(bad, &error).isAbsent()) << bad;
        EXPECT_TRUE(error) << bad;
    }

    // Fragments are accepted only on request.
    json::ReadOptions fragments;
    fragments.allowFragments = true;
    EXPECT_EQ(readOk("\"str\"", fragments), Value("str"));
    EXPECT_TRUE(readOk("null", fragments).isNull());
}

TEST(JsonTest, StringsAreUnescapedAndWrittenBack) {
    Value v = readOk(R"(["a\"b\\c\n\u00e9\ud83d\ude00"])");
    EXPECT_EQ(*v.asArray()->at(0).asString(), "a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80");
    // Writing and reading again gives an equal value, so the writer escapes what the reader
    // unescapes.
    EXPECT_EQ(readOk(writeOk(v)), v);
}

// The writer's output must be exactly nlohmann's dump of the same document:
// random trees of every JSON kind, with escapes, non-ASCII text, integer
// extremes and doubles of every magnitude, compact and indented.
struct RandomDocument {
    // A fixed seed makes every run build the same 500 documents.
    std::mt19937_64 rng{7};

    std::string text() {
        static const std::vector<std::string> pieces = {
            "a",    "Z",    " ",    "\"",       "\\",           "/",
            "\n",   "\r",   "\t",   "\b",       "\f",           std::string(1, '\0'),
            "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
            "key"};
        std::string out;
        // Between zero and five pieces, so empty strings and strings made only of control
        // characters or quotes both occur.
        for (auto n = rng() % 6; n > 0; --n) {
            out += pieces[rng() % pieces.size()];
        }
        return out;
    }

    std::pair<Value, nlohmann::ordered_json> number() {
        switch (rng() % 6) {
            case 0: {
                const auto i = static_cast<std::int64_t>(rng());
                return {Value(i), i};
            }
            case 1: {
                // Setting the top bit puts the value above the int64 range, so it must be written
                // as an unsigned integer.
                const std::uint64_t u = rng() | (1ULL << 63);
                return {Value(u), u};
            }
            case 2: {
                const bool b = rng() & 1;
                return {Value(b), b};
            }
            case 3: {
                // Mantissas in [-500000, 500000) scaled by powers of two from 2^-100 to 2^99 cover
                // both tiny and huge magnitudes.
                const double d = std::ldexp(static_cast<double>(rng() % 1000000) - 500000.0,
                                            static_cast<int>(rng() % 200) - 100);
                return {Value(d), d};
            }
            case 4: {
                // Whole-number doubles test that the writer keeps them as doubles, such as "42.0",
                // rather than as integers.
                const double d = static_cast<double>(rng() % 100);
                return {Value(d), d};
            }
            default: {
                // rng() % 3 - 1 is -1, 0 or 1, so this gives int64 min to min + 2 or max - 2 to
                // max.
                const auto i = static_cast<std::int64_t>(rng() % 3) - 1 +
                               ((rng() & 1) ? std::numeric_limits<std::int64_t>::min() + 1
                                            : std::numeric_limits<std::int64_t>::max() - 1);
                return {Value(i), i};
            }
        }
    }

    std::pair<Value, nlohmann::ordered_json> make(int depth) {
        // From depth 5 on only null, strings and numbers are drawn, so containers stop at depth 4.
        const auto kind = depth > 4 ? rng() % 3 : rng() % 5;
        if (kind == 0) {
            return {Value::null(), nullptr};
        }
        if (kind == 1) {
            std::string s = text();
            return {Value(s), s};
        }
        if (kind == 2) {
            return number();
        }
        const auto count = rng() % 5;
        if (kind == 3) {
            std::vector<Value> items;
            auto expected = nlohmann::ordered_json::array();
            for (std::uint64_t i = 0; i < count; ++i) {
                auto [v, j] = make(depth + 1);
                items.push_back(v);
                expected.push_back(j);
            }
            return {Value::array(items), expected};
        }
        std::vector<std::pair<std::string, Value>> entries;
        auto expected = nlohmann::ordered_json::object();
        for (std::uint64_t i = 0; i < count; ++i) {
            // The index suffix keeps keys unique, so expected[key] never overwrites an entry that
            // the Value dictionary also holds.
            std::string key = text() + std::to_string(i);
            auto [v, j] = make(depth + 1);
            entries.emplace_back(key, v);
            expected[key] = j;
        }
        return {Value::dictionary(entries), expected};
    }
};

TEST(JsonTest, WriterOutputEqualsTheReferenceDump) {
    RandomDocument random;
    for (int i = 0; i < 500; ++i) {
        auto [v, expected] = random.make(0);
        EXPECT_EQ(writeOk(v), expected.dump());
        // nlohmann's dump(2) is the reference for Style::Pretty.
        EXPECT_EQ(writeOk(v, json::Style::Pretty), expected.dump(2));
    }
    EXPECT_EQ(writeOk(Value::array({Value(1e300), Value(-0.0), Value(5e-324), Value(1.0)})),
              "[1e+300,-0.0,5e-324,1.0]");

    // Text that is not UTF-8 is refused exactly where the reference refuses it.
    for (const std::string s :
         {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "\xf5\x80\x80\x80",
          "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "ok\xc3"}) {
        // The reference throws type_error when dumping text it cannot encode; the writer must fail
        // for exactly those inputs.
        bool referenceRefuses = false;
        try {
            (void)nlohmann::json(s).dump();
        } catch (const nlohmann::json::type_error&) {
            referenceRefuses = true;
        }
        EXPECT_EQ(json::write(Value::array({Value(s)})).has_value(), !referenceRefuses)
            << testing::PrintToString(s);
    }
}

TEST(JsonTest, WriterRefusesWhatJsonCannotHold) {
    // NaN, infinity, dates, raw data, decimal NaN, boxed values, invalid UTF-8 and an absent value
    // each have no JSON form.
    const Value refused[] = {
        Value::array({Value(std::nan(""))}),
        Value::array({Value(std::numeric_limits<double>::infinity())}),
        Value::array({Value(Date(0))}),
        Value::array({Value::data(std::vector<std::uint8_t>{1})}),
        Value::array({Value(Decimal::notANumber())}),
        Value::array({Value(Boxed{{0}, "c"})}),
        Value::array({Value(std::string("\xff"))}),
        Value(),
    };
    for (const Value& v : refused) {
        Error error;
        EXPECT_FALSE(json::write(v, json::Style::Compact, &error).has_value()) << v.description();
        EXPECT_EQ(error.code(), json::kWriteError);
        EXPECT_TRUE(error.failureReason().has_value());
    }

    Value deep = Value::mutableArray();
    // Copies of a Value share the same array, so appending through cursor extends the chain rooted
    // at deep.
    Value cursor = deep;
    for (int i = 0; i < 600; ++i) {
        Value next = Value::mutableArray();
        cursor.asMutableArray()->push_back(next);
        cursor = next;
    }
    EXPECT_FALSE(json::write(deep).has_value());
}

}  // namespace
}  // namespace torvos
