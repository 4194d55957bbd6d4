#pragma once

#include <memory>

#include "foundation/Export.hpp"
#include "foundation/Value.hpp"
#include "model/CDictionaryModel.hpp"

namespace tamsor {

// The command the server gives a device.
class TAMSOR_EXPORT DACommandResponse : public CDictionaryModel {
  public:
    static CModelClass& modelClass();
    CModelClass& objectClass() const override { return modelClass(); }

    static std::shared_ptr<DACommandResponse> modelWithDictionary(
        const torvos::Value& dictionary = torvos::Value());

    // A string.
    torvos::Value deviceId() const { return cpm_priv_getValueForProperty("deviceId"); }
    void setDeviceId(const torvos::Value& v) { cpm_priv_setValue(v, "deviceId"); }
    // A string; the vocabulary is the server's.
    torvos::Value command() const { return cpm_priv_getValueForProperty("command"); }
    void setCommand(const torvos::Value& v) { cpm_priv_setValue(v, "command"); }
    // A number.
    torvos::Value testId() const { return cpm_priv_getValueForProperty("testId"); }
    void setTestId(const torvos::Value& v) { cpm_priv_setValue(v, "testId"); }
    // A dictionary of command parameters.
    torvos::Value data() const { return cpm_priv_getValueForProperty("data"); }
    void setData(const torvos::Value& v) { cpm_priv_setValue(v, "data"); }
    // A number.
    torvos::Value progress() const { return cpm_priv_getValueForProperty("progress"); }
    void setProgress(const torvos::Value& v) { cpm_priv_setValue(v, "progress"); }
};

}  // namespace tamsor
