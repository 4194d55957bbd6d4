/*
 * Parses a property's attribute string into a CPropertyAttributes. attributeValue extracts one
 * attribute by its letter, and getCPropertyTypeForTypeChars maps the type string to a kind and a
 * value class. initWithProperty combines both with the naming rules for accessors.
 * attributesWithProperty simply forwards to it, and each attribute lookup rescans the whole
 * string.
 */
#include "model/CPropertyAttributes.hpp"

#include <cctype>

#include <fmt/format.h>

namespace tamsor {

namespace {

// The characters that end a quoted class name: the closing quote, or the
// start of a protocol list.
constexpr std::string_view kClassNameEnd = "\"<";

bool hasPrefix(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> CPropertyAttributes::attributeValue(std::string_view attributes,
                                                               char letter) {
    std::size_t i = 0;
    while (i < attributes.size()) {
        // One attribute runs to the next comma outside double quotes.
        std::size_t end = i;
        bool quoted = false;
        // A comma inside quotes, as in T@"A,B", is passed over while quoted is true. In
        // T@"String",C the first attribute ends at the comma after the closing quote.
        while (end < attributes.size() && (quoted || attributes[end] != ',')) {
            if (attributes[end] == '"') {
                quoted = !quoted;
            }
            ++end;
        }
        // Only an attribute's first character is compared, and the first match wins. An empty
        // attribute between two commas fails end > i. For C in T@"String",C the value is "".
        if (end > i && attributes[i] == letter) {
            return std::string(attributes.substr(i + 1, end - i - 1));
        }
        // end + 1 steps past the comma; after the last attribute it passes the size and ends the
        // loop.
        i = end + 1;
    }
    return std::nullopt;
}

CPropertyType CPropertyAttributes::getCPropertyTypeForTypeChars(const char* typeChars,
                                                                const CClass** outClass) {
    const CClass* cls = nullptr;
    CPropertyType type = CPropertyTypeUnknown;
    const std::string_view t = typeChars != nullptr ? std::string_view(typeChars) : "";
    const CClass& number = CClass::numberClass();
    const CClass& boxed = CClass::valueClass();

    if (typeChars == nullptr) {
        // not recognised
    } else if (hasPrefix(t, "@")) {
        // A bare @ or an unregistered name gives AnyObject with the root object class, so every
        // object kind gets a class.
        if (hasPrefix(t, "@\"")) {
            std::string_view rest = t.substr(2);
            rest = rest.substr(0, rest.find_first_of(kClassNameEnd));
            cls = CClass::classNamed(rest);
        }
        if (cls != nullptr) {
            type = CPropertyTypeObject;
        } else {
            type = CPropertyTypeAnyObject;
            cls = &CClass::objectClass();
        }
    } else if (hasPrefix(t, "[")) {
        type = CPropertyTypeArray;
    } else if (hasPrefix(t, "{")) {
        // Only the exact range encoding counts as a range; any other struct, such as {_Point=dd},
        // is a plain struct.
        type = t == "{_Range=QQ}" ? CPropertyTypeRange : CPropertyTypeStruct;
        cls = &boxed;
    } else if (hasPrefix(t, "(")) {
        type = CPropertyTypeUnion;
        cls = &boxed;
    } else if (hasPrefix(t, "b")) {
        type = CPropertyTypeBitField;
        cls = &boxed;
    } else {
        // Every other type must equal a whole entry: "q" gives Long, and strings such as "ii" or
        // "^i" stay Unknown with no class.
        struct Exact {
            std::string_view text;
            CPropertyType type;
            const CClass* cls;
        };
        const Exact table[] = {
            {"B", CPropertyTypeBool, &number},          {"s", CPropertyTypeShort, &number},
            {"S", CPropertyTypeUnsignedShort, &number}, {"i", CPropertyTypeInt, &number},
            {"I", CPropertyTypeUnsignedInt, &number},   {"q", CPropertyTypeLong, &number},
            {"Q", CPropertyTypeUnsignedLong, &number},  {"f", CPropertyTypeFloat, &number},
            {"d", CPropertyTypeDouble, &number},        {"^v", CPropertyTypePointer, &boxed},
            {"c", CPropertyTypeChar, &number},          {"C", CPropertyTypeUnsignedChar, &number},
            {"v", CPropertyTypeVoid, nullptr},          {"*", CPropertyTypeCString, &boxed},
            {"#", CPropertyTypeClass, &boxed},          {":", CPropertyTypeSelector, &boxed},
        };
        for (const Exact& e : table) {
            if (t == e.text) {
                type = e.type;
                cls = e.cls;
                break;
            }
        }
    }
    if (outClass != nullptr) {
        *outClass = cls;
    }
    return type;
}

std::shared_ptr<CPropertyAttributes> CPropertyAttributes::attributesWithProperty(
    const PropertyDescriptor* property) {
    return initWithProperty(property);
}

std::shared_ptr<CPropertyAttributes> CPropertyAttributes::initWithProperty(
    const PropertyDescriptor* property) {
    if (property == nullptr) {
        return nullptr;
    }
    auto a = std::make_shared<CPropertyAttributes>();
    // A missing or empty name returns attributes left at their defaults: Unknown type, empty
    // getter name, no setter.
    if (property->name == nullptr || *property->name == '\0') {
        return a;
    }
    a->name_ = property->name;
    const std::string_view attributes =
        property->attributes != nullptr ? std::string_view(property->attributes) : "";
    auto has = [&](char letter) { return attributeValue(attributes, letter).has_value(); };

    a->dynamic_ = has('D');
    a->getterName_ = attributeValue(attributes, 'G').value_or(a->name_);
    if (has('R')) {
        a->readonly_ = true;
        a->setterName_.reset();
    } else {
        a->readonly_ = false;
        if (auto custom = attributeValue(attributes, 'S')) {
            a->setterName_ = std::move(*custom);
        } else {
            // The name is non-empty here, so name_[0] and substr(1) are valid; enabled gives
            // setEnabled:.
            std::string rest = a->name_.substr(1);
            const char first =
                static_cast<char>(std::toupper(static_cast<unsigned char>(a->name_[0])));
            a->setterName_ = fmt::format("set{}{}:", first, rest);
        }
    }
    auto type = attributeValue(attributes, 'T');
    if (!type || type->empty()) {
        a->typeStr_.reset();
        a->propClass_ = nullptr;
        a->getterType_.reset();
        a->setterType_.reset();
        a->type_ = CPropertyTypeUnknown;
    } else {
        // Both signatures are built before typeStr_ takes the string by move: type B gives B@: for
        // the getter and v@:B for the setter.
        a->type_ = getCPropertyTypeForTypeChars(type->c_str(), &a->propClass_);
        a->getterType_ = fmt::format("{}@:", *type);
        a->setterType_ = fmt::format("v@:{}", *type);
        a->typeStr_ = std::move(type);
    }
    // When both C and & are present, copy wins.
    a->memoryPolicy_ = has('C') ? 2 : has('&') ? 1 : 0;
    a->nonatomic_ = has('N');
    a->weak_ = has('W');
    return a;
}

}  // namespace tamsor
