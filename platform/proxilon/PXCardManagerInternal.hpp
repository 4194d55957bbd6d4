#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/Value.hpp"
#include "proxilon/PXCard.hpp"
#include "proxilon/PXResult.hpp"

namespace proxilon {

// The card manager of the near-field daemon. Each query blocks until the
// daemon answers; its datum comes back through an out-parameter that is
// emptied first and filled only on success.
class PXCardManagerInternal {
  public:
    PXCardManagerInternal() = default;

    // The registration information with the wallet server, as a JSON value.
    PXResult serverRegistrationInfo(torvos::Value& info);
    // The application identifiers installed on the secure element, in order.
    PXResult installedAIDs(std::vector<std::string>& aids);
    // The card installed under `aid`.
    PXResult cardWithAID(const std::string& aid, std::shared_ptr<PXCard>& card);
};

}  // namespace proxilon
