#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Export.hpp"
#include "foundation/KeyedArchive.hpp"
#include "foundation/Value.hpp"
#include "model/CModelClass.hpp"
#include "model/CPropertyAccessors.hpp"

namespace tamsor {

inline constexpr const char* CPropertyModelDefaultDateFormat = "yyyy-MM-dd'T'HH:mm:ssZ";
inline constexpr const char* CSVdelimiterStr = ",";
inline constexpr const char* CSVlineEndingStr = "\n";
inline constexpr const char* CPropertyModelErrorDomain = "CPropertyModelErrorDomain";

// The base of every record class. A record class declares its properties
// (name + attribute string) in a static table handed to its CModelClass; for
// each property marked dynamic ("D") the model layer provides a typed getter
// and setter that convert between the native type and a dynamic value and
// pass it, under the property's storage key, to two storage hooks a subclass
// implements. Every value stored is checked against the property's class;
// values that fail are dropped.
//
// Typed accessors: a record class writes its accessors as one-liners over
// the common path, e.g.
//
//     torvos::Value deviceId() const { return cpm_priv_getValueForProperty("deviceId"); }
//     void setDeviceId(const torvos::Value& v) { cpm_priv_setValue(v, "deviceId"); }
//     bool hasBaseband() const { return typedValue<bool>("hasBaseband"); }
//     void setHasBaseband(bool v) { setTypedValue("hasBaseband", v); }
//
// and the accessors installed at registration can be called by their getter
// and setter names (callGetter / callSetter), where an accessor the class
// writes itself (CModelClass::OwnAccessor) wins.
class TAMSOR_EXPORT CPropertyModel : public torvos::Object, public torvos::Archivable {
  public:
    CPropertyModel() = default;
    ~CPropertyModel() override = default;
    CPropertyModel(const CPropertyModel&) = delete;
    CPropertyModel& operator=(const CPropertyModel&) = delete;

    // The class object of CPropertyModel itself.
    static CModelClass& modelClass();
    // The class object of this object's class.
    virtual CModelClass& objectClass() const { return modelClass(); }

    std::string className() const override { return std::string(objectClass().name()); }
    bool isKindOfClass(std::string_view name) const override;

    // Plain initialisation (runs the class's registration); no values.
    virtual bool init();
    // CPropertyModel reads nothing; subclasses read their storage.
    virtual bool initWithCoder(torvos::KeyedUnarchiver& coder);
    // CPropertyModel writes nothing.
    void encodeWithCoder(torvos::KeyedArchiver& coder) const override;
    // A new, empty object of the same class (subclasses copy their storage).
    virtual std::shared_ptr<CPropertyModel> copy() const;

    // Sets every property found in `dictionary` (under its name, else its
    // storage key) whose value passes validation. True if at least one was set.
    bool setPropertyValuesFromDictionary(const torvos::Value& dictionary);
    // The value to store for `property`, or absent to reject it.
    torvos::Value validatedValue(const torvos::Value& value, std::string_view property) const;

    // The common setter: absent removes the stored value; a value that fails
    // validation is dropped (the old value stays).
    void cpm_priv_setValue(const torvos::Value& value, std::string_view property);
    // The common getter: the stored value (perhaps the null marker) or absent.
    torvos::Value cpm_priv_getValueForProperty(std::string_view property) const;

    // Storage hooks, called with storage keys. CPropertyModel stores nothing.
    virtual void cpm_subclass_priv_setValue(const torvos::Value& value, std::string_view key);
    virtual torvos::Value cpm_subclass_priv_getValueForProperty(std::string_view key) const;

    // The CSV header line and value line of this object's class and values.
    std::optional<std::string> propertyNamesToCSV() const;
    std::optional<std::string> propertyValuesToCSV() const;

    // Typed access through the common path (see CPropertyTypeTraits for the
    // supported types). A missing value or the null marker reads as zero.
    template <typename T>
    T typedValue(std::string_view property) const {
        return CPropertyTypeTraits<T>::fromValue(cpm_priv_getValueForProperty(property));
    }
    template <typename T>
    void setTypedValue(std::string_view property, const T& value) {
        cpm_priv_setValue(CPropertyTypeTraits<T>::toValue(value), property);
    }

    // Calls the accessor registered under a getter or setter name
    // ("deviceId", "setDeviceId:"), searching this object's class and then
    // its superclasses. callGetter gives absent when there is no such getter;
    // callSetter returns false when there is no such setter or the value
    // cannot stand for the property's native type.
    torvos::Value callGetter(std::string_view getterName) const;
    bool callSetter(std::string_view setterName, const torvos::Value& value);

    // "<ClassName: 0x...> " followed by the stored values' description.
    std::string description() const override;

  protected:
    // The stored values' description for description(); "(null)" here.
    virtual std::string storageDescription() const;
    // Validation against parsed attributes (the fast path of validatedValue).
    torvos::Value validated(const torvos::Value& value, const CPropertyAttributes& attributes,
                            CModelClass& cls) const;
};

}  // namespace tamsor
