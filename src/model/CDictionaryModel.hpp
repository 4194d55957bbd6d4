#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/Export.hpp"
#include "foundation/KeyedArchive.hpp"
#include "foundation/Value.hpp"
#include "model/CPropertyModel.hpp"

namespace tamsor {

inline constexpr const char* CDictionaryModelErrorDomain = "CDictionaryModelErrorDomain";
// Archive key of a record's storage dictionary.
inline constexpr const char* CDictionaryModelArchiveKey =
    "com.velmora.CDictionaryModel.internalDictionary";

// A record over one modifiable dictionary per instance: the storage hooks of
// CPropertyModel keep each value under its storage key. Built from a
// dictionary (a parsed JSON object, say), read and changed through typed
// properties, and turned back into a dictionary with dictionary().
//
// Replacing the whole storage (setInternalDictionary) is atomic, and each
// single get or set holds the instance's storage lock for the lookup, so
// concurrent readers and writers of one record never see a half-made value.
class TAMSOR_EXPORT CDictionaryModel : public CPropertyModel {
  public:
    CDictionaryModel() = default;

    static CModelClass& modelClass();
    CModelClass& objectClass() const override { return modelClass(); }

    // A new record of class T made with initWithDictionary; nullptr if it
    // could not be made.
    template <class T = CDictionaryModel>
    static std::shared_ptr<T> modelWithDictionary(const torvos::Value& dictionary = {}) {
        auto object = std::make_shared<T>();
        if (!object->initWithDictionary(dictionary)) {
            return nullptr;
        }
        return object;
    }

    // Same as initWithDictionary with no dictionary.
    bool init() override { return initWithDictionary(torvos::Value()); }
    // Prepares empty storage for the class's expected keys, then fills it from
    // `dictionary` (values that fail validation are dropped). A dictionary
    // without usable values still gives an empty record.
    virtual bool initWithDictionary(const torvos::Value& dictionary);
    // The storage becomes a modifiable copy of the archived dictionary (not
    // validated again); without one, the record has no storage: getters give
    // absent, setters do nothing and dictionary() is absent.
    bool initWithCoder(torvos::KeyedUnarchiver& coder) override;
    void encodeWithCoder(torvos::KeyedArchiver& coder) const override;
    // When true (the default) initWithCoder accepts only a dictionary.
    virtual bool supportsSecureCoding() const { return true; }

    // A new record of the same class made with initWithDictionary from this
    // record's storage: values are validated again, foreign keys dropped.
    std::shared_ptr<CPropertyModel> copy() const override;

    void cpm_subclass_priv_setValue(const torvos::Value& value, std::string_view key) override;
    torvos::Value cpm_subclass_priv_getValueForProperty(std::string_view key) const override;

    // An unmodifiable copy of the storage (storage keys, values as stored).
    torvos::Value dictionary() const;
    // The storage itself (a modifiable dictionary, shared) or absent.
    torvos::Value internalDictionary() const;
    // Replaces the storage; a dictionary that is not modifiable is stored as a
    // modifiable copy, anything else leaves the record without storage.
    void setInternalDictionary(const torvos::Value& dictionary);

  protected:
    std::string storageDescription() const override;

  private:
    mutable std::mutex storageMutex_;
    torvos::Value storage_;
};

}  // namespace tamsor
