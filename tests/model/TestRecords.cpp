/*
 * Defines the record classes that the model tests use. Each class has a table of property names
 * with attribute strings, and a modelClass() that creates its CModelClass once from a name, a
 * superclass, that table and a factory lambda. DayRecord also passes a date pattern, and
 * OwnAccessorRecord passes a table of its own accessors. A namespace-scope array calls every
 * modelClass() during static initialisation, so each class can be looked up by name before any
 * test runs. For example, kChildProperties resolves "TypesRecord" as a class through this lookup.
 */
#include "TestRecords.hpp"

#include <array>

namespace tamsor::test {

namespace {

// Covers every type code the accessors support, plus a custom getter ("ready"), a read-only
// property ("fixed"), a non-dynamic property ("local") and one with no type ("untyped"). The last
// two stay out of the attribute map.
constexpr PropertyDescriptor kTypesProperties[] = {
    {"name", "T@\"String\",C,D"},
    {"count", "T@\"Number\",&,D"},
    {"amount", "T@\"DecimalNumber\",&,D"},
    {"when", "T@\"Date\",&,D"},
    {"payload", "T@\"Data\",&,D"},
    {"items", "T@\"Array\",&,D"},
    {"info", "T@\"Dictionary\",C,D"},
    {"anything", "T@,&,D"},
    {"flag", "TB,D"},
    {"s16", "Ts,D"},
    {"u16", "TS,D"},
    {"s32", "Ti,D"},
    {"u32", "TI,D"},
    {"s64", "Tq,D"},
    {"u64", "TQ,D"},
    {"f32", "Tf,D"},
    {"f64", "Td,D"},
    {"s8", "Tc,D"},
    {"u8", "TC,D"},
    {"pointer", "T^v,D"},
    {"text", "T*,D"},
    {"kind", "T#,D"},
    {"action", "T:,D"},
    {"span", "T{_Range=QQ},D"},
    {"ready", "TB,D,GisReady"},
    {"fixed", "T@\"String\",R,D"},
    {"local", "T@\"String\",C,N,Vlocal"},
    {"untyped", "D"},
};

// "name" repeats a TypesRecord property with a different type, and "parent" names a registered
// record class.
constexpr PropertyDescriptor kChildProperties[] = {
    {"name", "T@\"Number\",&,D"},
    {"parent", "T@\"TypesRecord\",&,D"},
};

// Serves as the own getter for "title": it prefixes the stored text with "own:", or uses "-" when
// the stored value is not a string.
torvos::Value ownTitle(const CPropertyModel& model) {
    const torvos::Value stored = model.cpm_priv_getValueForProperty("title");
    return torvos::Value("own:" + stored.stringOr("-"));
}

constexpr PropertyDescriptor kOwnProperties[] = {
    {"title", "T@\"String\",C,D"},
};
// Each entry names a property, its getter and its setter. A null setter keeps the common setter.
constexpr CModelClass::OwnAccessor kOwnAccessors[] = {
    {"title", &ownTitle, nullptr},
};

constexpr PropertyDescriptor kRowProperties[] = {
    {"first", "T@\"String\",C,D"},
    {"second", "T@\"String\",C,D"},
    {"third", "T@\"String\",C,D"},
};

constexpr PropertyDescriptor kDayProperties[] = {
    {"day", "T@\"Date\",&,D"},
};

}  // namespace

// The reference is bound to a heap object that is never deleted, so the class object outlives
// every static that may use it.
CModelClass& TypesRecord::modelClass() {
    static CModelClass& cls = *new CModelClass(
        "TypesRecord", &CDictionaryModel::modelClass(), kTypesProperties,
        []() -> std::shared_ptr<CPropertyModel> { return std::make_shared<TypesRecord>(); });
    return cls;
}

// The superclass argument calls TypesRecord::modelClass(), so the parent class is always created
// before this one.
CModelClass& ChildRecord::modelClass() {
    static CModelClass& cls = *new CModelClass(
        "ChildRecord", &TypesRecord::modelClass(), kChildProperties,
        []() -> std::shared_ptr<CPropertyModel> { return std::make_shared<ChildRecord>(); });
    return cls;
}

CModelClass& OwnAccessorRecord::modelClass() {
    static CModelClass& cls = *new CModelClass(
        "OwnAccessorRecord", &CDictionaryModel::modelClass(), kOwnProperties,
        []() -> std::shared_ptr<CPropertyModel> { return std::make_shared<OwnAccessorRecord>(); },
        nullptr, kOwnAccessors);
    return cls;
}

CModelClass& RowRecord::modelClass() {
    static CModelClass& cls = *new CModelClass(
        "RowRecord", &CDictionaryModel::modelClass(), kRowProperties,
        []() -> std::shared_ptr<CPropertyModel> { return std::make_shared<RowRecord>(); });
    return cls;
}

// The trailing "dd.MM.yyyy" gives this class its own date pattern in place of the default one.
CModelClass& DayRecord::modelClass() {
    static CModelClass& cls = *new CModelClass(
        "DayRecord", &CDictionaryModel::modelClass(), kDayProperties,
        []() -> std::shared_ptr<CPropertyModel> { return std::make_shared<DayRecord>(); },
        "dd.MM.yyyy");
    return cls;
}

namespace {
// Known by name from the start, like the system's own record classes.
[[maybe_unused]] const std::array<CModelClass*, 5> kRegistered = {
    &TypesRecord::modelClass(), &ChildRecord::modelClass(), &OwnAccessorRecord::modelClass(),
    &RowRecord::modelClass(), &DayRecord::modelClass()};
}  // namespace

}  // namespace tamsor::test
