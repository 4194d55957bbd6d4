/*
 * Implements the base record class. It converts between native types and dynamic values, checks
 * each value against its property's declared class before storing it, and writes CSV header and
 * value lines. A set runs cpm_priv_setValue, then validatedValue and validated, and finally the
 * subclass hook cpm_subclass_priv_setValue under the storage key from CModelClass::storageKey. A
 * get runs cpm_priv_getValueForProperty, then cpm_subclass_priv_getValueForProperty. Accessors
 * found by name dispatch either to a class-written accessor or to a per-type CAccessorPair that
 * accessorPairForType picks. The class object is built once and registered during static
 * initialisation.
 */
#include "model/CPropertyModel.hpp"

#include <fmt/format.h>

namespace tamsor {

// ---- conversions of the accessor types

namespace detail {

// Numbers pass through unchanged. A Decimal becomes the first of int64Value, then uint64Value,
// that yields a value, and otherwise a double. For example, 7 stays an integer, a value above the
// int64 maximum that fits uint64 stays exact, and 2.5 becomes a double. Any other kind of value
// gives nullopt.
std::optional<torvos::Number> storedNumber(const torvos::Value& v) noexcept {
    if (const torvos::Number* n = v.asNumber()) {
        return *n;
    }
    if (const torvos::Decimal* d = v.asDecimal()) {
        if (auto i = d->int64Value()) {
            return torvos::Number(*i);
        }
        if (auto u = d->uint64Value()) {
            return torvos::Number(*u);
        }
        return torvos::Number(d->doubleValue());
    }
    return std::nullopt;
}

}  // namespace detail

// A class travels as a box tagged "#" whose bytes are the class name. A box with another tag, with
// no bytes, or a value that is not a box all give nullptr before any lookup is made.
const CClass* CPropertyTypeTraits<const CClass*>::fromValue(const torvos::Value& v) {
    const torvos::Boxed* boxed = v.asBoxed();
    if (boxed == nullptr || boxed->typeString != "#" || boxed->bytes.empty()) {
        return nullptr;
    }
    return CClass::classNamed(
        std::string_view(reinterpret_cast<const char*>(boxed->bytes.data()), boxed->bytes.size()));
}

// A null class still gets the "#" tag but no bytes, so fromValue reads it back as nullptr.
torvos::Value CPropertyTypeTraits<const CClass*>::toValue(const CClass* v) {
    torvos::Boxed boxed;
    if (v != nullptr) {
        boxed.bytes.assign(v->name().begin(), v->name().end());
    }
    boxed.typeString = "#";
    return torvos::Value(std::move(boxed));
}

// Unlike the class case, empty bytes are accepted and give a selector with an empty name. A wrong
// tag gives a default-constructed selector.
CSelector CPropertyTypeTraits<CSelector>::fromValue(const torvos::Value& v) {
    const torvos::Boxed* boxed = v.asBoxed();
    if (boxed == nullptr || boxed->typeString != ":") {
        return {};
    }
    return CSelector{std::string(boxed->bytes.begin(), boxed->bytes.end())};
}

torvos::Value CPropertyTypeTraits<CSelector>::toValue(const CSelector& v) {
    torvos::Boxed boxed;
    boxed.bytes.assign(v.name.begin(), v.name.end());
    boxed.typeString = ":";
    return torvos::Value(std::move(boxed));
}

namespace {

// Reads through typedValue, so the storage-key mapping and the subclass hook apply. A missing
// value reads as whatever fromValue makes of an absent value.
template <typename T>
torvos::Value getAs(const CPropertyModel& model, std::string_view property) {
    return CPropertyTypeTraits<T>::toValue(model.typedValue<T>(property));
}

// Returns false only when a native type's accepts() rejects the value. It returns true even if
// cpm_priv_setValue later drops the value during validation.
template <typename T>
bool setAs(CPropertyModel& model, std::string_view property, const torvos::Value& value) {
    // Object-typed properties skip the traits and hand the dynamic value straight to the common
    // setter, which validates it against the declared class.
    if constexpr (std::is_same_v<T, torvos::Value>) {
        model.cpm_priv_setValue(value, property);
    } else {
        if (!CPropertyTypeTraits<T>::accepts(value)) {
            return false;
        }
        model.setTypedValue<T>(property, CPropertyTypeTraits<T>::fromValue(value));
    }
    return true;
}

// One constexpr pair exists per type, so accessorPairForType hands out addresses that stay valid
// for the whole program.
template <typename T>
constexpr CAccessorPair kPair{&getAs<T>, &setAs<T>};

// Texts written to CSV are quoted when they hold the delimiter, a double
// quote or a line break; quotes inside are doubled.
std::string csvField(std::string_view text) {
    // Text with no comma, quote or line break is copied as is. Otherwise it is wrapped in quotes,
    // with each inner quote doubled: `a,b` becomes `"a,b"`, and `say "hi"` becomes `"say ""hi"""`.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
    return out;
}

// Strings are quoted from their raw text, and other values from description().
std::string csvText(const torvos::Value& v) {
    const std::string* s = v.asString();
    return csvField(s != nullptr ? *s : v.description());
}

}  // namespace

// Object and AnyObject share the raw-Value pair, which does no native conversion. Char maps to
// signed char. Any type not listed gives nullptr.
const CAccessorPair* accessorPairForType(CPropertyType type) noexcept {
    switch (type) {
        case CPropertyTypeObject:
        case CPropertyTypeAnyObject:
            return &kPair<torvos::Value>;
        case CPropertyTypeBool:
            return &kPair<bool>;
        case CPropertyTypeShort:
            return &kPair<short>;
        case CPropertyTypeUnsignedShort:
            return &kPair<unsigned short>;
        case CPropertyTypeInt:
            return &kPair<int>;
        case CPropertyTypeUnsignedInt:
            return &kPair<unsigned int>;
        case CPropertyTypeLong:
            return &kPair<long>;
        case CPropertyTypeUnsignedLong:
            return &kPair<unsigned long>;
        case CPropertyTypeLongLong:
            return &kPair<long long>;
        case CPropertyTypeUnsignedLongLong:
            return &kPair<unsigned long long>;
        case CPropertyTypeFloat:
            return &kPair<float>;
        case CPropertyTypeDouble:
            return &kPair<double>;
        case CPropertyTypeChar:
            return &kPair<signed char>;
        case CPropertyTypeUnsignedChar:
            return &kPair<unsigned char>;
        case CPropertyTypePointer:
            return &kPair<void*>;
        case CPropertyTypeCString:
            return &kPair<const char*>;
        case CPropertyTypeClass:
            return &kPair<const CClass*>;
        case CPropertyTypeSelector:
            return &kPair<CSelector>;
        case CPropertyTypeRange:
            return &kPair<CRange>;
        default:
            return nullptr;
    }
}

// ---- CPropertyModel

CModelClass& CPropertyModel::modelClass() {
    // The class object is allocated once and never deleted, so it outlives static destruction. The
    // function-local static makes its construction happen once, even with threads. It has no
    // superclass and no properties, and its factory makes a plain CPropertyModel.
    static CModelClass& cls = *new CModelClass(
        "CPropertyModel", nullptr, {},
        []() -> std::shared_ptr<CPropertyModel> { return std::make_shared<CPropertyModel>(); });
    return cls;
}

namespace {
// Calling modelClass() here registers the class during static initialisation instead of on first
// use.
[[maybe_unused]] const CModelClass& kRegistered = CPropertyModel::modelClass();
}

bool CPropertyModel::isKindOfClass(std::string_view name) const {
    // The walk starts at the object's own class, so the result is true for that class name and for
    // every ancestor name.
    for (const CClass* c = &objectClass(); c != nullptr; c = c->superclass()) {
        if (c->name() == name) {
            return true;
        }
    }
    return false;
}

bool CPropertyModel::init() {
    objectClass().initialize();
    return true;
}

bool CPropertyModel::initWithCoder(torvos::KeyedUnarchiver&) {
    return init();
}

void CPropertyModel::encodeWithCoder(torvos::KeyedArchiver&) const {}

// The new object comes from the class factory and is then initialised; no stored values are copied
// at this level. It gives nullptr if the factory gives nothing or init fails.
std::shared_ptr<CPropertyModel> CPropertyModel::copy() const {
    std::shared_ptr<CPropertyModel> object = objectClass().newInstance();
    if (!object || !object->init()) {
        return nullptr;
    }
    return object;
}

// The order of checks matters. The null marker is accepted as is, to record an unknown fact. An
// absent value, or a property without a class, is rejected. An instance of the class passes. After
// that, only strings can be converted, and only when the class options allow it. For example, "42"
// for a Number property becomes a Number if kOptionParseNumbers is set, and is rejected otherwise.
// A string that fails to parse is rejected.
torvos::Value CPropertyModel::validated(const torvos::Value& value,
                                        const CPropertyAttributes& attributes,
                                        CModelClass& cls) const {
    if (value.isNull()) {
        return value;
    }
    const CClass* propClass = attributes.propClass();
    if (value.isAbsent() || propClass == nullptr) {
        return {};
    }
    if (propClass->isInstance(value)) {
        return value;
    }
    const std::string* text = value.asString();
    if (text == nullptr) {
        return {};
    }
    const std::uint64_t options = cls.options();
    if ((options & CModelClass::kOptionParseDates) != 0 && propClass == &CClass::dateClass()) {
        auto date = cls.dateFromString(*text);
        return date ? torvos::Value(*date) : torvos::Value();
    }
    if ((options & CModelClass::kOptionParseNumbers) != 0) {
        if (propClass == &CClass::numberClass()) {
            auto number = cls.numberFromString(*text);
            return number ? torvos::Value(*number) : torvos::Value();
        }
        if (propClass == &CClass::decimalNumberClass()) {
            auto decimal = cls.decimalNumberFromString(*text);
            return decimal ? torvos::Value(std::move(*decimal)) : torvos::Value();
        }
    }
    return {};
}

torvos::Value CPropertyModel::validatedValue(const torvos::Value& value,
                                             std::string_view property) const {
    // The null check comes before the attribute lookup, so the null marker is accepted even for a
    // name the class does not declare. Any other value for an unknown name is rejected.
    if (value.isNull()) {
        return value;
    }
    CModelClass& cls = objectClass();
    const CPropertyAttributes* attributes = cls.attributesForProperty(property);
    if (attributes == nullptr) {
        return {};
    }
    return validated(value, *attributes, cls);
}

// The loop walks the class's declared properties, not the dictionary, so extra keys are ignored.
// It tries the property name first and then the storage key. Accepted values, including the null
// marker, go straight to the storage hook under the storage key. A non-dictionary or empty
// dictionary returns false and stores nothing.
bool CPropertyModel::setPropertyValuesFromDictionary(const torvos::Value& dictionary) {
    const torvos::Dictionary* source = dictionary.asDictionary();
    if (source == nullptr || source->empty()) {
        return false;
    }
    CModelClass& cls = objectClass();
    std::size_t count = 0;
    std::string scratch;
    for (const auto& [name, attributes] : cls.attributeEntries()) {
        const std::string_view key = cls.storageKey(name, scratch);
        torvos::Value found = source->get(name);
        if (found.isAbsent() && key != name) {
            found = source->get(key);
        }
        if (found.isAbsent()) {
            continue;
        }
        torvos::Value value = validated(found, *attributes, cls);
        if (!value.isAbsent()) {
            cpm_subclass_priv_setValue(value, key);
            ++count;
        }
    }
    return count != 0;
}

void CPropertyModel::cpm_priv_setValue(const torvos::Value& value, std::string_view property) {
    if (property.empty()) {
        return;
    }
    CModelClass& cls = objectClass();
    std::string scratch;
    // The returned key may point into scratch, so scratch must stay alive while key is used.
    const std::string_view key = cls.storageKey(property, scratch);
    // An absent value skips validation and reaches the hook as a removal. A rejected value never
    // reaches the hook, so the old value stays.
    if (value.isAbsent()) {
        cpm_subclass_priv_setValue(value, key);
        return;
    }
    torvos::Value checked = validatedValue(value, property);
    if (!checked.isAbsent()) {
        cpm_subclass_priv_setValue(checked, key);
    }
}

torvos::Value CPropertyModel::cpm_priv_getValueForProperty(std::string_view property) const {
    if (property.empty()) {
        return {};
    }
    std::string scratch;
    return cpm_subclass_priv_getValueForProperty(objectClass().storageKey(property, scratch));
}

// The base hooks keep nothing, so on a plain CPropertyModel every getter reads absent and every
// set is lost.
void CPropertyModel::cpm_subclass_priv_setValue(const torvos::Value&, std::string_view) {}

torvos::Value CPropertyModel::cpm_subclass_priv_getValueForProperty(std::string_view) const {
    return {};
}

// Titles come from the first of orderedPrintNames, orderedPropertyNames and propertyNames that is
// an array. If none is an array, the result is nullopt.
std::optional<std::string> CPropertyModel::propertyNamesToCSV() const {
    CModelClass& cls = objectClass();
    torvos::Value titles = cls.orderedPrintNames();
    if (!titles.isArray()) {
        titles = cls.orderedPropertyNames();
    }
    if (!titles.isArray()) {
        titles = cls.propertyNames();
    }
    const torvos::Array* list = titles.asArray();
    if (list == nullptr) {
        return std::nullopt;
    }
    std::string line;
    const std::size_t n = list->size();
    for (std::size_t i = 0; i < n; ++i) {
        const torvos::Value& title = list->items()[i];
        // A null title adds neither text nor the delimiter after it.
        if (title.isNull()) {
            continue;
        }
        line += csvText(title);
        if (i + 1 < n) {
            line += CSVdelimiterStr;
        }
    }
    line += CSVlineEndingStr;
    return line;
}

// Values follow property order, not print names. Each of the n columns is always written, as a
// single space when the name is not a string or the value is absent or null. For example, names
// [a, b] with a = "x,y" and b unset give `"x,y", ` followed by the line ending.
std::optional<std::string> CPropertyModel::propertyValuesToCSV() const {
    CModelClass& cls = objectClass();
    torvos::Value names = cls.orderedPropertyNames();
    if (!names.isArray()) {
        names = cls.propertyNames();
    }
    const torvos::Array* list = names.asArray();
    if (list == nullptr) {
        return std::nullopt;
    }
    std::string line;
    const std::size_t n = list->size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string* name = list->items()[i].asString();
        const torvos::Value value =
            name != nullptr ? cpm_priv_getValueForProperty(*name) : torvos::Value();
        line += value.isAbsentOrNull() ? std::string(" ") : csvText(value);
        if (i + 1 < n) {
            line += CSVdelimiterStr;
        }
    }
    line += CSVlineEndingStr;
    return line;
}

torvos::Value CPropertyModel::callGetter(std::string_view getterName) const {
    // The first class up the chain that has the name wins. Within that class, an accessor the
    // class writes itself takes precedence over the generated pair.
    for (CModelClass* c = &objectClass(); c != nullptr; c = c->modelSuperclass()) {
        if (auto accessor = c->accessorNamed(getterName, false)) {
            return accessor->own != nullptr ? accessor->own->getter(*this)
                                            : accessor->pair->get(*this, accessor->property);
        }
    }
    return {};
}

bool CPropertyModel::callSetter(std::string_view setterName, const torvos::Value& value) {
    for (CModelClass* c = &objectClass(); c != nullptr; c = c->modelSuperclass()) {
        if (auto accessor = c->accessorNamed(setterName, true)) {
            return accessor->own != nullptr ? accessor->own->setter(*this, value)
                                            : accessor->pair->set(*this, accessor->property, value);
        }
    }
    return false;
}

std::string CPropertyModel::storageDescription() const {
    return "(null)";
}

// Joins the class name, this object's address and the subclass's storage description.
std::string CPropertyModel::description() const {
    return fmt::format("<{}: {}> {}", className(), static_cast<const void*>(this),
                       storageDescription());
}

}  // namespace tamsor
