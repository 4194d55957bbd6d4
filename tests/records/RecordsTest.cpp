/*
 * Tests small record classes built from parsed JSON. DAStatusObject reports success only for the
 * exact code NoError. DACommandResponse keeps each field only when its JSON type matches and drops
 * unknown keys. The model layer's record classes are expected to be found by name.
 */
#include <gtest/gtest.h>

#include "foundation/Json.hpp"
#include "model/CPropertyAttributes.hpp"
#include "records/DACommandResponse.hpp"
#include "records/DAStatusObject.hpp"

namespace tamsor {
namespace {

using torvos::Value;

// A parse error fails the current test, but the value is still returned, so the caller continues.
Value parse(std::string_view text) {
    torvos::Error error;
    Value v = torvos::json::read(text, &error);
    EXPECT_FALSE(error) << error.localizedDescription();
    return v;
}

TEST(DAStatusObjectTest, StatusSuccessOnlyForNoError) {
    EXPECT_TRUE(
        DAStatusObject::modelWithDictionary(parse(R"({"code":"NoError"})"))->statusSuccess());
    // Case variants, an empty, missing, null or numeric code, another code, and a trailing space
    // all fail the check.
    for (const char* body :
         {R"({"code":"noerror"})", R"({"code":"NOERROR"})", R"({"code":""})", R"({})",
          R"({"code":null})", R"({"code":0})", R"({"code":"RetryRequested","reason":"busy"})",
          R"({"code":"NoError "})"}) {
        EXPECT_FALSE(DAStatusObject::modelWithDictionary(parse(body))->statusSuccess()) << body;
    }
    auto status = DAStatusObject::modelWithDictionary(
        parse(R"({"code":"SessionInvalid","reason":"expired"})"));
    EXPECT_EQ(status->code(), Value(kSessionInvalid));
    EXPECT_EQ(status->reason(), Value("expired"));
    // Changing the code to kNoError after construction makes the object succeed.
    status->setCode(kNoError);
    EXPECT_TRUE(status->statusSuccess());
}

TEST(DACommandResponseTest, FieldsKeepTheirTypes) {
    auto command = DACommandResponse::modelWithDictionary(parse(
        R"({"deviceId":"D-1","command":"RunTest","testId":12,"data":{"k":"v"},"progress":3.5,
            "extra":true})"));
    EXPECT_EQ(command->deviceId(), Value("D-1"));
    EXPECT_EQ(command->command(), Value("RunTest"));
    EXPECT_EQ(command->testId(), Value(12));
    EXPECT_EQ(command->data(), Value::dictionary({{"k", "v"}}));
    EXPECT_EQ(command->progress(), Value(3.5));
    // An unknown key such as "extra" is not kept in the dictionary.
    EXPECT_FALSE(command->dictionary().asDictionary()->contains("extra"));

    // Strings are not turned into numbers, nor arrays into dictionaries.
    auto wrong = DACommandResponse::modelWithDictionary(
        parse(R"({"testId":"12","data":[1],"command":7,"progress":"50"})"));
    // Each field of the wrong JSON type is absent rather than converted, which leaves the
    // dictionary empty.
    EXPECT_TRUE(wrong->testId().isAbsent());
    EXPECT_TRUE(wrong->data().isAbsent());
    EXPECT_TRUE(wrong->command().isAbsent());
    EXPECT_TRUE(wrong->progress().isAbsent());
    EXPECT_TRUE(wrong->dictionary().asDictionary()->empty());
}

// This binary uses no symbol of CJsonModel itself: the model layer's own
// record classes must resolve by name all the same, or a property declared
// with that class would silently become "any object".
TEST(RecordClassNamesTest, ModelLayerRecordClassesAlwaysResolve) {
    for (const char* name : {"CPropertyModel", "CDictionaryModel", "CJsonModel"}) {
        EXPECT_NE(CClass::classNamed(name), nullptr) << name;
    }
    const CClass* cls = nullptr;
    // An object type string naming CJsonModel resolves to an object property and sets cls to the
    // class found by name.
    EXPECT_EQ(CPropertyAttributes::getCPropertyTypeForTypeChars("@\"CJsonModel\"", &cls),
              CPropertyTypeObject);
    EXPECT_EQ(cls, CClass::classNamed("CJsonModel"));
}

}  // namespace
}  // namespace tamsor
