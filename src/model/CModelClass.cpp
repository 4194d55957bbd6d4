/*
 * Builds and serves the per-class record of every record class. The constructor registers the
 * class by name and with the keyed unarchiver. The first call of any operation goes through
 * initialize, which under a once flag parses the declared properties of the class and its model
 * superclasses into an attribute map, installs accessors and makes the class's formatters. The map
 * is published through an atomic pointer and then read without a lock; settings sit behind
 * settingsMutex_, installed accessors behind installedMutex_, and each formatter use holds a
 * process-wide lock of its kind.
 */
#include "model/CModelClass.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <unicode/fmtable.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "foundation/KeyedArchive.hpp"
#include "model/CPropertyModel.hpp"

namespace tamsor {

namespace {

// Formatters are not safe for concurrent use: every conversion holds the
// process-wide lock of its formatter kind, shared by all classes.
std::mutex& dateFormatterLock() {
    // A function-local static is built on the first call without a race, so the lock exists
    // whenever the first conversion needs it.
    static std::mutex m;
    return m;
}
std::mutex& numberFormatterLock() {
    static std::mutex m;
    return m;
}
std::mutex& decimalFormatterLock() {
    static std::mutex m;
    return m;
}

// Writes straight to stderr and aborts without throwing. The message is the name, then the reason:
// "Duplicate class name " with "for class X" prints "Fatal error: Duplicate class name for class
// X".
[[noreturn]] void raiseFatal(std::string_view name, std::string_view reason) {
    const std::string text = fmt::format("Fatal error: {}{}\n", name, reason);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

icu::UnicodeString unicode(std::string_view text) {
    // ICU string pieces take a 32-bit length, so the size is narrowed to std::int32_t.
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString upperCased(std::string_view text) {
    icu::UnicodeString u = unicode(text);
    // Upper-cases with the root locale, so the result does not depend on the process's default
    // locale.
    u.toUpper(icu::Locale::getRoot());
    return u;
}

// Parses the whole text with a number formatter; nothing when any of it is left.
std::optional<torvos::Number> parseNumber(const icu::NumberFormat& formatter,
                                          const icu::UnicodeString& text) {
    icu::Formattable result;
    // The parse starts at index 0 and must consume the whole text: "12abc" stops at index 2 of 5
    // and is rejected rather than read as 12.
    icu::ParsePosition position(0);
    formatter.parse(text, result, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != text.length()) {
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    switch (result.getType()) {
        // Whole-number results of either width are read as a signed 64-bit value.
        case icu::Formattable::kLong:
        case icu::Formattable::kInt64: {
            const std::int64_t v = result.getInt64(status);
            return U_SUCCESS(status) ? std::optional(torvos::Number(v)) : std::nullopt;
        }
        case icu::Formattable::kDouble: {
            const double v = result.getDouble(status);
            return U_SUCCESS(status) ? std::optional(torvos::Number(v)) : std::nullopt;
        }
        // Other result types give nothing.
        default:
            return std::nullopt;
    }
}

std::optional<std::string> formatWith(const icu::NumberFormat& formatter,
                                      const icu::Formattable& value) {
    icu::UnicodeString out;
    UErrorCode status = U_ZERO_ERROR;
    formatter.format(value, out, status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return utf8(out);
}

}  // namespace

// Entries keep insertion order, index finds an entry by name, and names mirrors entries. put may
// run many times, but finish must run once and last: index holds views into the entries' strings,
// and a later emplace_back could move them.
struct CModelClass::AttributeMap {
    CAttributeList entries;
    // Views into the names held by `entries`, which never change once built.
    std::unordered_map<std::string_view, std::size_t> index;
    torvos::Value names;  // unmodifiable array of the names, in map order

    // A name already present keeps its position but takes the new attributes. Registration walks
    // from the subclass up to its superclasses, so a redeclaration further up wins.
    void put(std::string name, std::shared_ptr<const CPropertyAttributes> attributes) {
        for (auto& entry : entries) {
            if (entry.first == name) {
                entry.second = std::move(attributes);
                return;
            }
        }
        entries.emplace_back(std::move(name), std::move(attributes));
    }

    // Builds the index and the name list from the final entries; put never adds a name twice, so
    // neither holds duplicates.
    void finish() {
        index.reserve(entries.size());
        std::vector<torvos::Value> list;
        list.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            index.emplace(entries[i].first, i);
            list.emplace_back(entries[i].first);
        }
        names = torvos::Value::array(std::move(list));
    }
};

// Any member may stay null when ICU could not create it; every conversion checks for that before
// use.
struct CModelClass::Formatters {
    std::unique_ptr<icu::SimpleDateFormat> date;
    std::unique_ptr<icu::NumberFormat> number;
    std::unique_ptr<icu::NumberFormat> decimal;
};

// The root model class gets the generic object class as its CClass superclass. The unarchiver
// callback captures this, relying on the class object living for the process.
CModelClass::CModelClass(const char* name, CModelClass* superclass,
                         std::span<const PropertyDescriptor> properties, Factory factory,
                         const char* dateFormatString, std::span<const OwnAccessor> ownAccessors)
    : CClass(
          name,
          superclass != nullptr ? static_cast<const CClass*>(superclass) : &CClass::objectClass(),
          Kind::Record),
      modelSuperclass_(superclass),
      properties_(properties),
      factory_(factory),
      dateFormatString_(dateFormatString),
      ownAccessors_(ownAccessors) {
    // A second class object with the same name stops the process instead of replacing the first.
    if (!CClass::registerClass(*this)) {
        raiseFatal("Duplicate class name ", fmt::format("for class {}", this->name()));
    }
    torvos::KeyedUnarchiver::registerClass(
        std::string(this->name()),
        [this](torvos::KeyedUnarchiver& coder) -> std::shared_ptr<torvos::Object> {
            // Decoding makes an uninitialised instance through newInstance, which runs
            // registration, and yields nullptr when there is no factory or initWithCoder refuses
            // the archive.
            std::shared_ptr<CPropertyModel> object = newInstance();
            if (!object || !object->initWithCoder(coder)) {
                return nullptr;
            }
            return object;
        });
}

CModelClass::~CModelClass() = default;

// Registration runs first, so the accessors and attribute map exist before the instance is used; a
// class without a factory gives nullptr.
std::shared_ptr<CPropertyModel> CModelClass::newInstance() {
    initialize();
    return factory_ != nullptr ? factory_() : nullptr;
}

void CModelClass::initialize() {
    // Fast path after registration. The release store inside call_once pairs with this acquire
    // load, so everything registration wrote is visible: the map, the formatters and the installed
    // accessors.
    if (registered_.load(std::memory_order_acquire)) {
        return;
    }
    // Concurrent first callers wait in call_once until the single run finishes. registered_ is set
    // for the root class too, which registers nothing, so its map stays null.
    std::call_once(once_, [this] {
        if (!isRootModelClass()) {
            registerNow();
        }
        registered_.store(true, std::memory_order_release);
    });
}

void CModelClass::registerNow() {
    // Any failing code aborts through raiseFatal, so the formatters below are made only for a
    // correctly declared class.
    const std::int64_t code = setDynamicGetterAndSetter();
    const std::string forClass = fmt::format("for class {}", name());
    switch (code) {
        case kCPropertyModelRegistrationSuccess:
            break;
        case kCPropertyModelUnsupportedType:
            raiseFatal("An unsupported property type was declared ", forClass);
        case kCPropertyModelNoGetter:
            raiseFatal("Could not find a suitable getter method ", forClass);
        case kCPropertyModelNoSetter:
            raiseFatal("Could not find a suitable setter method ", forClass);
        // Every other code, kCPropertyModelOutOfMemory included, is reported as out of memory.
        default:
            raiseFatal("Out of memory initializing ", fmt::format("class {}", name()));
    }

    // The formatters; one that cannot be made is left out.
    auto formatters = std::make_unique<Formatters>();
    UErrorCode status = U_ZERO_ERROR;
    // The en_US_POSIX locale keeps the pattern's symbols independent of the user locale. Dates are
    // read and written in GMT, and non-lenient parsing rejects out-of-range fields.
    auto date = std::make_unique<icu::SimpleDateFormat>(unicode(dateFormatString()),
                                                        icu::Locale("en_US_POSIX"), status);
    if (U_SUCCESS(status)) {
        date->setTimeZone(*icu::TimeZone::getGMT());
        date->setLenient(false);
        formatters->date = std::move(date);
    }
    status = U_ZERO_ERROR;
    // The number formatter uses no grouping separators and zero fraction digits, so 1234567 is
    // written without separators and any fraction is rounded away.
    std::unique_ptr<icu::NumberFormat> number(
        icu::NumberFormat::createInstance(icu::Locale::getDefault(), UNUM_DECIMAL, status));
    if (U_SUCCESS(status) && number) {
        number->setGroupingUsed(false);
        number->setMaximumFractionDigits(0);
        formatters->number = std::move(number);
    }
    status = U_ZERO_ERROR;
    // The decimal formatter keeps ICU's defaults for the default locale, grouping included.
    std::unique_ptr<icu::NumberFormat> decimal(
        icu::NumberFormat::createInstance(icu::Locale::getDefault(), UNUM_DECIMAL, status));
    if (U_SUCCESS(status) && decimal) {
        formatters->decimal = std::move(decimal);
    }
    // Set only after all three formatters were tried; initialize's release store makes the pointer
    // visible to later callers.
    formatters_ = std::move(formatters);
}

std::int64_t CModelClass::setDynamicGetterAndSetter() {
    // The map is built on the side and published only at the end, so a reader never sees a
    // half-filled map.
    std::unique_ptr<AttributeMap> map;
    try {
        map = std::make_unique<AttributeMap>();
        map->entries.reserve(10);

        if (!isRootModelClass()) {
            // From this class up to, not including, CPropertyModel; a name
            // declared again further up replaces the entry made lower down.
            for (CModelClass* c = this; c != nullptr && !c->isRootModelClass();
                 c = c->modelSuperclass_) {
                for (const PropertyDescriptor& descriptor : c->properties_) {
                    auto attributes = CPropertyAttributes::initWithProperty(&descriptor);
                    // Properties that are not dynamic, lack a getter or setter type, or have no
                    // getter name are skipped silently rather than reported.
                    if (!attributes || !attributes->dynamic() || !attributes->getterType() ||
                        !attributes->setterType() || attributes->getterName().empty()) {
                        continue;
                    }
                    // The property's type picks the shared accessor pair; the first type without a
                    // pair ends registration with an error code.
                    const CAccessorPair* pair = accessorPairForType(attributes->type());
                    if (pair == nullptr) {
                        return kCPropertyModelUnsupportedType;
                    }
                    if (pair->get == nullptr) {
                        return kCPropertyModelNoGetter;
                    }
                    // A readonly property needs only a getter; a writable one needs both a setter
                    // function for its type and a setter name.
                    if (!attributes->readonly() &&
                        (pair->set == nullptr || !attributes->setterName())) {
                        return kCPropertyModelNoSetter;
                    }
                    c->install(*attributes, pair);
                    // The name is copied out first because attributes is moved into the map on the
                    // next line.
                    std::string propertyName = attributes->name();
                    map->put(std::move(propertyName), std::move(attributes));
                }
            }
        }
        map->finish();
    } catch (const std::bad_alloc&) {
        return kCPropertyModelOutOfMemory;
    }

    // The map is published once; a later run builds the same map from the
    // same static declarations and leaves the published one in place.
    std::lock_guard lock(mapMutex_);
    // Once set, the published pointer never changes, which is what lets attributeMap read it
    // without taking this lock.
    if (ownedMap_ == nullptr) {
        ownedMap_ = std::move(map);
        map_.store(ownedMap_.get(), std::memory_order_release);
    }
    return kCPropertyModelRegistrationSuccess;
}

void CModelClass::install(const CPropertyAttributes& attributes, const CAccessorPair* pair) {
    // Names the class writes itself are never overwritten by installed accessors.
    auto ownsAccessor = [this](std::string_view name) {
        for (const OwnAccessor& own : ownAccessors_) {
            if (own.name != nullptr && name == own.name) {
                return true;
            }
        }
        return false;
    };
    std::lock_guard lock(installedMutex_);
    if (!ownsAccessor(attributes.getterName())) {
        // Entries are keyed by accessor name and record the property name with the shared pair;
        // the setter flag separates getters from setters.
        installed_[attributes.getterName()] = Accessor{nullptr, pair, attributes.name(), false};
    }
    if (!attributes.readonly() && attributes.setterName() &&
        !ownsAccessor(*attributes.setterName())) {
        installed_[*attributes.setterName()] = Accessor{nullptr, pair, attributes.name(), true};
    }
}

std::optional<CModelClass::Accessor> CModelClass::accessorNamed(std::string_view name,
                                                                bool setter) {
    initialize();
    // Own accessors are searched first and win, but only if they have the function of the
    // requested kind; otherwise the lookup falls through to the installed table.
    for (const OwnAccessor& own : ownAccessors_) {
        if (own.name != nullptr && name == own.name &&
            (setter ? own.setter != nullptr : own.getter != nullptr)) {
            return Accessor{&own, nullptr, std::string(), setter};
        }
    }
    std::lock_guard lock(installedMutex_);
    auto it = installed_.find(std::string(name));
    // A name installed as a getter does not answer a setter request, and the reverse.
    if (it == installed_.end() || it->second.setter != setter) {
        return std::nullopt;
    }
    return it->second;
}

const CModelClass::AttributeMap* CModelClass::attributeMap() {
    initialize();
    // Null for the root class; the acquire load pairs with the release store at publication.
    return map_.load(std::memory_order_acquire);
}

std::optional<CAttributeList> CModelClass::dictionaryOfModelAttributes() {
    const AttributeMap* map = attributeMap();
    if (map == nullptr) {
        return std::nullopt;
    }
    // Copies the entries; the attribute objects are shared through their shared_ptrs, not
    // duplicated.
    return map->entries;
}

torvos::Value CModelClass::propertyNames() {
    const AttributeMap* map = attributeMap();
    return map != nullptr ? map->names : torvos::Value();
}

const CPropertyAttributes* CModelClass::attributesForProperty(std::string_view name) {
    const AttributeMap* map = attributeMap();
    if (map == nullptr) {
        return nullptr;
    }
    auto it = map->index.find(name);
    // The index value is a position into entries, valid because entries never change after finish.
    return it == map->index.end() ? nullptr : map->entries[it->second].second.get();
}

std::span<const std::pair<std::string, std::shared_ptr<const CPropertyAttributes>>>
CModelClass::attributeEntries() {
    const AttributeMap* map = attributeMap();
    if (map == nullptr) {
        return {};
    }
    // The span stays valid as long as the class object, because the published map is never
    // replaced.
    return map->entries;
}

std::string_view CModelClass::storageKey(std::string_view name, std::string& scratch) {
    initialize();
    // The unlocked flag lets classes without a translation skip settingsMutex_. translation_ is
    // checked again under the lock.
    if (!hasTranslation_.load(std::memory_order_acquire)) {
        return name;
    }
    std::lock_guard lock(settingsMutex_);
    const torvos::Dictionary* translation = translation_.asDictionary();
    if (translation == nullptr) {
        return name;
    }
    const torvos::Value key = translation->get(name);
    const std::string* text = key.asString();
    // A missing, non-string or empty translation falls back to the property name.
    if (text == nullptr || text->empty()) {
        return name;
    }
    // A translated key is copied into the caller's scratch so the returned view outlives the lock.
    // With translation {"name": "n_key"}, storageKey("name", s) sets s to "n_key" and returns a
    // view of s.
    scratch = *text;
    return scratch;
}

std::size_t CModelClass::expectedKeyCount() {
    const AttributeMap* map = attributeMap();
    // Adds the property count and the translation entry count: 3 properties and 2 translations
    // give 5.
    std::size_t count = map != nullptr ? map->entries.size() : 0;
    if (hasTranslation_.load(std::memory_order_acquire)) {
        std::lock_guard lock(settingsMutex_);
        if (const torvos::Dictionary* translation = translation_.asDictionary()) {
            count += translation->size();
        }
    }
    return count;
}

void CModelClass::setOrderedPropertyNames(const torvos::Value& names) {
    initialize();
    // Anything other than an array clears the setting. The copy is made before locking, so the
    // lock covers only the assignment.
    torvos::Value copy = names.isArray() ? names.copy() : torvos::Value();
    std::lock_guard lock(settingsMutex_);
    orderedPropertyNames_ = std::move(copy);
}

torvos::Value CModelClass::orderedPropertyNames() {
    initialize();
    std::lock_guard lock(settingsMutex_);
    return orderedPropertyNames_;
}

void CModelClass::setOrderedPrintNames(const torvos::Value& names) {
    initialize();
    torvos::Value copy = names.isArray() ? names.copy() : torvos::Value();
    std::lock_guard lock(settingsMutex_);
    orderedPrintNames_ = std::move(copy);
}

torvos::Value CModelClass::orderedPrintNames() {
    initialize();
    std::lock_guard lock(settingsMutex_);
    return orderedPrintNames_;
}

void CModelClass::setTranslationDictionary(const torvos::Value& translation) {
    initialize();
    torvos::Value copy = translation.isDictionary() ? translation.copy() : torvos::Value();
    std::lock_guard lock(settingsMutex_);
    translation_ = std::move(copy);
    // The flag follows the stored value: a non-dictionary argument clears both the translation and
    // the flag.
    hasTranslation_.store(translation_.isDictionary(), std::memory_order_release);
}

torvos::Value CModelClass::getTranslationDictionary() {
    initialize();
    std::lock_guard lock(settingsMutex_);
    return translation_;
}

void CModelClass::setOptions(std::uint64_t options) {
    initialize();
    // Options are a single atomic word, read and written without settingsMutex_.
    options_.store(options, std::memory_order_release);
}

std::uint64_t CModelClass::options() {
    initialize();
    return options_.load(std::memory_order_acquire);
}

std::string CModelClass::dateFormatString() const {
    // CPropertyModelDefaultDateFormat applies when the class gave no pattern.
    return dateFormatString_ != nullptr ? dateFormatString_ : CPropertyModelDefaultDateFormat;
}

std::optional<torvos::Date> CModelClass::dateFromString(std::string_view text) {
    initialize();
    if (text.empty() || !formatters_ || !formatters_->date) {
        return std::nullopt;
    }
    const icu::UnicodeString upper = upperCased(text);
    std::lock_guard lock(dateFormatterLock());
    icu::ParsePosition position(0);
    // The whole upper-cased text must be consumed, as with numbers. ICU gives milliseconds and
    // Date takes seconds: 1500 ms becomes 1.5.
    const UDate millis = formatters_->date->parse(upper, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != upper.length()) {
        return std::nullopt;
    }
    return torvos::Date(millis / 1000.0);
}

std::optional<std::string> CModelClass::stringFromDate(torvos::Date date) {
    initialize();
    if (!formatters_ || !formatters_->date) {
        return std::nullopt;
    }
    icu::UnicodeString out;
    {
        std::lock_guard lock(dateFormatterLock());
        // Seconds become milliseconds for ICU (1.5 gives 1500). The lock covers only the format
        // call, not the UTF-8 conversion after it.
        formatters_->date->format(date.timeIntervalSince1970() * 1000.0, out);
    }
    return utf8(out);
}

std::optional<torvos::Number> CModelClass::numberFromString(std::string_view text) {
    initialize();
    if (text.empty() || !formatters_ || !formatters_->number) {
        return std::nullopt;
    }
    const icu::UnicodeString upper = upperCased(text);
    std::lock_guard lock(numberFormatterLock());
    return parseNumber(*formatters_->number, upper);
}

std::optional<std::string> CModelClass::stringFromNumber(const torvos::Number& number) {
    initialize();
    if (!formatters_ || !formatters_->number) {
        return std::nullopt;
    }
    icu::Formattable value;
    // Chooses the formattable kind. Floating-point values go in as doubles, and unsigned values
    // above INT64_MAX go in through their decimal digits, because 18446744073709551615 would
    // become -1 as int64. Everything else goes in as int64.
    if (number.isFloatingPoint()) {
        value.setDouble(number.doubleValue());
    } else if (number.isUnsigned() &&
               number.uint64Value() >
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        UErrorCode status = U_ZERO_ERROR;
        const std::string digits = number.description();
        value.setDecimalNumber(icu::StringPiece(digits.c_str()), status);
        if (U_FAILURE(status)) {
            return std::nullopt;
        }
    } else {
        value.setInt64(number.int64Value());
    }
    std::lock_guard lock(numberFormatterLock());
    return formatWith(*formatters_->number, value);
}

std::optional<torvos::Decimal> CModelClass::decimalNumberFromString(std::string_view text) {
    initialize();
    if (text.empty()) {
        return std::nullopt;
    }
    // Needs no ICU formatter, only the upper-casing: the text goes to Decimal::fromString, though
    // still under the decimal lock.
    const std::string upper = utf8(upperCased(text));
    std::lock_guard lock(decimalFormatterLock());
    return torvos::Decimal::fromString(upper);
}

std::optional<std::string> CModelClass::stringFromDecimalNumber(const torvos::Decimal& number) {
    initialize();
    if (!formatters_ || !formatters_->decimal) {
        return std::nullopt;
    }
    icu::Formattable value;
    // NaN is passed to ICU as a double NaN; every other value goes in as its decimal description,
    // keeping all its digits.
    if (number.isNaN()) {
        value.setDouble(std::numeric_limits<double>::quiet_NaN());
    } else {
        UErrorCode status = U_ZERO_ERROR;
        const std::string digits = number.description();
        value.setDecimalNumber(icu::StringPiece(digits.c_str()), status);
        if (U_FAILURE(status)) {
            return std::nullopt;
        }
    }
    std::lock_guard lock(decimalFormatterLock());
    return formatWith(*formatters_->decimal, value);
}

}  // namespace tamsor
