// The bits of the rights mask that "login" answers with and that a client asks for in
// `roles`. The server grants them and every client (lmps, the administration program, a peer
// server) reads them, so they live here, below all of them.
#pragma once

#include <cstdint>

namespace lm {

enum TRightBit : std::uint32_t {
    kRightAdmin = 1,           // stands in for every other right
    kRightDeploy = 2,          // role column `read`
    kRightPublish = 4,         // role column `write`
    kRightShowCreation = 8,    // role column `shows`
    kRightStyleCreation = 16,  // role column `styles`
    kRightSync = 32,
};

}  // namespace lm
