// What a server's information packet offers of the batch commands ("regfiles", "rxfiles"):
//   <batch commands="regfiles rxfiles" maxfiles=".." maxbytes=".." listpage=".."/>
// A server without them, or with them switched off, sends no such element; an element with
// limits that do not parse or are not positive offers nothing.
#pragma once

#include <cstdint>

namespace lm {

class TXMLPacket;

struct TBatchOffer {
    bool regFiles = false;
    bool rxFiles = false;
    bool copyRevFiles = false;
    std::int64_t maxFiles = 0;
    std::int64_t maxBytes = 0;
    // Most files in one page of "getrevisionfiles"; 0: the server answers in one reply.
    std::int64_t listPage = 0;
};

TBatchOffer ReadBatchOffer(const TXMLPacket& serverInfo);

}  // namespace lm
