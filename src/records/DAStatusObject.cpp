/*
 * Defines the model class for the server's status record, with the string-typed properties code
 * and reason, builds that class during static initialization and makes instances from a
 * dictionary. statusSuccess compares code with kNoError.
 */
#include "records/DAStatusObject.hpp"

namespace tamsor {

namespace {
constexpr PropertyDescriptor kProperties[] = {
    {"code", "T@\"String\",C,D"},
    {"reason", "T@\"String\",C,D"},
};
}  // namespace

CModelClass& DAStatusObject::modelClass() {
    // Allocated once and never deleted, so the returned reference stays valid for the life of the
    // program.
    static CModelClass& cls = *new CModelClass(
        "DAStatusObject", &CDictionaryModel::modelClass(), kProperties,
        []() -> std::shared_ptr<CPropertyModel> { return std::make_shared<DAStatusObject>(); });
    return cls;
}

namespace {
// Calls modelClass while this unit's statics are initialized rather than on first use.
[[maybe_unused]] const CModelClass& kRegistered = DAStatusObject::modelClass();
}

std::shared_ptr<DAStatusObject> DAStatusObject::modelWithDictionary(
    const torvos::Value& dictionary) {
    return CDictionaryModel::modelWithDictionary<DAStatusObject>(dictionary);
}

bool DAStatusObject::statusSuccess() const {
    const torvos::Value value = code();
    const std::string* text = value.asString();
    // A missing or non-string code gives a null pointer from asString and so false.
    return text != nullptr && !text->empty() && *text == kNoError;
}

}  // namespace tamsor
