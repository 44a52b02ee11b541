// File transfer: comparing files with the store, uploads (resumable, de-duplicated), file
// registration and downloads.
#include <memory>
#include <string>
#include <vector>

#include "database/connection.h"
#include "filestore/file_store.h"
#include "foundation/log_file.h"
#include "messaging/xml_packet.h"
#include "server/command_table.h"
#include "server/file_records.h"
#include "server/file_upload.h"
#include "server/p_client.h"
#include "server/p_server.h"
#include "server/replies.h"
#include "server/show_visibility.h"
#include "server/sql_arrays.h"

namespace lm {
namespace {

// For each `file` (children guid, size, smallhash, creationdate, modifieddate): a content with
// the same short hash and size that a file with the same dates uses. Matched files come back
// with their guid and content id, and, while the content is still being uploaded, the length
// of its temporary file as the position to resume from. A completed content is preferred to a
// partial one of an earlier, broken upload of the same file. One statement answers for all
// files.
std::unique_ptr<TXMLPacket> HandleSmallCompareFiles(TPServer& server, TPClient&,
                                                    TXMLPacket& request) {
    Log("Starting file comparison.");
    struct TAsked {
        std::string guid;
        std::string smallHash;
        std::int64_t size;
    };
    std::vector<TAsked> asked;
    std::vector<std::int64_t> created, modified, sizes;
    std::vector<std::string> smallHashes;
    TXMLUnicode& files = request.Document();
    files.SelectRoot();
    while (files.SelectNext("file")) {
        asked.push_back({files.ChildText("guid").AsString(),
                         files.ChildText("smallhash").AsString(),
                         files.ChildText("size").AsInt64()});
        created.push_back(files.ChildText("creationdate").AsInt64());
        modified.push_back(files.ChildText("modifieddate").AsInt64());
        sizes.push_back(asked.back().size);
        smallHashes.push_back(asked.back().smallHash);
    }
    auto reply = ListReply("compresult");
    TXMLUnicode& out = reply->Document();
    int found = 0;
    if (!asked.empty()) {
        auto database = server.GetConnection();
        TResultSet& rows = database->Open(
            "SELECT asked.n, matched.id, matched.completed "
            "FROM unnest($1::bigint[], $2::bigint[], $3::bigint[], $4::text[]) "
            "WITH ORDINALITY AS asked(created, modified, size, smallhash, n) "
            "CROSS JOIN LATERAL (SELECT filehashes.id, filehashes.completed "
            "FROM filehashes, projectrevfiles WHERE filehashes.id=projectrevfiles.hashid "
            "AND projectrevfiles.creationdate=asked.created "
            "AND projectrevfiles.modifieddate=asked.modified AND filehashes.filesize=asked.size "
            "AND filehashes.smallhash=asked.smallhash "
            "ORDER BY filehashes.completed DESC, filehashes.id LIMIT 1) AS matched "
            "ORDER BY asked.n",
            {Int64ArrayLiteral(created), Int64ArrayLiteral(modified), Int64ArrayLiteral(sizes),
             TextArrayLiteral(smallHashes)});
        for (; !rows.Eof(); rows.Next()) {
            const TAsked& file = asked.at(static_cast<std::size_t>(rows.AsInt64(0) - 1));
            ++found;
            out.AddElement("file");
            out.AddValue("guid", file.guid);
            out.AddInt64("hashid", rows.AsInt64(1));
            if (!rows.AsBoolean(2)) {
                out.AddInt64("resumepos", server.Store().TempFileSize(file.smallHash, file.size));
            }
            out.SelectParent();
        }
    }
    Log("File compare found " + std::to_string(found) + " existing items");
    return reply;
}

// For each `file` (attributes id, hash, size): whether the store holds that content whole, and
// its content id. One statement answers for all files.
//
// With the root attribute `projectrevguid` (a sync run confirming a revision), each answer also
// tells with `registered` whether that revision has the file (attribute `guid`) recorded under a
// completed content of that hash and size, and the root's `revcompleted` whether the revision
// is complete. Requests are handled in order, so the answer covers every file sent before it.
std::unique_ptr<TXMLPacket> HandleCompRevFiles(TPServer& server, TPClient&, TXMLPacket& request) {
    std::vector<std::int64_t> ids, sizes;
    std::vector<std::string> hashes, guids;
    TXMLUnicode& files = request.Document();
    files.SelectRoot();
    const std::string revisionText = files.Attribute("projectrevguid").AsString();
    const auto revision = ParseGUID(revisionText);
    if (!revisionText.empty() && !revision) throw EBadRequest("invalid projectrevguid");
    while (files.SelectNext("file")) {
        ids.push_back(files.Attribute("id").AsInt64());
        hashes.push_back(files.Attribute("hash").AsString());
        sizes.push_back(files.Attribute("size").AsInt64());
        const auto guid = ParseGUID(files.Attribute("guid").AsString());
        guids.push_back(guid ? guid->ToString() : std::string());
    }
    auto reply = ListReply("compresult");
    TXMLUnicode& out = reply->Document();
    int missing = 0;
    auto database = server.GetConnection();
    if (revision) {
        TResultSet& row = database->Open("SELECT completed FROM projectrevs WHERE guid=$1",
                                         {revision->ToString()});
        out.AddAttributeBoolean("revcompleted", !row.Eof() && row.AsBoolean(0));
    }
    if (!ids.empty()) {
        TResultSet& rows = database->Open(
            "SELECT asked.n, stored.id, "
            "EXISTS (SELECT 1 FROM projectrevfiles prf, filehashes fh, projectrevs pr "
            "WHERE pr.guid=$4::uuid AND prf.projectrevid=pr.id AND prf.guid=NULLIF(asked.guid, "
            "'')::uuid "
            "AND fh.id=prf.hashid AND fh.completed AND fh.hash=asked.hash "
            "AND fh.filesize=asked.size) "
            "FROM unnest($1::text[], $2::bigint[], $3::text[]) "
            "WITH ORDINALITY AS asked(hash, size, guid, n) "
            "LEFT JOIN LATERAL (SELECT filehashes.id FROM filehashes "
            "WHERE filehashes.hash=asked.hash AND filehashes.filesize=asked.size "
            "AND filehashes.completed=true ORDER BY filehashes.id LIMIT 1) AS stored ON true "
            "ORDER BY asked.n",
            {TextArrayLiteral(hashes), Int64ArrayLiteral(sizes), TextArrayLiteral(guids),
             revision ? revision->ToString()
                      : std::string("{00000000-0000-0000-0000-000000000000}")});
        for (; !rows.Eof(); rows.Next()) {
            const std::int64_t id = ids.at(static_cast<std::size_t>(rows.AsInt64(0) - 1));
            const bool exists = !rows.IsNull(1);
            out.AddElement("file");
            out.AddAttributeInt64("id", id);
            out.AddAttributeBoolean("exists", exists);
            if (exists) {
                out.AddAttributeInt64("hashid", rows.AsInt64(1));
            } else {
                ++missing;
            }
            if (revision) out.AddAttributeBoolean("registered", rows.AsBoolean(2));
            out.SelectParent();
        }
    }
    Log("Sync compare found " + std::to_string(missing) + " missing items");
    return reply;
}

// Registers a file whose content the store already has: inserts the revision's file record
// (a new one of type 1 becomes the revision's project file), or updates the one with the same
// identity. No reply; the content's refcount follows from the schema.
std::unique_ptr<TXMLPacket> HandleRegFile(TPServer& server, TPClient&, TXMLPacket& request) {
    TXMLUnicode& document = request.Document();
    const TFileRequest file = ReadFileRequest(document);
    document.SelectRoot();
    const std::int64_t hashId = ParseInt64(document.ChildText("hashid").AsString(), "content id");

    std::vector<std::string> values = FileRecordValues(file);
    values.push_back(std::to_string(hashId));
    const std::string columns = std::string(kFileRecordColumns) + ", hashid";
    const std::string expressions = FileRecordExpressions(file) + ", $10::bigint";
    // One statement, one round trip, its own transaction:
    // - the commit does not wait for the disk: durable with the revision's "finalizerev";
    // - the content row is locked, which keeps the purge from removing the content until this
    //   record counts (a content the purge has already removed is refused). It is the lock
    //   that the record's count update (by the schema) takes anyway: a shared one would
    //   deadlock two registrations of the same content, each waiting for the other's share;
    // - the record with the same size, type, name and path (case ignored) is updated, or a
    //   new one inserted; a new one of type 1 becomes the revision's project file, exactly as
    //   when it is uploaded.
    auto database = server.GetConnection();
    TResultSet& result = database->Open(
        "WITH flush AS (SELECT set_config('synchronous_commit', 'off', true)), "
        "content AS (SELECT id FROM filehashes WHERE id=$10::bigint AND completed "
        "AND filesize=$2::bigint FOR NO KEY UPDATE), "
        "found AS (" +
            FileRecordLookup(file) +
            "), "
            "updated AS (UPDATE projectrevfiles SET (" +
            columns + ") = (" + expressions +
            ") WHERE id = (SELECT id FROM found) AND EXISTS (SELECT 1 FROM content) "
            "RETURNING id), "
            "inserted AS (INSERT INTO projectrevfiles (" +
            columns + ") SELECT " + expressions +
            " WHERE NOT EXISTS (SELECT 1 FROM found) AND EXISTS (SELECT 1 FROM content) "
            "RETURNING id), "
            "project AS (UPDATE projectrevs SET projectfileid = (SELECT id FROM inserted) "
            "WHERE $3::integer = 1 AND " +
            file.revision.Condition(1) +
            " AND EXISTS (SELECT 1 FROM inserted) RETURNING id) "
            "SELECT (SELECT count(*) FROM flush), (SELECT count(*) FROM content), "
            "(SELECT count(*) FROM project)",
        values);
    if (result.AsInt64(1) == 0) {
        throw EBadRequest("no completed content " + std::to_string(hashId) + " of " +
                          std::to_string(file.size) + " bytes");
    }
    return nullptr;
}

// Downloads one stored content: the subtype is the content id; the reply "txfile" carries the
// stored file as its trailing stream (none when the file is missing from the store). No reply
// for an unknown id, nor for a content of no show the account may see (answered as unknown);
// a subtype that is not a number is an error.
std::unique_ptr<TXMLPacket> HandleTxFile(TPServer& server, TPClient& connection,
                                         TXMLPacket& request) {
    const std::int64_t id = ParseInt64(request.Subtype(), "integer value");
    std::string hash;
    std::int64_t size = 0;
    {
        auto database = server.GetConnection();
        TResultSet& rows = database->Open(
            "SELECT hash, filesize FROM filehashes WHERE id=$1::bigint", {std::to_string(id)});
        if (rows.Eof()) return nullptr;
        hash = rows.AsString("hash");
        size = rows.AsInt64("filesize");
        TShowVisibility visibility(connection, *database);
        if (!visibility.MayReadContent(id)) return nullptr;
    }  // the database connection goes back to the pool before the content streams

    auto reply = ListReply("txfile");
    const std::unique_ptr<TFileStream> stored = server.Store().OpenStoredFile(hash, size);
    if (!stored) return reply;
    // Sent here rather than returned, so that the file stays open until the send has read it;
    // the file is read in chunks as it goes out, never whole.
    reply->SetStream(stored.get());
    connection.SendPacket(std::move(reply), nullptr, nullptr, TXMLClient::kDefaultReplyTimeoutMs,
                          {}, 0);
    return nullptr;
}

constexpr TCommandBinding kBindings[] = {
    {"smallcomparefiles", &HandleSmallCompareFiles},
    {"comprevfiles", &HandleCompRevFiles},
    {"rxfile", &HandleRxFile},
    {"regfile", &HandleRegFile},
    {"txfile", &HandleTxFile},
};

}  // namespace

std::span<const TCommandBinding> FileTransferCommandHandlers() {
    return kBindings;
}

}  // namespace lm
