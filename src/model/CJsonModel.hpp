#pragma once

#include "foundation/Export.hpp"
#include "model/CDictionaryModel.hpp"

namespace tamsor {

inline constexpr const char* CJsonModelErrorDomain = "CJsonModelErrorDomain";

// The base of records that stand for JSON objects; adds nothing to
// CDictionaryModel.
class TAMSOR_EXPORT CJsonModel : public CDictionaryModel {
  public:
    static CModelClass& modelClass();
    CModelClass& objectClass() const override { return modelClass(); }
};

}  // namespace tamsor
