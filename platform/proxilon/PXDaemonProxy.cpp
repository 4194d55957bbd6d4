/*
 * Gives the process a single PXDaemonProxy. Its query reads the state file afresh on each call,
 * and wraps a successful, present value as PXSecureElementInfo text.
 */
#include "proxilon/PXDaemonProxy.hpp"

#include "proxilon/PXDescription.hpp"
#include "proxilon/PXStateFile.hpp"

namespace proxilon {

PXDaemonProxy& PXDaemonProxy::sharedDaemonProxy() {
    static PXDaemonProxy shared;
    return shared;
}

PXResult PXDaemonProxy::getSecureElementInfo(std::shared_ptr<PXSecureElementInfo>& info) {
    info.reset();
    const PXStateFile::Answer answer = PXStateFile::read().answer({"secureElementInfo"});
    if (answer.result == kPXResultSuccess && !answer.value.isAbsent()) {
        info = std::make_shared<PXSecureElementInfo>(describe(answer.value));
    }
    return answer.result;
}

}  // namespace proxilon
