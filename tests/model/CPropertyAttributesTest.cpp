/*
 * Checks how CPropertyAttributes turns a property name and its comma-separated attribute string
 * into a parsed description: value type, resolved class, memory policy, flags, accessor names and
 * accessor type strings. The parse helper wraps each name/attribute pair in a PropertyDescriptor
 * and calls attributesWithProperty, and each test then reads the result through its getters. The
 * static helpers getCPropertyTypeForTypeChars and attributeValue are also called directly, and
 * further tests cover null or missing parts.
 */
#include <gtest/gtest.h>

#include "model/CPropertyAttributes.hpp"

namespace tamsor {
namespace {

// Builds the descriptor on the stack and hands its address to the factory. A null name or null
// attributes are passed through unchanged so that tests can probe those cases.
std::shared_ptr<CPropertyAttributes> parse(const char* name, const char* attributes) {
    const PropertyDescriptor d{name, attributes};
    return CPropertyAttributes::attributesWithProperty(&d);
}

// The string holds type T, copy C and dynamic D. With no G or S entry, the getter is the property
// name and the setter is "set" plus the capitalised name plus a colon.
TEST(CPropertyAttributesTest, CopiedDynamicStringProperty) {
    auto a = parse("deviceId", "T@\"String\",C,D");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name(), "deviceId");
    EXPECT_EQ(a->type(), CPropertyTypeObject);
    EXPECT_EQ(a->propClass(), &CClass::stringClass());
    EXPECT_EQ(a->memoryPolicy(), 2);
    EXPECT_TRUE(a->dynamic());
    EXPECT_FALSE(a->readonly());
    EXPECT_FALSE(a->nonatomic());
    EXPECT_EQ(a->getterName(), "deviceId");
    EXPECT_EQ(a->setterName(), "setDeviceId:");
    EXPECT_EQ(a->typeStr(), "@\"String\"");
    // The getter type is the type string followed by "@:", and the setter type is "v@:" followed
    // by the type string.
    EXPECT_EQ(a->getterType(), "@\"String\"@:");
    EXPECT_EQ(a->setterType(), "v@:@\"String\"");
}

// G replaces only the getter name, so the setter is still derived from the property name. V leaves
// both names alone, and with no memory flag the policy is 0.
TEST(CPropertyAttributesTest, CustomAccessorNamesAndFlags) {
    auto a = parse("primaryDevice", "TB,N,GisPrimaryDevice,VprimaryDevice");
    EXPECT_EQ(a->type(), CPropertyTypeBool);
    EXPECT_EQ(a->propClass(), &CClass::numberClass());
    EXPECT_EQ(a->getterName(), "isPrimaryDevice");
    EXPECT_EQ(a->setterName(), "setPrimaryDevice:");
    EXPECT_TRUE(a->nonatomic());
    EXPECT_FALSE(a->dynamic());
    EXPECT_EQ(a->memoryPolicy(), 0);

    // S gives the setter name exactly as written, colon included.
    auto custom = parse("count", "Tq,SupdateCount:,W");
    EXPECT_EQ(custom->setterName(), "updateCount:");
    EXPECT_TRUE(custom->weak());

    // Read-only wins over a custom setter.
    auto readonly = parse("count", "Tq,R,SupdateCount:");
    EXPECT_TRUE(readonly->readonly());
    EXPECT_FALSE(readonly->setterName().has_value());

    // Copy wins over strong.
    EXPECT_EQ(parse("x", "T@,&,C")->memoryPolicy(), 2);
}

// A quoted class name that is not registered falls back to the generic object class with the
// any-object type. Strong (&) gives memory policy 1.
TEST(CPropertyAttributesTest, ObjectClassesResolveByRegisteredName) {
    auto unknown = parse("thing", "T@\"NoSuchClass\",&");
    EXPECT_EQ(unknown->type(), CPropertyTypeAnyObject);
    EXPECT_EQ(unknown->propClass(), &CClass::objectClass());
    EXPECT_EQ(unknown->memoryPolicy(), 1);

    // Each call below overwrites cls through the out-parameter.
    const CClass* cls = nullptr;
    EXPECT_EQ(CPropertyAttributes::getCPropertyTypeForTypeChars("@?", &cls),
              CPropertyTypeAnyObject);
    EXPECT_EQ(cls, &CClass::objectClass());
    EXPECT_EQ(CPropertyAttributes::getCPropertyTypeForTypeChars("@", &cls), CPropertyTypeAnyObject);
    // A protocol list after the class name is not part of the name.
    EXPECT_EQ(CPropertyAttributes::getCPropertyTypeForTypeChars("@\"Dictionary<Proto>\"", &cls),
              CPropertyTypeObject);
    EXPECT_EQ(cls, &CClass::dictionaryClass());
    EXPECT_EQ(CPropertyAttributes::getCPropertyTypeForTypeChars("@\"DecimalNumber\"", &cls),
              CPropertyTypeObject);
    EXPECT_EQ(cls, &CClass::decimalNumberClass());
}

// The table shows the mapping. Numeric codes map to the number class, and pointer, C string,
// class, selector, struct, union and bit-field codes map to the boxed value class. Void and arrays
// get no class. An exact "{_Range=QQ}" is the range type, but trailing text makes it a plain
// struct. "^v" is a pointer while "^i" and "^vv" are unknown.
TEST(CPropertyAttributesTest, ClassifiesEveryTypeString) {
    struct Case {
        const char* text;
        CPropertyType type;
        const CClass* cls;
    };
    const CClass* number = &CClass::numberClass();
    const CClass* boxed = &CClass::valueClass();
    const Case cases[] = {
        {"B", CPropertyTypeBool, number},           {"s", CPropertyTypeShort, number},
        {"S", CPropertyTypeUnsignedShort, number},  {"i", CPropertyTypeInt, number},
        {"I", CPropertyTypeUnsignedInt, number},    {"q", CPropertyTypeLong, number},
        {"Q", CPropertyTypeUnsignedLong, number},   {"f", CPropertyTypeFloat, number},
        {"d", CPropertyTypeDouble, number},         {"c", CPropertyTypeChar, number},
        {"C", CPropertyTypeUnsignedChar, number},   {"^v", CPropertyTypePointer, boxed},
        {"*", CPropertyTypeCString, boxed},         {"#", CPropertyTypeClass, boxed},
        {":", CPropertyTypeSelector, boxed},        {"v", CPropertyTypeVoid, nullptr},
        {"{_Range=QQ}", CPropertyTypeRange, boxed}, {"{_Range=QQ}x", CPropertyTypeStruct, boxed},
        {"{Point=dd}", CPropertyTypeStruct, boxed}, {"(Either=iq)", CPropertyTypeUnion, boxed},
        {"b4", CPropertyTypeBitField, boxed},       {"[4i]", CPropertyTypeArray, nullptr},
        {"l", CPropertyTypeUnknown, nullptr},       {"^i", CPropertyTypeUnknown, nullptr},
        {"^vv", CPropertyTypeUnknown, nullptr},     {"", CPropertyTypeUnknown, nullptr},
    };
    for (const Case& c : cases) {
        const CClass* cls = &CClass::nullClass();  // must be overwritten
        EXPECT_EQ(CPropertyAttributes::getCPropertyTypeForTypeChars(c.text, &cls), c.type)
            << c.text;
        EXPECT_EQ(cls, c.cls) << c.text;
    }
    // The single-argument form with a null string still yields the unknown type.
    EXPECT_EQ(CPropertyAttributes::getCPropertyTypeForTypeChars(nullptr), CPropertyTypeUnknown);
}

// A null name yields an object whose attributes were not read at all: D is present, yet dynamic is
// false and there is no type string. A missing T entry leaves the flags readable but produces no
// type or accessor type strings.
TEST(CPropertyAttributesTest, MissingPartsGiveZeroValues) {
    EXPECT_EQ(CPropertyAttributes::init(), nullptr);
    EXPECT_EQ(CPropertyAttributes::initWithProperty(nullptr), nullptr);

    auto unnamed = parse(nullptr, "T@\"String\",C,D");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->name(), "");
    EXPECT_FALSE(unnamed->dynamic());
    EXPECT_FALSE(unnamed->typeStr().has_value());
    EXPECT_EQ(unnamed->getterName(), "");

    auto untyped = parse("value", "D,N");
    EXPECT_TRUE(untyped->dynamic());
    EXPECT_EQ(untyped->type(), CPropertyTypeUnknown);
    EXPECT_FALSE(untyped->typeStr().has_value());
    EXPECT_FALSE(untyped->getterType().has_value());
    EXPECT_FALSE(untyped->setterType().has_value());
    EXPECT_EQ(untyped->setterName(), "setValue:");
}

// A value runs from just after its letter to the next comma outside double quotes, so "A,B" stays
// whole. A letter with no text gives an empty string and an absent letter gives nullopt. The B
// inside the quotes is not found, and an empty entry between commas is skipped.
TEST(CPropertyAttributesTest, AttributeValuesRespectQuotes) {
    EXPECT_EQ(CPropertyAttributes::attributeValue("T@\"A,B\",C,D", 'T'), "@\"A,B\"");
    EXPECT_EQ(CPropertyAttributes::attributeValue("T@\"A,B\",C,D", 'C'), "");
    EXPECT_EQ(CPropertyAttributes::attributeValue("T@\"A,B\",C,D", 'B'), std::nullopt);
    EXPECT_EQ(CPropertyAttributes::attributeValue("Tq,,GgetIt", 'G'), "getIt");
}

}  // namespace
}  // namespace tamsor
