#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/Export.hpp"
#include "foundation/Value.hpp"
#include "model/CClass.hpp"
#include "model/CPropertyAccessors.hpp"
#include "model/CPropertyAttributes.hpp"

namespace tamsor {

class CPropertyModel;

// The parsed dynamic properties of a record class, by name, in the order
// registration met them.
using CAttributeList =
    std::vector<std::pair<std::string, std::shared_ptr<const CPropertyAttributes>>>;

// Registration result codes (setDynamicGetterAndSetter).
inline constexpr std::int64_t kCPropertyModelRegistrationSuccess = -1000;
inline constexpr std::int64_t kCPropertyModelUnsupportedType = -1001;
inline constexpr std::int64_t kCPropertyModelNoGetter = -1002;
inline constexpr std::int64_t kCPropertyModelNoSetter = -1003;
inline constexpr std::int64_t kCPropertyModelOutOfMemory = -1004;

// The class object of a record class (CPropertyModel and every class derived
// from it). It holds what the class declares (its property descriptors, its
// own accessors, how to make an instance) and the class's record, made at the
// class's first use: the attribute map, the installed accessors, the options,
// the orderings, the translation dictionary and the shared formatters. The
// class operations of CPropertyModel are members of this object:
// `DADeviceModel::modelClass().setOptions(2)`.
//
// Class objects are made once per class and live for the process. Every
// operation is thread-safe; each runs the class's registration first.
class TAMSOR_EXPORT CModelClass : public CClass {
  public:
    using Factory = std::shared_ptr<CPropertyModel> (*)();

    // An accessor the class writes itself, under a getter or setter name
    // ("isReady", "setReady:"); exactly one of the two functions is set. An
    // own accessor wins over the one the model layer would install.
    struct OwnAccessor {
        const char* name;
        torvos::Value (*getter)(const CPropertyModel&);
        bool (*setter)(CPropertyModel&, const torvos::Value&);
    };

    // `superclass` is nullptr only for CPropertyModel. `dateFormatString`
    // overrides the date pattern (nullptr: the default). Makes the class
    // known by name (CClass::classNamed) and to the keyed unarchiver.
    CModelClass(const char* name, CModelClass* superclass,
                std::span<const PropertyDescriptor> properties, Factory factory,
                const char* dateFormatString = nullptr,
                std::span<const OwnAccessor> ownAccessors = {});
    ~CModelClass() override;

    CModelClass* modelSuperclass() const noexcept { return modelSuperclass_; }
    std::span<const PropertyDescriptor> declaredProperties() const noexcept { return properties_; }
    std::span<const OwnAccessor> ownAccessors() const noexcept { return ownAccessors_; }
    bool isRootModelClass() const noexcept { return modelSuperclass_ == nullptr; }

    // A new object of this class without storage (not yet initialised).
    std::shared_ptr<CPropertyModel> newInstance();

    // Registration: runs once, before any other use of the class, even under
    // concurrent first use. A wrongly declared class stops the process. Does
    // nothing for CPropertyModel itself.
    void initialize();

    std::int64_t setDynamicGetterAndSetter();
    // A copy of the attribute map; empty before registration (and always for
    // CPropertyModel).
    std::optional<CAttributeList> dictionaryOfModelAttributes();
    // An array of the attribute map's names, the same order on every call;
    // absent without an attribute map.
    torvos::Value propertyNames();

    // Arrays of names (orderedPrintNames may hold the null marker to skip a
    // column) and a dictionary of property name -> storage key. Each setter
    // stores an unmodifiable copy (absent clears); each getter returns it.
    void setOrderedPropertyNames(const torvos::Value& names);
    torvos::Value orderedPropertyNames();
    void setOrderedPrintNames(const torvos::Value& names);
    torvos::Value orderedPrintNames();
    void setTranslationDictionary(const torvos::Value& translation);
    torvos::Value getTranslationDictionary();

    // Bit 0: strings are parsed into dates; bit 1: strings are parsed into
    // numbers and decimal numbers.
    static constexpr std::uint64_t kOptionParseDates = 1;
    static constexpr std::uint64_t kOptionParseNumbers = 2;
    void setOptions(std::uint64_t options);
    std::uint64_t options();

    // The pattern of the class's date formatter.
    std::string dateFormatString() const;

    // Conversions through the class's shared formatters, each under the
    // process-wide lock of its formatter kind. Texts are upper-cased before
    // parsing; empty texts and classes without the formatter give nothing.
    std::optional<torvos::Date> dateFromString(std::string_view text);
    std::optional<std::string> stringFromDate(torvos::Date date);
    std::optional<torvos::Number> numberFromString(std::string_view text);
    std::optional<std::string> stringFromNumber(const torvos::Number& number);
    // Not-a-number for a text that does not parse; nothing for an empty one.
    std::optional<torvos::Decimal> decimalNumberFromString(std::string_view text);
    std::optional<std::string> stringFromDecimalNumber(const torvos::Decimal& number);

    // ---- for CPropertyModel

    // The parsed attributes of a registered property, or nullptr.
    const CPropertyAttributes* attributesForProperty(std::string_view name);
    // The registered properties in map order (empty without a map).
    std::span<const std::pair<std::string, std::shared_ptr<const CPropertyAttributes>>>
    attributeEntries();
    // The storage key of a property: its translation when the class has one
    // for it, else the name. `scratch` holds a translated key.
    std::string_view storageKey(std::string_view name, std::string& scratch);
    // How many keys a fresh storage dictionary should be prepared for.
    std::size_t expectedKeyCount();

    // The accessor installed on (or written by) this class under `name`;
    // nullptr when the class has none of its own (superclasses not searched).
    struct Accessor {
        const OwnAccessor* own = nullptr;
        const CAccessorPair* pair = nullptr;
        std::string property;
        bool setter = false;
    };
    std::optional<Accessor> accessorNamed(std::string_view name, bool setter);

  private:
    struct AttributeMap;
    struct Formatters;

    void registerNow();
    void install(const CPropertyAttributes& attributes, const CAccessorPair* pair);
    const AttributeMap* attributeMap();

    CModelClass* modelSuperclass_;
    std::span<const PropertyDescriptor> properties_;
    Factory factory_;
    const char* dateFormatString_;
    std::span<const OwnAccessor> ownAccessors_;

    std::once_flag once_;
    std::atomic<bool> registered_{false};

    std::mutex mapMutex_;
    std::unique_ptr<AttributeMap> ownedMap_;
    std::atomic<const AttributeMap*> map_{nullptr};

    std::unique_ptr<Formatters> formatters_;  // written once, during registration

    std::atomic<std::uint64_t> options_{0};
    std::atomic<bool> hasTranslation_{false};
    std::mutex settingsMutex_;
    torvos::Value orderedPropertyNames_;
    torvos::Value orderedPrintNames_;
    torvos::Value translation_;

    std::mutex installedMutex_;
    std::unordered_map<std::string, Accessor> installed_;
};

}  // namespace tamsor
