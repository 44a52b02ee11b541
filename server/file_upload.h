// "rxfile": one upload of a revision file, streamed from the request's trailing stream through
// the SHA-256 digest into the store's temporary file, resumable, moved into the store when
// whole, and recorded as a content record (filehashes) and a file record (projectrevfiles).
#pragma once

#include <memory>

namespace lm {

class TPClient;
class TPServer;
class TXMLPacket;

// Never replies. Every error is logged as "Error in RxFile: <message>"; whatever the handler
// leaves of the trailing stream is drained by the connection afterwards.
std::unique_ptr<TXMLPacket> HandleRxFile(TPServer& server, TPClient& connection,
                                         TXMLPacket& request);

}  // namespace lm
