// The handlers of the catalogue's revision commands. Each follows the handler conventions of
// the command table: it takes its own database connection, reads its arguments strictly
// (request_args.h), applies the show access rule to the show it addresses (show_visibility.h)
// and returns its reply, or null for the commands that never reply.
//
//   revision_queries.cpp   getprojectrev, getshowrev, getrevisions, getrevision, getrevinfo,
//                          getrevisionfiles, getthumbnail
//   revision_commands.cpp  createprojectrev, finalizerev, assignrevids, deleterevision
#pragma once

#include <memory>

namespace lm {

class TPClient;
class TPServer;
class TXMLPacket;

using TReply = std::unique_ptr<TXMLPacket>;

TReply HandleGetProjectRev(TPServer& server, TPClient& client, TXMLPacket& request);
TReply HandleGetShowRev(TPServer& server, TPClient& client, TXMLPacket& request);
TReply HandleGetRevisions(TPServer& server, TPClient& client, TXMLPacket& request);
TReply HandleGetRevision(TPServer& server, TPClient& client, TXMLPacket& request);
TReply HandleGetRevInfo(TPServer& server, TPClient& client, TXMLPacket& request);
TReply HandleGetRevisionFiles(TPServer& server, TPClient& client, TXMLPacket& request);
TReply HandleGetThumbnail(TPServer& server, TPClient& client, TXMLPacket& request);

TReply HandleCreateProjectRev(TPServer& server, TPClient& client, TXMLPacket& request);
TReply HandleFinalizeRev(TPServer& server, TPClient& client, TXMLPacket& request);
TReply HandleAssignRevIds(TPServer& server, TPClient& client, TXMLPacket& request);
TReply HandleDeleteRevision(TPServer& server, TPClient& client, TXMLPacket& request);

}  // namespace lm
