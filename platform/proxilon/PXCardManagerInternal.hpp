#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Value.hpp"
#include "proxilon/PXCard.hpp"
#include "proxilon/PXResult.hpp"
#include "proxilon/PXStateFile.hpp"

namespace proxilon {

// The card manager of the near-field daemon. Each query blocks until the
// daemon answers; its datum comes back through an out-parameter that is
// emptied first and filled only on success. A card manager answers from the
// daemon's state as it was at its first query; a fresh one sees changes.
class PXCardManagerInternal {
  public:
    PXCardManagerInternal() = default;
    PXCardManagerInternal(const PXCardManagerInternal&) = delete;
    PXCardManagerInternal& operator=(const PXCardManagerInternal&) = delete;

    // The registration information with the wallet server, as a JSON value.
    PXResult serverRegistrationInfo(torvos::Value& info);
    // The application identifiers installed on the secure element, in order.
    PXResult installedAIDs(std::vector<std::string>& aids);
    // The card installed under `aid`.
    PXResult cardWithAID(const std::string& aid, std::shared_ptr<PXCard>& card);

  private:
    const PXStateFile& state();

    std::once_flag loaded_;
    PXStateFile state_;
};

}  // namespace proxilon
