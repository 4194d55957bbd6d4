#pragma once

#include <string>

#include "foundation/Export.hpp"

namespace torvos::net {

// A user name and password for HTTP authentication. The client keeps
// credentials in memory only; nothing is ever written to disk.
struct TAMSOR_EXPORT Credential {
    enum class Persistence {
        None,        // used for one exchange
        ForSession,  // kept by the client that holds it, in memory
    };

    std::string user;
    std::string password;
    Persistence persistence = Persistence::ForSession;

    bool operator==(const Credential&) const = default;
};

}  // namespace torvos::net
