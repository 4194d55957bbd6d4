#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Export.hpp"
#include "model/CClass.hpp"

namespace tamsor {

// Domain of this class's errors (no operation reports one).
inline constexpr const char* CPropertyAttributesErrorDomain = "CCPropertyAttributesErrorDomain";

// A property as a class declares it: its name and its attribute string, a
// comma-separated list of one-letter attributes with optional values, the
// type ("T") first: `T@"String",C,D`, `TB,N,GisPrimaryDevice,VprimaryDevice`.
struct TAMSOR_EXPORT PropertyDescriptor {
    const char* name;
    const char* attributes;
};

// The value kind of a property.
enum CPropertyType : std::int64_t {
    CPropertyTypeUnknown = 0,
    CPropertyTypeBool = 1,
    CPropertyTypeShort = 2,
    CPropertyTypeUnsignedShort = 3,
    CPropertyTypeInt = 4,
    CPropertyTypeUnsignedInt = 5,
    CPropertyTypeLong = 6,
    CPropertyTypeUnsignedLong = 7,
    CPropertyTypeLongLong = 8,
    CPropertyTypeUnsignedLongLong = 9,
    CPropertyTypeFloat = 10,
    CPropertyTypeDouble = 11,
    CPropertyTypePointer = 12,
    CPropertyTypeObject = 13,
    CPropertyTypeAnyObject = 14,
    CPropertyTypeReserved15 = 15,
    CPropertyTypeStruct = 16,
    CPropertyTypeRange = 17,
    CPropertyTypeReserved18 = 18,
    CPropertyTypeChar = 19,
    CPropertyTypeUnsignedChar = 20,
    CPropertyTypeVoid = 21,
    CPropertyTypeCString = 22,
    CPropertyTypeClass = 23,
    CPropertyTypeSelector = 24,
    CPropertyTypeUnion = 25,
    CPropertyTypeArray = 26,
    CPropertyTypeBitField = 27,
};

// One property descriptor, parsed: what a stored value must be, how the
// property is held, and the names and signatures of its accessors.
class TAMSOR_EXPORT CPropertyAttributes {
  public:
    // The kind named by a type string, and (when `outClass` is given) the class
    // a value must belong to (nullptr where the kind has none). A null
    // `typeChars` is not recognised.
    static CPropertyType getCPropertyTypeForTypeChars(const char* typeChars,
                                                      const CClass** outClass = nullptr);

    static std::shared_ptr<CPropertyAttributes> attributesWithProperty(
        const PropertyDescriptor* property);
    // Null without a descriptor.
    static std::shared_ptr<CPropertyAttributes> initWithProperty(
        const PropertyDescriptor* property);
    // Always null: attributes are only made from a descriptor.
    static std::shared_ptr<CPropertyAttributes> init() { return initWithProperty(nullptr); }

    // The value of attribute `letter` in an attribute string: absent when the
    // letter is not there, "" for a letter without a value. A comma inside
    // double quotes does not end a value.
    static std::optional<std::string> attributeValue(std::string_view attributes, char letter);

    const std::string& name() const noexcept { return name_; }
    void setName(std::string v) { name_ = std::move(v); }
    CPropertyType type() const noexcept { return type_; }
    void setType(CPropertyType v) noexcept { type_ = v; }
    bool readonly() const noexcept { return readonly_; }
    void setReadonly(bool v) noexcept { readonly_ = v; }
    bool nonatomic() const noexcept { return nonatomic_; }
    void setNonatomic(bool v) noexcept { nonatomic_ = v; }
    bool weak() const noexcept { return weak_; }
    void setWeak(bool v) noexcept { weak_ = v; }
    bool dynamic() const noexcept { return dynamic_; }
    void setDynamic(bool v) noexcept { dynamic_ = v; }
    // 0 plain assignment, 1 strong ("&"), 2 copy ("C").
    std::int64_t memoryPolicy() const noexcept { return memoryPolicy_; }
    void setMemoryPolicy(std::int64_t v) noexcept { memoryPolicy_ = v; }
    const CClass* propClass() const noexcept { return propClass_; }
    void setPropClass(const CClass* v) noexcept { propClass_ = v; }
    const std::optional<std::string>& typeStr() const noexcept { return typeStr_; }
    void setTypeStr(std::optional<std::string> v) { typeStr_ = std::move(v); }
    const std::string& getterName() const noexcept { return getterName_; }
    void setGetterName(std::string v) { getterName_ = std::move(v); }
    const std::optional<std::string>& setterName() const noexcept { return setterName_; }
    void setSetterName(std::optional<std::string> v) { setterName_ = std::move(v); }
    const std::optional<std::string>& getterType() const noexcept { return getterType_; }
    void setGetterType(std::optional<std::string> v) { getterType_ = std::move(v); }
    const std::optional<std::string>& setterType() const noexcept { return setterType_; }
    void setSetterType(std::optional<std::string> v) { setterType_ = std::move(v); }

  private:
    std::string name_;
    CPropertyType type_ = CPropertyTypeUnknown;
    bool readonly_ = false;
    bool nonatomic_ = false;
    bool weak_ = false;
    bool dynamic_ = false;
    std::int64_t memoryPolicy_ = 0;
    const CClass* propClass_ = nullptr;
    std::optional<std::string> typeStr_;
    std::string getterName_;
    std::optional<std::string> setterName_;
    std::optional<std::string> getterType_;
    std::optional<std::string> setterType_;
};

}  // namespace tamsor
