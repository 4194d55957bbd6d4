/*
 * Registers the server-command record class under CDictionaryModel with five dynamic properties,
 * and builds instances from a dictionary through the shared CDictionaryModel factory.
 */
#include "records/DACommandResponse.hpp"

namespace tamsor {

namespace {
// Each declared class, such as Number or Dictionary, is what validation checks incoming values
// against.
constexpr PropertyDescriptor kProperties[] = {
    {"deviceId", "T@\"String\",C,D"}, {"command", "T@\"String\",C,D"},
    {"testId", "T@\"Number\",C,D"},   {"data", "T@\"Dictionary\",C,D"},
    {"progress", "T@\"Number\",C,D"},
};
}  // namespace

CModelClass& DACommandResponse::modelClass() {
    static CModelClass& cls = *new CModelClass(
        "DACommandResponse", &CDictionaryModel::modelClass(), kProperties,
        []() -> std::shared_ptr<CPropertyModel> { return std::make_shared<DACommandResponse>(); });
    return cls;
}

namespace {
[[maybe_unused]] const CModelClass& kRegistered = DACommandResponse::modelClass();
}

std::shared_ptr<DACommandResponse> DACommandResponse::modelWithDictionary(
    const torvos::Value& dictionary) {
    return CDictionaryModel::modelWithDictionary<DACommandResponse>(dictionary);
}

}  // namespace tamsor
