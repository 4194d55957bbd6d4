/*
 * Exercises CPropertyModel through the record classes in TestRecords. The areas covered are
 * registration of dynamic properties into a per-class attribute map, typed accessors that
 * round-trip native values through the stored dictionary, validation that drops values of the
 * wrong class, option-controlled parsing of strings, shared formatters, translated dictionary
 * keys, CSV output, accessor lookup by selector name, and concurrent use of a fresh class. Each
 * record keeps its values in a dictionary reachable through dictionary(). Options, column orders
 * and translations live on the shared CModelClass object, so the fixtures reset them after each
 * test that changes them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "TestRecords.hpp"
#include "model/CPropertyModel.hpp"

namespace tamsor {
namespace {

using test::ChildRecord;
using test::DayRecord;
using test::OwnAccessorRecord;
using test::RowRecord;
using test::TypesRecord;
using torvos::Value;

// Returns the elements of an array Value as strings, using a marker for elements that are not
// strings. A Value that is not an array gives an empty vector.
std::vector<std::string> names(const Value& array) {
    std::vector<std::string> out;
    if (const torvos::Array* a = array.asArray()) {
        for (const Value& v : *a) {
            out.push_back(v.stringOr("<not a string>"));
        }
    }
    return out;
}

// TypesRecord declares 28 descriptors. "local" lacks D and "untyped" lacks T, which leaves 26
// names in declaration order, from "name" to "fixed".
TEST(CPropertyModelRegistrationTest, MapsDynamicTypedPropertiesOnly) {
    auto list = names(TypesRecord::modelClass().propertyNames());
    EXPECT_EQ(list.size(), 26u);
    EXPECT_EQ(list.front(), "name");
    EXPECT_EQ(list.back(), "fixed");
    EXPECT_EQ(std::count(list.begin(), list.end(), "local"), 0);    // not dynamic
    EXPECT_EQ(std::count(list.begin(), list.end(), "untyped"), 0);  // no type
    // Stable across calls: header and value lines are built from separate calls.
    EXPECT_EQ(names(TypesRecord::modelClass().propertyNames()), list);

    auto attributes = TypesRecord::modelClass().dictionaryOfModelAttributes();
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size(), 26u);

    // CPropertyModel itself has no record; CDictionaryModel has an empty map.
    EXPECT_FALSE(CPropertyModel::modelClass().dictionaryOfModelAttributes());
    // With no property names, the result is an absent Value rather than an empty array.
    EXPECT_TRUE(CPropertyModel::modelClass().propertyNames().isAbsent());
    EXPECT_TRUE(CDictionaryModel::modelClass().dictionaryOfModelAttributes()->empty());
}

// ChildRecord redeclares "name" as a Number, but the map keeps the superclass's String attributes.
// "parent" resolves to the TypesRecord class object because that class is registered under its
// name.
TEST(CPropertyModelRegistrationTest, SuperclassDeclarationWinsAndSubclassesAreKindOf) {
    const auto* name = ChildRecord::modelClass().attributesForProperty("name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->propClass(), &CClass::stringClass());
    const auto* parent = ChildRecord::modelClass().attributesForProperty("parent");
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->type(), CPropertyTypeObject);
    EXPECT_EQ(parent->propClass(), &TypesRecord::modelClass());

    auto child = CDictionaryModel::modelWithDictionary<ChildRecord>();
    // The kind-of check walks the superclass chain through TypesRecord and CPropertyModel up to
    // "Object". It never matches a sibling class such as RowRecord.
    EXPECT_TRUE(child->isKindOfClass("ChildRecord"));
    EXPECT_TRUE(child->isKindOfClass("TypesRecord"));
    EXPECT_TRUE(child->isKindOfClass("CPropertyModel"));
    EXPECT_TRUE(child->isKindOfClass("Object"));
    EXPECT_FALSE(child->isKindOfClass("RowRecord"));

    // A record-class property takes records of that class and its subclasses only.
    child->cpm_priv_setValue(Value(std::shared_ptr<torvos::Object>(child)), "parent");
    EXPECT_TRUE(child->cpm_priv_getValueForProperty("parent").isObject());
    auto row = CDictionaryModel::modelWithDictionary<RowRecord>();
    // A RowRecord is not kind of TypesRecord, so the value is dropped and the earlier parent
    // stays.
    child->cpm_priv_setValue(Value(std::shared_ptr<torvos::Object>(row)), "parent");
    EXPECT_EQ(child->cpm_priv_getValueForProperty("parent").asObject(), child.get());
    child->cpm_priv_setValue(Value(), "parent");  // break the cycle
}

// A dynamic struct property other than the range type has no accessor pair.
// setDynamicGetterAndSetter therefore returns the unsupported-type code, and initialize() ends the
// process with a message naming the class.
TEST(CPropertyModelRegistrationDeathTest, UnsupportedDynamicTypeStopsTheProcess) {
    static constexpr PropertyDescriptor kBad[] = {
        {"fine", "T@\"String\",C,D"},
        {"origin", "T{Point=dd},D"},
    };
    static CModelClass& bad = *new CModelClass(
        "BadStructRecord", &CDictionaryModel::modelClass(), kBad,
        []() -> std::shared_ptr<CPropertyModel> { return std::make_shared<CDictionaryModel>(); });
    EXPECT_EQ(bad.setDynamicGetterAndSetter(), kCPropertyModelUnsupportedType);
    EXPECT_DEATH(bad.initialize(),
                 "An unsupported property type was declared for class "
                 "BadStructRecord");

    // Every type without an accessor pair fails the same way; a non-dynamic
    // property of such a type is fine.
    static const char* const kTypes[] = {"v", "(U=ii)", "[4i]", "b3", "l"};
    static const char* const kAttributes[] = {"Tv,D", "T(U=ii),D", "T[4i],D", "Tb3,D", "Tl,D"};
    // Each class is named after its type string. Only "x" is dynamic, while "y" is a struct marked
    // N without D and does not cause the failure. No instance is ever made, so a null factory is
    // enough here.
    for (std::size_t i = 0; i < std::size(kTypes); ++i) {
        // Class objects register themselves by name and live for the process.
        auto* one = new PropertyDescriptor[2]{{"x", kAttributes[i]}, {"y", "T{P=dd},N"}};
        auto* cls = new CModelClass(kTypes[i], &CDictionaryModel::modelClass(), {one, 2}, nullptr);
        EXPECT_EQ(cls->setDynamicGetterAndSetter(), kCPropertyModelUnsupportedType) << kTypes[i];
    }
}

// Values sit at the edges of their ranges: 65535 for u16, 4000000000 above the int32 range,
// 18000000000000000000 above the int64 maximum, -100 for s8 and 200 for u8. The C string is
// compared by address, not by contents.
TEST(CPropertyModelAccessorTest, EveryTypeRoundTripsThroughTheCommonPath) {
    auto r = CDictionaryModel::modelWithDictionary<TypesRecord>();
    r->setTypedValue("flag", true);
    r->setTypedValue<short>("s16", -12345);
    r->setTypedValue<unsigned short>("u16", 65535);
    r->setTypedValue<int>("s32", -2000000000);
    r->setTypedValue<unsigned int>("u32", 4000000000u);
    r->setTypedValue<long>("s64", -9000000000000000000L);
    r->setTypedValue<unsigned long>("u64", 18000000000000000000UL);
    r->setTypedValue<float>("f32", 1.5f);
    r->setTypedValue<double>("f64", 0.1);
    r->setTypedValue<signed char>("s8", -100);
    r->setTypedValue<unsigned char>("u8", 200);
    int target = 7;
    r->setTypedValue<void*>("pointer", &target);
    const char* text = "static text";
    r->setTypedValue("text", text);
    r->setTypedValue<const CClass*>("kind", &TypesRecord::modelClass());
    r->setTypedValue("action", CSelector{"doThis:"});
    r->setTypedValue("span", CRange{3, 9});

    EXPECT_TRUE(r->typedValue<bool>("flag"));
    EXPECT_EQ(r->typedValue<short>("s16"), -12345);
    EXPECT_EQ(r->typedValue<unsigned short>("u16"), 65535);
    EXPECT_EQ(r->typedValue<int>("s32"), -2000000000);
    EXPECT_EQ(r->typedValue<unsigned int>("u32"), 4000000000u);
    EXPECT_EQ(r->typedValue<long>("s64"), -9000000000000000000L);
    EXPECT_EQ(r->typedValue<unsigned long>("u64"), 18000000000000000000UL);
    EXPECT_EQ(r->typedValue<float>("f32"), 1.5f);
    EXPECT_EQ(r->typedValue<double>("f64"), 0.1);
    EXPECT_EQ(r->typedValue<signed char>("s8"), -100);
    EXPECT_EQ(r->typedValue<unsigned char>("u8"), 200);
    EXPECT_EQ(r->typedValue<void*>("pointer"), &target);
    EXPECT_EQ(r->typedValue<const char*>("text"), text);
    EXPECT_EQ(r->typedValue<const CClass*>("kind"), &TypesRecord::modelClass());
    EXPECT_EQ(r->typedValue<CSelector>("action").name, "doThis:");
    EXPECT_EQ(r->typedValue<CRange>("span"), (CRange{3, 9}));

    // Stored as numbers of the native type, and as boxed values.
    EXPECT_EQ(r->cpm_priv_getValueForProperty("s16").asNumber()->type(),
              torvos::Number::Type::Int16);
    EXPECT_EQ(r->cpm_priv_getValueForProperty("span").asBoxed()->typeString, "{_Range=QQ}");
    // Zero is stored as a number, never as a removal.
    r->setTypedValue<int>("s32", 0);
    EXPECT_TRUE(r->dictionary().asDictionary()->contains("s32"));
}

// An unset property reads as zero of its native type. An explicit null marker stays in storage as
// null, yet a typed read still yields zero; an object property returns the null itself.
TEST(CPropertyModelAccessorTest, MissingOrNullMarkerReadsAsZero) {
    auto r = CDictionaryModel::modelWithDictionary<TypesRecord>();
    EXPECT_FALSE(r->typedValue<bool>("flag"));
    EXPECT_EQ(r->typedValue<double>("f64"), 0.0);
    EXPECT_EQ(r->typedValue<void*>("pointer"), nullptr);
    EXPECT_EQ(r->typedValue<CRange>("span"), CRange{});

    r->cpm_priv_setValue(Value::null(), "flag");
    r->cpm_priv_setValue(Value::null(), "span");
    r->cpm_priv_setValue(Value::null(), "name");
    EXPECT_TRUE(r->cpm_priv_getValueForProperty("flag").isNull());
    EXPECT_FALSE(r->flag());
    EXPECT_EQ(r->typedValue<CRange>("span"), CRange{});
    EXPECT_TRUE(r->name().isNull());

    // A boxed value of another type never reads as a pointer.
    r->cpm_priv_setValue(Value(torvos::Boxed{{1, 2, 3, 4, 5, 6, 7, 8}, "*"}), "pointer");
    EXPECT_EQ(r->typedValue<void*>("pointer"), nullptr);
    // A number property holding a decimal number reads its value.
    r->cpm_priv_setValue(Value(torvos::Decimal::fromString("-42")), "s64");
    EXPECT_EQ(r->typedValue<long>("s64"), -42);
}

// A string offered to the Number property "count" fails validation, so 5 is kept. The number 42
// offered to "name" is dropped, and since nothing was stored before, the property stays absent.
TEST(CPropertyModelValidationTest, WrongClassesAreDroppedAndTheNullMarkerKept) {
    auto r = CDictionaryModel::modelWithDictionary<TypesRecord>();
    r->setCount(5);
    r->setCount("6");  // a string is not a number: the old value stays
    EXPECT_EQ(r->count(), Value(5));
    r->setName(42);
    EXPECT_TRUE(r->name().isAbsent());
    r->setName("device");
    // Setting an absent value removes the key from the backing dictionary instead of storing a
    // marker.
    r->setName(Value());  // absent removes
    EXPECT_TRUE(r->name().isAbsent());
    EXPECT_FALSE(r->dictionary().asDictionary()->contains("name"));

    // A number property takes decimal numbers; a decimal property no plain numbers.
    r->setCount(Value(torvos::Decimal::fromString("2.5")));
    EXPECT_TRUE(r->count().isDecimal());
    r->cpm_priv_setValue(Value(2.5), "amount");
    EXPECT_TRUE(r->cpm_priv_getValueForProperty("amount").isAbsent());

    // "Any object" takes everything; a boolean is a number.
    r->cpm_priv_setValue(Value::data(std::vector<std::uint8_t>{1}), "anything");
    EXPECT_TRUE(r->cpm_priv_getValueForProperty("anything").isData());
    r->cpm_priv_setValue(Value(true), "count");
    EXPECT_EQ(r->count(), Value(true));

    // Names without an entry in the attribute map are dropped.
    r->cpm_priv_setValue("x", "local");
    r->cpm_priv_setValue("x", "untyped");
    r->cpm_priv_setValue("x", "");
    EXPECT_TRUE(r->validatedValue(Value("x"), "local").isAbsent());
    EXPECT_TRUE(r->validatedValue(Value::null(), "local").isNull());
    EXPECT_FALSE(r->dictionary().asDictionary()->contains("local"));

    // Read-only properties have a getter and are filled from dictionaries.
    auto fixed = CDictionaryModel::modelWithDictionary<TypesRecord>(
        Value::dictionary({{"fixed", "set once"}}));
    EXPECT_EQ(fixed->callGetter("fixed"), Value("set once"));
    EXPECT_FALSE(fixed->callSetter("setFixed:", Value("again")));
}

// Options live on the shared class object, so this fixture resets them to 0 to keep them from
// leaking into later tests.
class CPropertyModelOptionsTest : public ::testing::Test {
  protected:
    void TearDown() override { TypesRecord::modelClass().setOptions(0); }
};

// With options 0, strings offered to Number and Date properties are dropped.
TEST_F(CPropertyModelOptionsTest, StringsAreParsedOnlyWhenTheOptionSaysSo) {
    CModelClass& cls = TypesRecord::modelClass();
    auto r = CDictionaryModel::modelWithDictionary<TypesRecord>();
    r->setCount("42");
    EXPECT_TRUE(r->count().isAbsent());
    r->cpm_priv_setValue("2020-01-02T03:04:05+0000", "when");
    EXPECT_TRUE(r->cpm_priv_getValueForProperty("when").isAbsent());

    // The number option has value 2, which is bit 1. It parses numbers and decimals but not dates.
    // "4x2" does not parse, so 42 stays, while an unparsable decimal is stored as NaN instead of
    // being dropped.
    cls.setOptions(CModelClass::kOptionParseNumbers);
    EXPECT_EQ(cls.options(), 2u);
    r->setCount("42");
    EXPECT_EQ(r->count(), Value(42));
    r->setCount("4x2");
    EXPECT_EQ(r->count(), Value(42));
    r->cpm_priv_setValue("1.25e1", "amount");
    EXPECT_EQ(r->cpm_priv_getValueForProperty("amount").asDecimal()->description(), "12.5");
    r->cpm_priv_setValue("twelve", "amount");  // a decimal that does not parse is NaN
    EXPECT_TRUE(r->cpm_priv_getValueForProperty("amount").asDecimal()->isNaN());
    r->cpm_priv_setValue("2020-01-02T03:04:05+0000", "when");  // dates need bit 0
    EXPECT_TRUE(r->cpm_priv_getValueForProperty("when").isAbsent());

    // setOptions replaces the whole mask, so after this line numbers no longer parse. 1577934245
    // is 1577836800 for 2020-01-01 UTC, plus 86400 for one day, plus 10800 for three hours, plus
    // 245 seconds.
    cls.setOptions(CModelClass::kOptionParseDates);
    // Lower-case letters are upper-cased before parsing.
    r->cpm_priv_setValue("2020-01-02t03:04:05+0000", "when");
    auto when = r->cpm_priv_getValueForProperty("when").asDate();
    ASSERT_TRUE(when);
    EXPECT_EQ(when->timeIntervalSince1970(), 1577934245.0);
    r->setCount("7");  // numbers need bit 1
    EXPECT_EQ(r->count(), Value(42));
    // An impossible date fails to parse, so the date stored earlier is kept.
    r->cpm_priv_setValue("2020-13-45T99:04:05+0000", "when");
    EXPECT_EQ(r->cpm_priv_getValueForProperty("when").asDate(), when);
}

// The default pattern writes the zone as a numeric offset, so "+0100" parses to one hour earlier.
// Parsing must consume the whole string: trailing text, "12abc" and empty input all fail. Numbers
// print with no grouping, and the full uint64 maximum survives. "1,5" is NaN because the comma is
// not accepted.
TEST(CPropertyModelConversionTest, SharedFormatters) {
    CModelClass& cls = TypesRecord::modelClass();
    EXPECT_EQ(cls.dateFormatString(), "yyyy-MM-dd'T'HH:mm:ssZ");
    EXPECT_EQ(cls.stringFromDate(torvos::Date(1577934245.0)), "2020-01-02T03:04:05+0000");
    EXPECT_EQ(cls.dateFromString("2020-01-02T03:04:05+0100")->timeIntervalSince1970(),
              1577934245.0 - 3600);
    EXPECT_FALSE(cls.dateFromString(""));
    EXPECT_FALSE(cls.dateFromString("2020-01-02T03:04:05+0000 trailing"));

    EXPECT_EQ(cls.numberFromString("-17"), torvos::Number(-17));
    EXPECT_FALSE(cls.numberFromString(""));
    EXPECT_FALSE(cls.numberFromString("12abc"));
    EXPECT_EQ(cls.stringFromNumber(torvos::Number(12345)), "12345");  // no grouping
    EXPECT_EQ(cls.stringFromNumber(torvos::Number(std::uint64_t{18446744073709551615ULL})),
              "18446744073709551615");

    EXPECT_FALSE(cls.decimalNumberFromString(""));
    EXPECT_EQ(cls.decimalNumberFromString("1e3")->description(), "1000");
    EXPECT_TRUE(cls.decimalNumberFromString("1,5")->isNaN());
    EXPECT_EQ(cls.stringFromDecimalNumber(torvos::Decimal::fromString("-0.5")), "-0.5");

    // A class's own pattern.
    EXPECT_EQ(DayRecord::modelClass().stringFromDate(torvos::Date(1577934245.0)), "02.01.2020");
    DayRecord::modelClass().setOptions(CModelClass::kOptionParseDates);
    auto day = CDictionaryModel::modelWithDictionary<DayRecord>(
        Value::dictionary({{"day", "31.12.1999"}}));
    EXPECT_EQ(day->cpm_priv_getValueForProperty("day").asDate()->timeIntervalSince1970(),
              946598400.0);
    DayRecord::modelClass().setOptions(0);

    // CPropertyModel itself has no formatters.
    EXPECT_FALSE(CPropertyModel::modelClass().stringFromDate(torvos::Date(0)));
    EXPECT_FALSE(CPropertyModel::modelClass().numberFromString("1"));
}

// Absent Values restore the default column order, the default print names and no key translation.
class RowRecordTest : public ::testing::Test {
  protected:
    void TearDown() override {
        CModelClass& cls = RowRecord::modelClass();
        cls.setOrderedPropertyNames(Value());
        cls.setOrderedPrintNames(Value());
        cls.setTranslationDictionary(Value());
    }
};

// Filling returns false when no value gets stored. That covers an unknown key, an empty
// dictionary, a Value that is not a dictionary, and a number offered for the String property
// "first".
TEST_F(RowRecordTest, FillingFromDictionariesAndTranslatedKeys) {
    CModelClass& cls = RowRecord::modelClass();
    auto r = CDictionaryModel::modelWithDictionary<RowRecord>();
    EXPECT_FALSE(r->setPropertyValuesFromDictionary(Value::dictionary({{"other", "x"}})));
    EXPECT_FALSE(r->setPropertyValuesFromDictionary(Value::dictionary()));
    EXPECT_FALSE(r->setPropertyValuesFromDictionary(Value("not a dictionary")));
    EXPECT_FALSE(r->setPropertyValuesFromDictionary(Value::dictionary({{"first", 1}})));
    EXPECT_TRUE(r->dictionary().asDictionary()->empty());

    // After translation, "second" is read from and written under "2nd" in the backing dictionary,
    // while callers still use the property name.
    cls.setTranslationDictionary(Value::dictionary({{"second", "2nd"}}));
    EXPECT_EQ(cls.getTranslationDictionary(), Value::dictionary({{"second", "2nd"}}));
    EXPECT_TRUE(r->setPropertyValuesFromDictionary(
        Value::dictionary({{"2nd", "by key"}, {"first", "by name"}})));
    EXPECT_EQ(r->dictionary(), Value::dictionary({{"first", "by name"}, {"2nd", "by key"}}));
    EXPECT_EQ(r->cpm_priv_getValueForProperty("second"), Value("by key"));
    // The property name is looked up before the translated key.
    r->setPropertyValuesFromDictionary(Value::dictionary({{"2nd", "key"}, {"second", "name"}}));
    EXPECT_EQ(r->cpm_priv_getValueForProperty("second"), Value("name"));
    r->cpm_priv_setValue("set", "second");
    EXPECT_EQ(r->dictionary().asDictionary()->get("2nd"), Value("set"));
}

// By default the columns follow declaration order, and a missing value is written as a single
// space. An ordered-names array picks which columns appear and in what order.
TEST_F(RowRecordTest, CsvLines) {
    CModelClass& cls = RowRecord::modelClass();
    auto r = CDictionaryModel::modelWithDictionary<RowRecord>(
        Value::dictionary({{"first", "a"}, {"third", "c"}}));
    EXPECT_EQ(r->propertyNamesToCSV(), "first,second,third\n");
    EXPECT_EQ(r->propertyValuesToCSV(), "a, ,c\n");

    cls.setOrderedPropertyNames(Value::array({"third", "first"}));
    EXPECT_EQ(r->propertyNamesToCSV(), "third,first\n");
    EXPECT_EQ(r->propertyValuesToCSV(), "c,a\n");

    cls.setOrderedPrintNames(Value::array({"Third", Value::null(), "First"}));
    EXPECT_EQ(r->propertyNamesToCSV(), "Third,First\n");
    cls.setOrderedPrintNames(Value::array({"Third", "First", Value::null()}));
    EXPECT_EQ(r->propertyNamesToCSV(), "Third,First,\n");

    // Texts holding the delimiter, a quote or a line break are quoted.
    cls.setOrderedPrintNames(Value::array({"Size, in MB", "Plain"}));
    r->cpm_priv_setValue("say \"hi\"", "third");
    r->cpm_priv_setValue("two\nlines", "first");
    EXPECT_EQ(r->propertyNamesToCSV(), "\"Size, in MB\",Plain\n");
    EXPECT_EQ(r->propertyValuesToCSV(), "\"say \"\"hi\"\"\",\"two\nlines\"\n");
    r->cpm_priv_setValue(Value::null(), "third");
    EXPECT_EQ(r->propertyValuesToCSV(), " ,\"two\nlines\"\n");

    // CPropertyModel has no names, so no lines.
    auto root = CPropertyModel::modelClass().newInstance();
    EXPECT_FALSE(root->propertyNamesToCSV());
    EXPECT_FALSE(root->propertyValuesToCSV());
}

// callSetter and callGetter find accessors by their selector names. isReady is reached only under
// its custom name. An unset s16 returns an Int16 zero, and the span struct goes in as a boxed
// value built by CPropertyTypeTraits.
TEST(CPropertyModelAccessorTest, AccessorsByNameAndOwnAccessorsWin) {
    auto child = CDictionaryModel::modelWithDictionary<ChildRecord>();
    EXPECT_TRUE(child->callSetter("setName:", Value("inherited")));
    EXPECT_EQ(child->callGetter("name"), Value("inherited"));
    EXPECT_TRUE(child->callSetter("setReady:", Value(true)));
    EXPECT_EQ(child->callGetter("isReady"), Value(true));
    EXPECT_TRUE(child->callGetter("ready").isAbsent());           // the getter has a custom name
    EXPECT_EQ(child->callGetter("s16"), Value(std::int16_t{0}));  // zero of the native type
    EXPECT_TRUE(child->callSetter("setSpan:", CPropertyTypeTraits<CRange>::toValue({1, 2})));
    EXPECT_EQ(child->typedValue<CRange>("span"), (CRange{1, 2}));
    // A value that cannot stand for the native type is refused.
    EXPECT_FALSE(child->callSetter("setS16:", Value("12")));
    EXPECT_FALSE(child->callSetter("setSpan:", Value(3)));
    EXPECT_TRUE(child->callGetter("local").isAbsent());
    EXPECT_FALSE(child->callSetter("setLocal:", Value("x")));

    // The class's own getter replaces the common one, adding "own:" on read while storage keeps
    // the raw text. Its null setter leaves the common setter in place.
    auto own = CDictionaryModel::modelWithDictionary<OwnAccessorRecord>();
    EXPECT_TRUE(own->callSetter("setTitle:", Value("Report")));
    EXPECT_EQ(own->callGetter("title"), Value("own:Report"));
    EXPECT_EQ(own->cpm_priv_getValueForProperty("title"), Value("Report"));
}

// Used by one test only, so that its first use happens there.
class RacedRecord : public CDictionaryModel {
  public:
    // Built once on the first call. The factory lambda makes newInstance produce a RacedRecord.
    static CModelClass& modelClass() {
        static constexpr PropertyDescriptor kProps[] = {{"value", "T@\"Number\",&,D"},
                                                        {"label", "T@\"String\",C,D"}};
        static CModelClass& cls = *new CModelClass(
            "RacedRecord", &CDictionaryModel::modelClass(), kProps,
            []() -> std::shared_ptr<CPropertyModel> { return std::make_shared<RacedRecord>(); });
        return cls;
    }
    CModelClass& objectClass() const override { return modelClass(); }
};

// Eight threads each run 50 iterations, so all 400 checks must pass. Each iteration must keep its
// unique number in "value", drop the number given to the String property "label", and format a
// number and the epoch date correctly on a class first used here.
TEST(CPropertyModelConcurrencyTest, FirstUseAndFormattersFromManyThreads) {
    CModelClass& raced = RacedRecord::modelClass();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto r = std::dynamic_pointer_cast<CDictionaryModel>(raced.newInstance());
                r->initWithDictionary(Value::dictionary({{"value", t * 1000 + i}, {"label", 1}}));
                const bool valueKept =
                    r->cpm_priv_getValueForProperty("value") == Value(t * 1000 + i);
                const bool labelDropped = r->cpm_priv_getValueForProperty("label").isAbsent();
                const bool formatted =
                    raced.stringFromNumber(torvos::Number(i)) == std::to_string(i) &&
                    raced.stringFromDate(torvos::Date(0)) == "1970-01-01T00:00:00+0000";
                if (valueKept && labelDropped && formatted) {
                    ++good;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(good.load(), 400);
}

}  // namespace
}  // namespace tamsor
