/*
 * Defines CJsonModel's class object, a subclass of CDictionaryModel's with no properties of its
 * own.
 */
#include "model/CJsonModel.hpp"

namespace tamsor {

CModelClass& CJsonModel::modelClass() {
    static CModelClass& cls = *new CModelClass(
        "CJsonModel", &CDictionaryModel::modelClass(), {},
        []() -> std::shared_ptr<CPropertyModel> { return std::make_shared<CJsonModel>(); });
    return cls;
}

namespace {
// Builds the class object during static initialisation, so the class is registered by name before
// its first use.
[[maybe_unused]] const CModelClass& kRegistered = CJsonModel::modelClass();
}

}  // namespace tamsor
