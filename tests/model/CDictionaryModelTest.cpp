/*
 * Tests for the dictionary-backed record. Each test builds a TypesRecord or CJsonModel through
 * CDictionaryModel::modelWithDictionary and then reads it back through dictionary(), the typed
 * accessors and the raw property getter. Building a record keeps only the entries that pass
 * validation. copy() runs the stored entries through validation again. Keyed archiving stores the
 * storage under one fixed key and restores it. The Value returned by internalDictionary() writes
 * through to the record, so changes made to it directly show up in later reads.
 */
#include <gtest/gtest.h>

#include "TestRecords.hpp"
#include "foundation/Json.hpp"
#include "foundation/KeyedArchive.hpp"
#include "model/CJsonModel.hpp"

namespace tamsor {
namespace {

using test::RowRecord;
using test::TypesRecord;
using torvos::Value;

// Of the eleven parsed entries, six survive. s16, when, unknown, local and amount are dropped,
// while the null items and the nested info and anything values are kept as they are.
TEST(CDictionaryModelTest, RecordFromParsedJsonGivesBackExactlyTheValidEntries) {
    torvos::Error error;
    const Value parsed = torvos::json::read(
        R"({"name":"probe","count":3,"flag":true,"s16":"12","info":{"a":[1,2]},
            "items":null,"when":"2020-01-01T00:00:00+0000","unknown":"x","local":"y",
            "amount":1.5,"anything":[null]})",
        &error);
    ASSERT_FALSE(error) << error.localizedDescription();
    // A record must come back even though some of the input entries are rejected.
    auto r = CDictionaryModel::modelWithDictionary<TypesRecord>(parsed);
    ASSERT_TRUE(r);
    // info is compared with the very value taken from the parse, so the nested dictionary must
    // come through unchanged.
    const Value expected = Value::dictionary({{"name", "probe"},
                                              {"count", 3},
                                              {"items", Value::null()},
                                              {"info", parsed.asDictionary()->get("info")},
                                              {"anything", Value::array({Value::null()})},
                                              {"flag", true}});
    EXPECT_EQ(r->dictionary(), expected);
    EXPECT_TRUE(r->name() == Value("probe"));
    EXPECT_TRUE(r->flag());
    // A kept null reads back as null through the raw getter, not as an absent value.
    EXPECT_TRUE(r->cpm_priv_getValueForProperty("items").isNull());
    // s16 was dropped, so the typed read of the missing entry yields zero.
    EXPECT_EQ(r->typedValue<short>("s16"), 0);

    // The result is a copy that cannot be changed, and the source is untouched.
    EXPECT_EQ(r->dictionary().asMutableDictionary(), nullptr);
    // The parsed value still holds eleven entries, so filtering does not remove the rejected keys
    // from its input.
    EXPECT_EQ(parsed.asDictionary()->size(), 11u);

    // Records made without values, or from something else, are empty.
    for (const Value& empty : {Value(), Value::null(), Value::dictionary(), Value("text")}) {
        auto e = CDictionaryModel::modelWithDictionary<TypesRecord>(empty);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->dictionary().asDictionary()->empty());
    }
}

// Writes made through internalDictionary() skip validation, but copy() validates the stored
// entries again, so the foreign key and the bad count are missing from the copy.
TEST(CDictionaryModelTest, CopiesValidateAgainAndKeepTheClass) {
    auto r = CDictionaryModel::modelWithDictionary<TypesRecord>(
        Value::dictionary({{"name", "probe"}, {"count", 1}}));
    // Values put straight into the storage bypass validation.
    Value storage = r->internalDictionary();
    storage.asMutableDictionary()->set("foreign", "kept here only");
    storage.asMutableDictionary()->set("count", "not a number");
    // The raw getter returns the unvalidated string, which shows that it reads the storage
    // directly.
    EXPECT_EQ(r->cpm_priv_getValueForProperty("count"), Value("not a number"));

    // copy() returns a base pointer, and the cast checks that the copy kept the dynamic class
    // TypesRecord.
    auto copy = std::dynamic_pointer_cast<TypesRecord>(r->copy());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), r.get());
    // Only name survives: foreign is not a known property, and count now holds a string.
    EXPECT_EQ(copy->dictionary(), Value::dictionary({{"name", "probe"}}));

    // The copy's storage is its own.
    copy->setName("changed");
    EXPECT_EQ(r->name(), Value("probe"));
}

// Archiving and restoring a record keeps its entries, the exact width of count, and a struct set
// through setTypedValue. The restored storage also accepts writes.
TEST(CDictionaryModelTest, ArchiveRoundTripUnderTheStorageKey) {
    auto r = CDictionaryModel::modelWithDictionary<TypesRecord>(Value::dictionary(
        {{"name", "probe"}, {"count", std::int16_t{7}}, {"items", Value::null()}}));
    // The CRange is set after construction through the typed setter, so it must also survive the
    // archive.
    r->setTypedValue("span", CRange{4, 2});

    torvos::KeyedArchiver archiver;
    r->encodeWithCoder(archiver);
    ASSERT_FALSE(archiver.error());
    const auto bytes = archiver.encodedData();
    torvos::KeyedUnarchiver reader(bytes);
    // The coder call writes the storage under this fixed key, which the test pins down.
    EXPECT_TRUE(reader.containsValue("com.velmora.CDictionaryModel.internalDictionary"));

    torvos::Error error;
    const Value restored = torvos::KeyedUnarchiver::unarchivedValue(
        torvos::KeyedArchiver::archivedData(Value(std::shared_ptr<torvos::Object>(r))), &error);
    ASSERT_FALSE(error);
    auto back = restored.objectAs<TypesRecord>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dictionary(), r->dictionary());
    // count was given as a 16-bit integer, and the restored number keeps that type instead of
    // widening.
    EXPECT_EQ(back->cpm_priv_getValueForProperty("count").asNumber()->type(),
              torvos::Number::Type::Int16);
    EXPECT_EQ(back->typedValue<CRange>("span"), (CRange{4, 2}));
    // The restored storage is writable, unlike the value that dictionary() returns.
    back->setName("writable again");
    EXPECT_EQ(back->name(), Value("writable again"));
}

// A record whose storage was cleared archives and restores as a record that still has no storage.
// Its writes are ignored, its reads are absent and its description prints (null).
TEST(CDictionaryModelTest, ArchiveWithoutStorageGivesARecordWithoutStorage) {
    auto r = CDictionaryModel::modelWithDictionary<TypesRecord>();
    // Setting an absent value removes the storage altogether, rather than leaving an empty
    // dictionary.
    r->setInternalDictionary(Value());
    EXPECT_TRUE(r->dictionary().isAbsent());

    const Value restored = torvos::KeyedUnarchiver::unarchivedValue(
        torvos::KeyedArchiver::archivedData(Value(std::shared_ptr<torvos::Object>(r))));
    auto back = restored.objectAs<TypesRecord>();
    ASSERT_TRUE(back);
    // With no storage, the setter has nowhere to write, so name stays absent.
    back->setName("ignored");
    EXPECT_TRUE(back->name().isAbsent());
    EXPECT_TRUE(back->dictionary().isAbsent());
    EXPECT_NE(back->description().find("(null)"), std::string::npos);
    // A copy of it is an empty, working record.
    auto copy = std::dynamic_pointer_cast<TypesRecord>(back->copy());
    copy->setName("works");
    EXPECT_EQ(copy->name(), Value("works"));
}

TEST(CDictionaryModelTest, StorageReplacementAndDescription) {
    auto r = CDictionaryModel::modelWithDictionary<TypesRecord>();
    // An unmodifiable dictionary becomes a modifiable copy; values are not validated.
    const Value frozen = Value::dictionary({{"name", 5}});
    // The frozen dictionary is copied into mutable storage, and name keeps the number 5.
    r->setInternalDictionary(frozen);
    r->setTypedValue("flag", true);
    // frozen still has one entry, because the flag write went to the record's own copy.
    EXPECT_EQ(frozen.asDictionary()->size(), 1u);
    EXPECT_EQ(r->dictionary(), Value::dictionary({{"name", 5}, {"flag", true}}));

    const std::string text = r->description();
    // rfind at position 0 checks for a prefix: the description must start with the class name in
    // angle brackets.
    EXPECT_EQ(text.rfind("<TypesRecord: ", 0), 0u) << text;
    // The bool true is printed as 1 in a key = value; entry.
    EXPECT_NE(text.find("flag = 1;"), std::string::npos) << text;

    // A non-dictionary value leaves the record with no storage at all.
    r->setInternalDictionary(Value("not a dictionary"));
    EXPECT_TRUE(r->internalDictionary().isAbsent());
}

// CJsonModel keeps none of the given keys, so its dictionary stays empty. It still counts as a
// kind of CDictionaryModel and reports its own class name.
TEST(CDictionaryModelTest, JsonModelIsAnEmptyDictionaryModel) {
    auto m = CDictionaryModel::modelWithDictionary<CJsonModel>(Value::dictionary({{"a", 1}}));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->dictionary().asDictionary()->empty());
    EXPECT_TRUE(m->isKindOfClass("CDictionaryModel"));
    // Looking up the class by name returns the same object that modelClass() returns.
    EXPECT_EQ(CClass::classNamed("CJsonModel"), &CJsonModel::modelClass());
    EXPECT_EQ(m->className(), "CJsonModel");
}

}  // namespace
}  // namespace tamsor
