/*
 * Answers card-manager queries from one PXStateFile snapshot, which is read on the first query and
 * reused by every later one. Each query empties its out-parameter, asks the snapshot for its Q by
 * member path, and fills the out-parameter only when the result is success.
 */
#include "proxilon/PXCardManagerInternal.hpp"

#include "proxilon/PXDescription.hpp"
#include "proxilon/PXStateFile.hpp"

namespace proxilon {

const PXStateFile& PXCardManagerInternal::state() {
    // call_once makes concurrent first queries read the file only once; the others wait until
    // state_ is set.
    std::call_once(loaded_, [this] { state_ = PXStateFile::read(); });
    return state_;
}

PXResult PXCardManagerInternal::serverRegistrationInfo(torvos::Value& info) {
    info = torvos::Value();
    PXStateFile::Answer answer = state().answer({"registrationInfo"});
    if (answer.result == kPXResultSuccess) {
        info = std::move(answer.value);
    }
    return answer.result;
}

PXResult PXCardManagerInternal::installedAIDs(std::vector<std::string>& aids) {
    aids.clear();
    const PXStateFile::Answer answer = state().answer({"installedAIDs"});
    // Success with no value returns success and an empty list.
    if (answer.result != kPXResultSuccess || answer.value.isAbsent()) {
        return answer.result;
    }
    const torvos::Array* list = answer.value.asArray();
    if (list == nullptr) {
        // A present value that is not an array reports unavailable, even though its stored result
        // was success.
        return kPXResultUnavailable;
    }
    // Items that are not strings are skipped, so ["A0", 7] yields just "A0".
    for (const torvos::Value& item : *list) {
        if (const std::string* aid = item.asString()) {
            aids.push_back(*aid);
        }
    }
    return kPXResultSuccess;
}

PXResult PXCardManagerInternal::cardWithAID(const std::string& aid, std::shared_ptr<PXCard>& card) {
    card.reset();
    const PXStateFile::Answer answer = state().answer({"cards", aid});
    if (answer.result == kPXResultSuccess && !answer.value.isAbsent()) {
        card = std::make_shared<PXCard>(aid, describe(answer.value));
    }
    return answer.result;
}

}  // namespace proxilon
