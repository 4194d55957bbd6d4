/*
 * Keeps a process-wide, mutex-guarded map from class names to class objects, seeded with the ten
 * built-in classes on first use and extended by registerClass. Built-in classes are function-local
 * statics whose superclass pointers form a tree rooted at "Object". isInstance maps each class's
 * kind to the value kinds it accepts, and record classes defer to the value's object. classNamed
 * first makes the layer's own record classes so they can be found by name.
 */
#include "model/CClass.hpp"

#include <map>
#include <mutex>
#include <string>

#include "model/CJsonModel.hpp"

namespace tamsor {

namespace {

// std::less<> lets the map be searched with a string_view without building a std::string.
struct Registry {
    std::mutex mutex;
    std::map<std::string, const CClass*, std::less<>> classes;
};

Registry& registry() {
    // Built-ins are inserted inside the initializer, so they are present before any lookup or
    // registration; the static initializer runs only once even under concurrent first calls.
    static Registry* r = [] {
        auto* created = new Registry;  // lives for the process, past static destruction
        for (const CClass* builtin :
             {&CClass::objectClass(), &CClass::stringClass(), &CClass::numberClass(),
              &CClass::decimalNumberClass(), &CClass::dateClass(), &CClass::dataClass(),
              &CClass::arrayClass(), &CClass::dictionaryClass(), &CClass::valueClass(),
              &CClass::nullClass()}) {
            created->classes.emplace(std::string(builtin->name()), builtin);
        }
        return created;
    }();
    return *r;
}

}  // namespace

bool CClass::isSubclassOfClass(const CClass& other) const noexcept {
    // Walks the superclass chain up to the root, comparing addresses; DecimalNumber reaches
    // Number, then Value, then Object.
    for (const CClass* c = this; c != nullptr; c = c->superclass_) {
        if (c == &other) {
            return true;
        }
    }
    return false;
}

bool CClass::isInstance(const torvos::Value& value) const noexcept {
    using K = torvos::Value::Kind;
    const K k = value.kind();
    switch (kind_) {
        case Kind::Object:
            return k != K::Absent;
        case Kind::String:
            return k == K::String;
        case Kind::Number:
            return k == K::Number || k == K::Decimal;
        case Kind::DecimalNumber:
            return k == K::Decimal;
        case Kind::Date:
            return k == K::Date;
        case Kind::Data:
            return k == K::Data;
        case Kind::Array:
            return k == K::Array;
        case Kind::Dictionary:
            return k == K::Dictionary;
        case Kind::Value:
            return k == K::Boxed || k == K::Number || k == K::Decimal;
        case Kind::Null:
            return k == K::Null;
        // A record class matches any value whose object reports itself as kind of this class's
        // name, which covers subclasses too.
        case Kind::Record: {
            const torvos::Object* object = value.asObject();
            return object != nullptr && object->isKindOfClass(name());
        }
    }
    // Reached only for a kind value outside the enumeration.
    return false;
}

const CClass* CClass::classNamed(std::string_view name) {
    // The library is linked statically: a record class whose object file no
    // one references would never be made, and its name would not resolve.
    // Making the layer's own record classes here pulls them in.
    static const bool modelClassesMade = [] {
        CJsonModel::modelClass();  // and its superclasses
        return true;
    }();
    (void)modelClassesMade;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.classes.find(name);
    return it == r.classes.end() ? nullptr : it->second;
}

bool CClass::registerClass(const CClass& cls) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // emplace never overwrites; registering the same object twice still returns true, while a
    // different object under a taken name returns false.
    auto [it, inserted] = r.classes.emplace(std::string(cls.name()), &cls);
    return inserted || it->second == &cls;
}

const CClass& CClass::objectClass() {
    static const CClass c("Object", nullptr, Kind::Object);
    return c;
}
const CClass& CClass::valueClass() {
    // Each built-in takes its superclass by calling that class's accessor, so the superclass is
    // always constructed first.
    static const CClass c("Value", &objectClass(), Kind::Value);
    return c;
}
const CClass& CClass::numberClass() {
    static const CClass c("Number", &valueClass(), Kind::Number);
    return c;
}
const CClass& CClass::decimalNumberClass() {
    static const CClass c("DecimalNumber", &numberClass(), Kind::DecimalNumber);
    return c;
}
const CClass& CClass::stringClass() {
    static const CClass c("String", &objectClass(), Kind::String);
    return c;
}
const CClass& CClass::dateClass() {
    static const CClass c("Date", &objectClass(), Kind::Date);
    return c;
}
const CClass& CClass::dataClass() {
    static const CClass c("Data", &objectClass(), Kind::Data);
    return c;
}
const CClass& CClass::arrayClass() {
    static const CClass c("Array", &objectClass(), Kind::Array);
    return c;
}
const CClass& CClass::dictionaryClass() {
    static const CClass c("Dictionary", &objectClass(), Kind::Dictionary);
    return c;
}
const CClass& CClass::nullClass() {
    static const CClass c("Null", &objectClass(), Kind::Null);
    return c;
}

}  // namespace tamsor
