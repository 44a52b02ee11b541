// The SHA-256 of some bytes as the server writes it: 64 upper-case hexadecimal digits.
#pragma once

#include <string>

#include "foundation/sha256_stream.h"
#include "foundation/streams.h"

namespace lm::test {

inline std::string Sha256Text(const std::string& bytes) {
    TMemoryStream none;
    TSHA256Stream hashing(none);
    hashing.Write(bytes.data(), bytes.size());
    return hashing.DigestText();
}

}  // namespace lm::test
