#pragma once

#include <cstdint>

namespace proxilon {

// Result code of every near-field query: 0 is success, anything else failure.
using PXResult = std::int32_t;

inline constexpr PXResult kPXResultSuccess = 0;
// The daemon could not answer: no state, or no entry for what was asked.
inline constexpr PXResult kPXResultUnavailable = 2;

}  // namespace proxilon
