/*
 * Tests KeyedArchiver and KeyedUnarchiver. A dictionary holding every Value kind, including a
 * custom Archivable object, must round-trip with equal contents, the same number types, the same
 * key order and the same mutability per container. Decoding a custom class needs a factory
 * registered under the name its className returns. The tests also cover scalar keys that are
 * written twice or missing, error reporting for objects that cannot be archived, and refusal of
 * truncated or malformed archives.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/KeyedArchive.hpp"

namespace torvos {
namespace {

class Point : public Object, public Archivable {
  public:
    Point(std::int64_t x, Value label) : x(x), label(std::move(label)) {}
    std::string className() const override { return "TestPoint"; }
    // Comparing both fields lets a decoded Point equal the original by contents in the round-trip
    // check.
    bool isEqual(const Object& other) const override {
        const auto* p = dynamic_cast<const Point*>(&other);
        return p != nullptr && p->x == x && p->label == label;
    }
    // The keys written here must match the ones the registered factory at 588 decodes.
    void encodeWithCoder(KeyedArchiver& coder) const override {
        coder.encodeInt64(x, "x");
        coder.encodeObject(label, "label");
    }
    std::int64_t x;
    Value label;
};

// An Object that is not Archivable, so encoding any value containing one must fail.
class Opaque : public Object {
  public:
    std::string className() const override { return "Opaque"; }
};

TEST(KeyedArchiveTest, EveryValueKindRoundTripsExactly) {
    // The factory must be registered under the name className returns before unarchiving, or the
    // object cannot be rebuilt.
    KeyedUnarchiver::registerClass("TestPoint", [](KeyedUnarchiver& coder) {
        return std::make_shared<Point>(coder.decodeInt64("x"), coder.decodeObject("label"));
    });
    const Value original = Value::mutableDictionary({
        {"string", Value("text")},
        {"bool", Value(true)},
        {"u8", Value(std::uint8_t{250})},
        {"i16", Value(std::int16_t{-300})},
        {"u64", Value(std::uint64_t{18446744073709551615ULL})},
        {"float", Value(0.1f)},
        {"negzero", Value(-0.0)},
        {"decimal", Value(Decimal::fromString("-123.456E-7"))},
        {"nan", Value(Decimal::notANumber())},
        {"date", Value(Date(1234567.25))},
        {"data", Value::data(std::vector<std::uint8_t>{0, 1, 255})},
        {"boxed", Value(Boxed{{1, 2, 3}, "{_Range=QQ}"})},
        {"null", Value::null()},
        {"frozen", Value::array({Value(1), Value::dictionary({{"k", Value("v")}})})},
        {"object", Value(std::make_shared<Point>(7, Value("seven")))},
    });

    Error error;
    const auto bytes = KeyedArchiver::archivedData(original, &error);
    ASSERT_FALSE(error) << error.localizedDescription();
    const Value back = KeyedUnarchiver::unarchivedValue(bytes, &error);
    ASSERT_FALSE(error) << error.localizedDescription();

    EXPECT_EQ(back, original);
    EXPECT_TRUE(back.isMutable());
    const Dictionary& d = *back.asDictionary();
    EXPECT_FALSE(d.get("frozen").isMutable());
    EXPECT_EQ(d.keys(), original.asDictionary()->keys());
    // Every number decodes with the exact stored type it was encoded with, not just an equal
    // value.
    for (const auto& [key, value] : *original.asDictionary()) {
        if (const Number* n = value.asNumber()) {
            EXPECT_EQ(d.get(key).asNumber()->type(), n->type()) << key;
        }
    }
    EXPECT_TRUE(std::signbit(d.get("negzero").asNumber()->doubleValue()));
    EXPECT_TRUE(d.get("nan").asDecimal()->isNaN());
    EXPECT_EQ(d.get("decimal").asDecimal()->description(), "-0.0000123456");
    EXPECT_EQ(d.get("object").objectAs<Point>()->x, 7);
}

TEST(KeyedArchiveTest, ScalarsAndMissingKeys) {
    KeyedArchiver coder;
    coder.encodeInt64(-5, "n");
    coder.encodeBool(true, "flag");
    coder.encodeDouble(2.5, "d");
    coder.encodeInt64(6, "n");  // a key written twice keeps the last value
    KeyedUnarchiver reader(coder.encodedData());
    ASSERT_TRUE(reader.isValid());
    EXPECT_EQ(reader.decodeInt64("n"), 6);
    EXPECT_TRUE(reader.decodeBool("flag"));
    EXPECT_EQ(reader.decodeDouble("d"), 2.5);
    EXPECT_FALSE(reader.containsValue("missing"));
    // A missing key decodes as 0 for integers and as an absent value for objects, rather than
    // failing.
    EXPECT_EQ(reader.decodeInt64("missing"), 0);
    EXPECT_TRUE(reader.decodeObject("missing").isAbsent());
}

TEST(KeyedArchiveTest, ObjectsThatCannotBeArchivedAreReported) {
    KeyedArchiver coder;
    // The unarchivable object is nested inside an array, and the coder still reports the failure
    // with the class name in its error.
    EXPECT_FALSE(coder.encodeObject(Value::array({Value(std::make_shared<Opaque>())}), "a"));
    EXPECT_TRUE(coder.error());
    EXPECT_NE(coder.error().localizedDescription().find("Opaque"), std::string::npos);
}

TEST(KeyedArchiveTest, DamagedArchivesAreRefusedNotTrusted) {
    const auto good = KeyedArchiver::archivedData(
        Value::dictionary({{"list", Value::array({Value("a"), Value(1), Value(2.5)})}}));
    // Every truncation is an error, never a crash or an over-read.
    for (std::size_t n = 0; n < good.size(); ++n) {
        Error error;
        std::span<const std::uint8_t> cut(good.data(), n);
        EXPECT_TRUE(KeyedUnarchiver::unarchivedValue(cut, &error).isAbsent()) << n;
        EXPECT_TRUE(error) << n;
    }
    // A huge declared count is refused before anything is allocated for it.
    std::vector<std::uint8_t> bogus = {'T', 'V', 'K', 'A', 1, 0xff, 0xff, 0xff, 0xff, 0x0f};
    KeyedUnarchiver reader(bogus);
    EXPECT_FALSE(reader.isValid());
    // A reader over an invalid archive still answers decode calls, with defaults.
    EXPECT_EQ(reader.decodeInt64("x"), 0);
}

}  // namespace
}  // namespace torvos
