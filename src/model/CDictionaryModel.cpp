/*
 * A record whose property values live in one mutable dictionary guarded by storageMutex_. Its
 * model class is made once and registered when the library loads. initWithDictionary makes fresh
 * storage and fills it, while initWithCoder, copy and setInternalDictionary replace or rebuild it.
 * Every read and write of storage_ happens under the mutex, and any storage that is not a
 * dictionary makes reads return absent and writes do nothing.
 */
#include "model/CDictionaryModel.hpp"

namespace tamsor {

CModelClass& CDictionaryModel::modelClass() {
    // The class object is allocated and never freed, so it outlives static destruction; its
    // factory produces a default CDictionaryModel.
    static CModelClass& cls = *new CModelClass(
        "CDictionaryModel", &CPropertyModel::modelClass(), {},
        []() -> std::shared_ptr<CPropertyModel> { return std::make_shared<CDictionaryModel>(); });
    return cls;
}

namespace {
// This namespace-scope reference makes the class during static initialization once this object
// file is linked in.
[[maybe_unused]] const CModelClass& kRegistered = CDictionaryModel::modelClass();
}

bool CDictionaryModel::initWithDictionary(const torvos::Value& dictionary) {
    CModelClass& cls = objectClass();
    // The class is initialized before expectedKeyCount is read, because reserve uses that count.
    cls.initialize();
    torvos::Value storage = torvos::Value::mutableDictionary();
    storage.asMutableDictionary()->reserve(cls.expectedKeyCount());
    {
        std::lock_guard lock(storageMutex_);
        storage_ = std::move(storage);
    }
    if (!dictionary.isAbsentNullOrEmpty()) {
        setPropertyValuesFromDictionary(dictionary);
    }
    return true;
}

bool CDictionaryModel::initWithCoder(torvos::KeyedUnarchiver& coder) {
    // Starts from empty storage and the class's setup; the archived dictionary then replaces that
    // storage wholesale.
    if (!initWithDictionary(torvos::Value())) {
        return false;
    }
    const torvos::Value archived = coder.decodeObject(CDictionaryModelArchiveKey);
    // With secure coding only a dictionary is accepted; without it any object
    // is read, but only a dictionary can serve as storage either way.
    torvos::Value storage;
    // A non-dictionary archive leaves storage absent: later getters return absent and setters do
    // nothing.
    if (archived.isDictionary()) {
        storage = archived.mutableCopy();
    }
    std::lock_guard lock(storageMutex_);
    storage_ = std::move(storage);
    return true;
}

void CDictionaryModel::encodeWithCoder(torvos::KeyedArchiver& coder) const {
    coder.encodeObject(internalDictionary(), CDictionaryModelArchiveKey);
}

std::shared_ptr<CPropertyModel> CDictionaryModel::copy() const {
    // Instantiates this object's own class, so a subclass instance is copied as that subclass;
    // nullptr when the instance is not a CDictionaryModel or fails to init.
    std::shared_ptr<CPropertyModel> object = objectClass().newInstance();
    auto* record = dynamic_cast<CDictionaryModel*>(object.get());
    if (record == nullptr || !record->initWithDictionary(dictionary())) {
        return nullptr;
    }
    return object;
}

void CDictionaryModel::cpm_subclass_priv_setValue(const torvos::Value& value,
                                                  std::string_view key) {
    std::lock_guard lock(storageMutex_);
    torvos::Dictionary* storage = storage_.asMutableDictionary();
    // With absent storage, a set is dropped without any report.
    if (storage == nullptr) {
        return;
    }
    // Setting an absent value removes the key instead of storing an absent entry.
    if (value.isAbsent()) {
        storage->remove(key);
    } else {
        storage->set(std::string(key), value);
    }
}

torvos::Value CDictionaryModel::cpm_subclass_priv_getValueForProperty(std::string_view key) const {
    std::lock_guard lock(storageMutex_);
    const torvos::Dictionary* storage = storage_.asDictionary();
    return storage != nullptr ? storage->get(key) : torvos::Value();
}

torvos::Value CDictionaryModel::dictionary() const {
    std::lock_guard lock(storageMutex_);
    // Returns storage_.copy() taken under the lock; internalDictionary below returns storage_
    // without copy().
    return storage_.copy();
}

torvos::Value CDictionaryModel::internalDictionary() const {
    std::lock_guard lock(storageMutex_);
    return storage_;
}

void CDictionaryModel::setInternalDictionary(const torvos::Value& dictionary) {
    torvos::Value storage;
    if (dictionary.isDictionary()) {
        // A mutable dictionary is kept as given, an immutable one is replaced by its mutable copy,
        // and anything else leaves storage absent.
        storage = dictionary.isMutable() ? dictionary : dictionary.mutableCopy();
    }
    std::lock_guard lock(storageMutex_);
    storage_ = std::move(storage);
}

std::string CDictionaryModel::storageDescription() const {
    const torvos::Value storage = internalDictionary();
    // Absent storage prints as "(null)".
    return storage.isAbsent() ? std::string("(null)") : storage.description();
}

}  // namespace tamsor
