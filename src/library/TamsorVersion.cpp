#include "library/TamsorVersion.hpp"

namespace tamsor {

// The text is fixed by the build through TAMSOR_LIBRARY_VERSION.
const char* libraryVersion() noexcept {
    return TAMSOR_LIBRARY_VERSION;
}

}  // namespace tamsor
