#pragma once

#include <memory>

#include "foundation/Export.hpp"
#include "foundation/Value.hpp"
#include "model/CDictionaryModel.hpp"

namespace tamsor {

// Status codes of the server's envelope ("status" -> "code").
inline constexpr const char* kNoError = "NoError";
inline constexpr const char* kRetryRequested = "RetryRequested";
inline constexpr const char* kSessionInvalid = "SessionInvalid";
inline constexpr const char* kServiceUnavailable = "ServiceUnavailable";
inline constexpr const char* kServiceMinorError = "ServiceMinorError";
inline constexpr const char* kServiceFatalError = "ServiceFatalError";

// The "status" member of a server answer.
class TAMSOR_EXPORT DAStatusObject : public CDictionaryModel {
  public:
    static CModelClass& modelClass();
    CModelClass& objectClass() const override { return modelClass(); }

    static std::shared_ptr<DAStatusObject> modelWithDictionary(
        const torvos::Value& dictionary = torvos::Value());

    torvos::Value code() const { return cpm_priv_getValueForProperty("code"); }
    void setCode(const torvos::Value& v) { cpm_priv_setValue(v, "code"); }
    torvos::Value reason() const { return cpm_priv_getValueForProperty("reason"); }
    void setReason(const torvos::Value& v) { cpm_priv_setValue(v, "reason"); }

    // True exactly when code is the text "NoError" (case-sensitive).
    bool statusSuccess() const;
};

}  // namespace tamsor
