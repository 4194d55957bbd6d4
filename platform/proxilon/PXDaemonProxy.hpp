#pragma once

#include <memory>

#include "proxilon/PXResult.hpp"
#include "proxilon/PXSecureElementInfo.hpp"

namespace proxilon {

// The connection to the secure-element daemon, one per process.
class PXDaemonProxy {
  public:
    static PXDaemonProxy& sharedDaemonProxy();

    // What the daemon knows about the secure element. Blocks until it answers;
    // `info` is emptied first and filled only on success.
    PXResult getSecureElementInfo(std::shared_ptr<PXSecureElementInfo>& info);

    PXDaemonProxy(const PXDaemonProxy&) = delete;
    PXDaemonProxy& operator=(const PXDaemonProxy&) = delete;

  private:
    PXDaemonProxy() = default;
};

}  // namespace proxilon
