#pragma once

#include "model/CDictionaryModel.hpp"

// Record classes used by the model tests.
namespace tamsor::test {

// One dynamic property of every supported type, plus properties that get no
// accessors (non-dynamic, untyped).
class TypesRecord : public CDictionaryModel {
  public:
    static CModelClass& modelClass();
    CModelClass& objectClass() const override { return modelClass(); }

    torvos::Value name() const { return cpm_priv_getValueForProperty("name"); }
    void setName(const torvos::Value& v) { cpm_priv_setValue(v, "name"); }
    torvos::Value count() const { return cpm_priv_getValueForProperty("count"); }
    void setCount(const torvos::Value& v) { cpm_priv_setValue(v, "count"); }
    bool flag() const { return typedValue<bool>("flag"); }
    void setFlag(bool v) { setTypedValue("flag", v); }
};

// Redeclares "name" with another type (the superclass's declaration wins)
// and adds a property of a record class type.
class ChildRecord : public TypesRecord {
  public:
    static CModelClass& modelClass();
    CModelClass& objectClass() const override { return modelClass(); }
};

// Writes its own getter for "title"; the installed setter stays in use.
class OwnAccessorRecord : public CDictionaryModel {
  public:
    static CModelClass& modelClass();
    CModelClass& objectClass() const override { return modelClass(); }
};

// Three string properties for CSV and translation tests; its class settings
// are changed by tests, which restore them.
class RowRecord : public CDictionaryModel {
  public:
    static CModelClass& modelClass();
    CModelClass& objectClass() const override { return modelClass(); }
};

// A date property with a custom date pattern.
class DayRecord : public CDictionaryModel {
  public:
    static CModelClass& modelClass();
    CModelClass& objectClass() const override { return modelClass(); }
};

}  // namespace tamsor::test
