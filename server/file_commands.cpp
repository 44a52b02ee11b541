// File transfer: comparing files with the store, uploads (resumable, de-duplicated), file
// registration and downloads.
#include <memory>
#include <string>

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

namespace lm {
namespace {

// For each `file` (children guid, size, smallhash, creationdate, modifieddate): a content with
// the same short hash and size that a file with the same dates uses. Matched files come back
// with their guid and content id, and, while the content is still being uploaded, the length
// of its temporary file as the position to resume from.
std::unique_ptr<TXMLPacket> HandleSmallCompareFiles(TPServer& server, TPClient&,
                                                    TXMLPacket& request) {
    Log("Starting file comparison.");
    auto database = server.GetConnection();
    auto reply = ListReply("compresult");
    TXMLUnicode& files = request.Document();
    TXMLUnicode& out = reply->Document();
    int found = 0;
    files.SelectRoot();
    while (files.SelectNext("file")) {
        const std::string smallHash = files.ChildText("smallhash").AsString();
        const std::int64_t size = files.ChildText("size").AsInt64();
        TResultSet& rows = database->Open(
            "SELECT filehashes.id, filehashes.completed, filehashes.hash "
            "FROM filehashes, projectrevfiles WHERE filehashes.id=projectrevfiles.hashid "
            "AND projectrevfiles.creationdate=$1::bigint "
            "AND projectrevfiles.modifieddate=$2::bigint AND filehashes.filesize=$3::bigint "
            "AND filehashes.smallhash=$4::text ORDER BY filehashes.id LIMIT 1",
            {std::to_string(files.ChildText("creationdate").AsInt64()),
             std::to_string(files.ChildText("modifieddate").AsInt64()), std::to_string(size),
             smallHash});
        if (rows.Eof()) continue;
        ++found;
        out.AddElement("file");
        out.AddValue("guid", files.ChildText("guid").AsString());
        out.AddInt64("hashid", rows.AsInt64("id"));
        if (!rows.AsBoolean("completed")) {
            out.AddInt64("resumepos", server.Store().TempFileSize(smallHash, size));
        }
        out.SelectParent();
    }
    Log("File compare found " + std::to_string(found) + " existing items");
    return reply;
}

// For each `file` (attributes id, hash, size): whether the store holds that content whole.
std::unique_ptr<TXMLPacket> HandleCompRevFiles(TPServer& server, TPClient&, TXMLPacket& request) {
    auto database = server.GetConnection();
    auto reply = ListReply("compresult");
    TXMLUnicode& files = request.Document();
    TXMLUnicode& out = reply->Document();
    int missing = 0;
    files.SelectRoot();
    while (files.SelectNext("file")) {
        TResultSet& rows = database->Open(
            "SELECT filehashes.id FROM filehashes WHERE filehashes.hash=$1::text "
            "AND filehashes.filesize=$2::bigint AND filehashes.completed=true "
            "ORDER BY filehashes.id LIMIT 1",
            {files.Attribute("hash").AsString(),
             std::to_string(files.Attribute("size").AsInt64())});
        const bool exists = !rows.Eof();
        out.AddElement("file");
        out.AddAttributeInt64("id", files.Attribute("id").AsInt64());
        out.AddAttributeBoolean("exists", exists);
        if (exists) {
            out.AddAttributeInt64("hashid", rows.AsInt64(0));
        } else {
            ++missing;
        }
        out.SelectParent();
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
    const std::int32_t hashId = ParseInt32(document.ChildText("hashid").AsString(), "content id");

    auto database = server.GetConnection();
    database->StartTransaction();
    // The shared lock keeps the purge from removing the content until this record counts; a
    // content the purge has already removed is refused.
    if (database
            ->Open("SELECT id FROM filehashes WHERE id=$1::bigint FOR SHARE",
                   {std::to_string(hashId)})
            .Eof()) {
        throw EBadRequest("unknown content id " + std::to_string(hashId));
    }
    const auto found = FindFileRecord(*database, file);
    std::vector<std::string> values = FileRecordValues(file);
    values.push_back(std::to_string(hashId));
    if (found) {
        values.push_back(std::to_string(*found));
        database->Execute("UPDATE projectrevfiles SET (" + std::string(kFileRecordColumns) +
                              ", hashid) = (" + FileRecordExpressions(file) +
                              ", $10::bigint) WHERE id=$11::bigint",
                          values);
    } else {
        const std::int64_t fileId =
            database
                ->Open("INSERT INTO projectrevfiles (" + std::string(kFileRecordColumns) +
                           ", hashid) VALUES (" + FileRecordExpressions(file) +
                           ", $10::bigint) RETURNING id",
                       values)
                .AsInt64(0);
        // A project file whose content was already stored is still the revision's project
        // file, exactly as when it is uploaded.
        if (file.type == 1) {
            database->Execute(
                "UPDATE projectrevs SET projectfileid=$2::bigint WHERE " + file.revision.Condition(1),
                {file.revision.value, std::to_string(fileId)});
        }
    }
    database->Commit();
    return nullptr;
}

// Downloads one stored content: the subtype is the content id; the reply "txfile" carries the
// stored file as its trailing stream (none when the file is missing from the store). No reply
// for an unknown id; a subtype that is not a number is an error.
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
