#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/Export.hpp"
#include "foundation/Value.hpp"

namespace tamsor {

// A class as the model layer sees it: a registered name, a superclass and a
// membership test for dynamic values. The built-in classes name the kinds of
// torvos::Value ("String", "Number", ...); record classes (CModelClass) add
// themselves under their own names. Class objects live for the process and
// are compared by address.
class TAMSOR_EXPORT CClass {
  public:
    // Which value kinds a built-in class stands for; Record for record classes.
    enum class Kind : std::uint8_t {
        Object,  // the root: every value but absent
        String,
        Number,         // numbers and decimal numbers
        DecimalNumber,  // decimal numbers only
        Date,
        Data,
        Array,
        Dictionary,
        Value,  // boxed values, and numbers (which are boxed values too)
        Null,
        Record,
    };

    CClass(const char* name, const CClass* superclass, Kind kind) noexcept
        : name_(name), superclass_(superclass), kind_(kind) {}
    virtual ~CClass() = default;
    CClass(const CClass&) = delete;
    CClass& operator=(const CClass&) = delete;

    std::string_view name() const noexcept { return name_; }
    const CClass* superclass() const noexcept { return superclass_; }
    Kind kind() const noexcept { return kind_; }

    // Whether this class is `other` or derives from it.
    bool isSubclassOfClass(const CClass& other) const noexcept;
    // Whether `value` belongs to this class or to one of its subclasses.
    bool isInstance(const torvos::Value& value) const noexcept;

    // The class registered under `name`, or nullptr. Thread-safe.
    static const CClass* classNamed(std::string_view name);
    // Adds a class to the registry under its name. Returns false (and changes
    // nothing) when another class already holds the name. Thread-safe.
    static bool registerClass(const CClass& cls);

    // The built-in classes, registered under their names.
    static const CClass& objectClass();
    static const CClass& stringClass();
    static const CClass& numberClass();
    static const CClass& decimalNumberClass();
    static const CClass& dateClass();
    static const CClass& dataClass();
    static const CClass& arrayClass();
    static const CClass& dictionaryClass();
    static const CClass& valueClass();
    static const CClass& nullClass();

  private:
    const char* name_;
    const CClass* superclass_;
    Kind kind_;
};

}  // namespace tamsor
