// The batch commands: many files of known contents registered in one request ("regfiles"), and
// many small files uploaded in one request ("rxfiles"). Each answers with one reply that gives
// every file's outcome, and a file that fails does so alone.
//
// Both record their files in one transaction with set-based statements. "rxfiles" receives
// every file into a temporary file of its own, checks its digest, and moves the batch into the
// store with the flushes paid once per batch (TFileStore::MoveGroupToStore) before any content
// of it is recorded as complete.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/connection.h"
#include "filestore/file_store.h"
#include "foundation/guid.h"
#include "foundation/log_file.h"
#include "foundation/sha256_stream.h"
#include "messaging/xml_packet.h"
#include "server/command_table.h"
#include "server/content_lock.h"
#include "server/file_records.h"
#include "server/p_client.h"
#include "server/p_server.h"
#include "server/replies.h"
#include "server/sql_arrays.h"

namespace lm {
namespace {

constexpr std::size_t kReceiveChunk = 65536;

// One `file` element of a batch and what became of it.
struct TBatchFile {
    TFileRequest file;
    std::int64_t size = 0;
    std::string hash;       // upper case
    std::string smallHash;  // "rxfiles"
    std::string hashId;     // "regfiles": the content id the client names, or empty
    std::string error;      // empty while the file is fine
    std::int64_t fileId = 0;
    std::int64_t contentId = 0;
    std::string tempPath;  // "rxfiles"
};

bool IsHexDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Reads the request's `file` elements. A file whose values do not parse, whose name is unsafe or
// whose digest is not a SHA-256 gets its error now; the batch goes on without it. The size must
// parse for every file of "rxfiles" (it places the file in the stream): false when one does not.
bool ReadBatch(TXMLPacket& request, bool withContent, std::vector<TBatchFile>& files) {
    TXMLUnicode& document = request.Document();
    document.SelectRoot();
    while (document.SelectNext("file")) {
        TBatchFile& entry = files.emplace_back();
        try {
            entry.size = ParseInt64(document.ChildText("size").AsString(), "size");
        } catch (const EBadRequest& e) {
            if (withContent) return false;
            entry.error = e.what();
        }
        if (entry.size < 0) {
            if (withContent) return false;
            entry.error = "negative size";
        }
        entry.hash = Upper(document.ChildText("hash").AsString());
        entry.smallHash = document.ChildText("smallhash").AsString();
        entry.hashId = document.ChildText("hashid").AsString();
        if (!entry.error.empty()) continue;
        try {
            entry.file = ReadFileRequestHere(document);
            entry.file.size = entry.size;
            if (!entry.hashId.empty()) ParseInt64(entry.hashId, "content id");
        } catch (const EBadRequest& e) {
            entry.error = e.what();
            continue;
        }
        if (!IsHexDigest(entry.hash)) {
            entry.error = "'" + entry.hash + "' is not a SHA-256 digest";
        } else if (!IsSafeRecordName(entry.file.name, entry.file.path)) {
            entry.error = "unsafe file name or path";
        }
    }
    return true;
}

// The reply: `success` and, when the batch was taken, one `file` element per requested file in
// request order: attributes `index` (from 0), `success`, and `id` (file record) and `hashid`
// (content) on success or `message` on failure.
std::unique_ptr<TXMLPacket> BatchReply(std::string_view type, const std::vector<TBatchFile>& files,
                                       std::string_view refusal = {}) {
    auto reply = ListReply(type);
    TXMLUnicode& out = reply->Document();
    out.AddBoolean("success", refusal.empty());
    if (!refusal.empty()) {
        out.AddValue("message", refusal);
        return reply;
    }
    int index = 0;
    for (const TBatchFile& entry : files) {
        out.AddElement("file");
        out.AddAttributeInteger("index", index++);
        out.AddAttributeBoolean("success", entry.error.empty());
        if (entry.error.empty()) {
            out.AddAttributeInt64("id", entry.fileId);
            out.AddAttributeInt64("hashid", entry.contentId);
        } else {
            out.AddAttribute("message", entry.error);
        }
        out.SelectParent();
    }
    return reply;
}

// Inserts or updates the file records of every file without an error, pointing each at the
// completed content of its digest and size, in one statement of the caller's transaction. The
// same rules as a single registration: the record with the same revision, size, type, name and
// path (case ignored) is updated, or a new one inserted, and a new one of type 1 becomes its
// revision's project file; of several files of the batch with one identity, the last counts.
// The contents' rows are locked (in id order) before any record points at them: the purge
// deletes a content only under its own row lock after seeing no record, so a content it
// removed meanwhile is not locked here and its files fail, and one locked here is kept (the
// refcount trigger then finds the rows already held by this transaction).
// Files whose revision or content is unknown get their error.
void RecordFiles(TConnection& database, std::vector<TBatchFile>& files) {
    std::vector<std::size_t> asked;
    std::vector<std::string> revIds, revGuids, paths, names, guids, hashes, hashIds;
    std::vector<std::int64_t> sizes, types, created, modified, attrs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const TBatchFile& entry = files[i];
        if (!entry.error.empty()) continue;
        asked.push_back(i);
        revIds.push_back(entry.file.revision.byGuid ? "" : entry.file.revision.value);
        revGuids.push_back(entry.file.revision.byGuid ? entry.file.revision.value : "");
        sizes.push_back(entry.size);
        types.push_back(entry.file.type);
        paths.push_back(entry.file.path);
        names.push_back(entry.file.name);
        created.push_back(entry.file.creationDate);
        modified.push_back(entry.file.modifiedDate);
        attrs.push_back(entry.file.fileAttr);
        guids.push_back(entry.file.guid);
        hashes.push_back(entry.hash);
        hashIds.push_back(entry.hashId);
    }
    if (asked.empty()) return;
    static const std::string kIdentity = "rev, size, type, upper(name), upper(path)";
    TResultSet& rows = database.Open(
        "WITH asked AS (SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[], "
        "$4::bigint[], $5::text[], $6::text[], $7::bigint[], $8::bigint[], $9::bigint[], "
        "$10::text[], $11::text[], $12::text[]) WITH ORDINALITY "
        "AS a(revid, revguid, size, type, path, name, created, modified, attr, guid, hash, "
        "hashid, n)), "
        "located AS (SELECT a.n, a.size, a.type::integer AS type, a.path, a.name, a.created, "
        "a.modified, a.attr::integer AS attr, a.guid::uuid AS guid, "
        "COALESCE((SELECT min(r.id) FROM projectrevs r WHERE r.guid=NULLIF(a.revguid, '')::uuid), "
        "(SELECT r.id FROM projectrevs r WHERE r.id=NULLIF(a.revid, '')::bigint)) AS rev, "
        "(SELECT min(f.id) FROM filehashes f WHERE f.hash=a.hash AND f.filesize=a.size "
        "AND f.completed AND (a.hashid='' OR f.id=NULLIF(a.hashid, '')::bigint)) AS content "
        "FROM asked a), "
        "locked AS (SELECT f.id FROM filehashes f WHERE f.id IN (SELECT content FROM located) "
        "ORDER BY f.id FOR NO KEY UPDATE), "
        "valid AS (SELECT DISTINCT ON (" +
            kIdentity +
            ") l.* FROM located l "
            "WHERE l.rev IS NOT NULL AND l.content IN (SELECT id FROM locked) "
            "ORDER BY " +
            kIdentity +
            ", l.n DESC), "
            "keyed AS MATERIALIZED (SELECT v.*, (SELECT min(p.id) FROM projectrevfiles p "
            "WHERE p.projectrevid=v.rev AND p.filesize=v.size AND p.filetype=v.type "
            "AND upper(p.filename)=upper(v.name) AND upper(p.filepath)=upper(v.path)) AS found "
            "FROM valid v), "
            "numbered AS (SELECT k.*, COALESCE(k.found, nextval('projectfiles_id_seq')) AS fileid "
            "FROM keyed k), "
            "updated AS (UPDATE projectrevfiles p SET (filesize, filetype, filepath, filename, "
            "creationdate, modifieddate, fileattr, guid, hashid) = (m.size, m.type, m.path, "
            "m.name, "
            "m.created, m.modified, m.attr, m.guid, m.content) FROM numbered m "
            "WHERE m.found IS NOT NULL AND p.id=m.fileid RETURNING p.id), "
            "inserted AS (INSERT INTO projectrevfiles (id, projectrevid, filesize, filetype, "
            "filepath, filename, creationdate, modifieddate, fileattr, guid, hashid) "
            "SELECT fileid, rev, size, type, path, name, created, modified, attr, guid, content "
            "FROM numbered WHERE found IS NULL RETURNING id), "
            "project AS (UPDATE projectrevs r SET projectfileid=x.fileid FROM "
            "(SELECT DISTINCT ON (rev) rev, fileid FROM numbered WHERE found IS NULL AND type=1 "
            "ORDER BY rev, n DESC) x WHERE r.id=x.rev RETURNING r.id) "
            "SELECT l.n, l.rev IS NOT NULL, l.content IN (SELECT id FROM locked), m.fileid, "
            "l.content, (SELECT count(*) FROM updated) + (SELECT count(*) FROM inserted) + "
            "(SELECT count(*) FROM project) "
            "FROM located l LEFT JOIN numbered m ON m.rev=l.rev AND m.size=l.size "
            "AND m.type=l.type AND upper(m.name)=upper(l.name) AND upper(m.path)=upper(l.path)",
        {TextArrayLiteral(revIds), TextArrayLiteral(revGuids), Int64ArrayLiteral(sizes),
         Int64ArrayLiteral(types), TextArrayLiteral(paths), TextArrayLiteral(names),
         Int64ArrayLiteral(created), Int64ArrayLiteral(modified), Int64ArrayLiteral(attrs),
         TextArrayLiteral(guids), TextArrayLiteral(hashes), TextArrayLiteral(hashIds)});
    for (; !rows.Eof(); rows.Next()) {
        TBatchFile& entry = files.at(asked.at(static_cast<std::size_t>(rows.AsInt64(0) - 1)));
        if (!rows.AsBoolean(1)) {
            entry.error = "unknown revision";
        } else if (rows.IsNull(2) || !rows.AsBoolean(2)) {
            entry.error = "the store holds no such content";
        } else {
            entry.fileId = rows.AsInt64(3);
            entry.contentId = rows.AsInt64(4);
        }
    }
}

// Refuses a batch over the limits; empty when it is within them.
std::string OverLimits(const TPServer& server, std::size_t count, std::int64_t bytes) {
    const TPServer::TBatchLimits& limits = server.BatchLimits();
    if (static_cast<std::int64_t>(count) > limits.maxFiles) {
        return "A batch holds at most " + std::to_string(limits.maxFiles) + " files; this one " +
               std::to_string(count) + ".";
    }
    if (bytes > limits.maxBytes) {
        return "A batch holds at most " + std::to_string(limits.maxBytes) +
               " bytes of content; this one " + std::to_string(bytes) + ".";
    }
    return {};
}

// "regfiles": `file` elements with the children of "regfile" (`hashid` optional) and `hash`,
// the content's SHA-256; each is registered when the store holds that content whole.
std::unique_ptr<TXMLPacket> HandleRegFiles(TPServer& server, TPClient&, TXMLPacket& request) {
    std::vector<TBatchFile> files;
    ReadBatch(request, false, files);
    if (std::string refusal = OverLimits(server, files.size(), 0); !refusal.empty()) {
        return BatchReply("regfiles", files, refusal);
    }
    try {
        auto database = server.GetConnection();
        // Durable with the revision's "finalizerev", as a single registration.
        database->StartTransaction(TConnection::TCommitFlush::kDefer);
        RecordFiles(*database, files);
        database->Commit();
    } catch (const std::exception& e) {
        Log("Error in RegFiles: " + std::string(e.what()));
        return BatchReply("regfiles", files, e.what());
    }
    return BatchReply("regfiles", files);
}

// "copyrevfiles": `projectrevid`, the unfinished revision being made; `fromrevguid`, a completed
// revision of the same project; `file` elements with `path`, `name`, `size`, `type` and `guid`.
// Each file gets a copy of the source revision's record of that identity (name and path, case
// ignored, size and type), with the request's GUID and the same content, dates and attributes,
// unless the revision being made holds a record of that name and path already; of several files
// with one name and path, the last counts. A new record of type 1 becomes its revision's project
// file. The source revision is locked (FOR KEY SHARE) so that it, and with it every content its
// records point at, stays until the transaction ends: the purge never takes a referenced content.
// One statement: an unchanged tree becomes a new revision without a look-up per file by digest.
// Each file finds its source record, and a record of its name in the new revision, through the
// index on the records' identity: a hash of a whole revision, which the planner prefers for a join
// or an anti-join, costs more than the batch's own look-ups.
void CopyFiles(TConnection& database, std::int64_t target, const std::string& source,
               std::vector<TBatchFile>& files) {
    std::vector<std::size_t> asked;
    std::vector<std::string> paths, names, guids;
    std::vector<std::int64_t> sizes, types;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const TBatchFile& entry = files[i];
        if (!entry.error.empty()) continue;
        asked.push_back(i);
        paths.push_back(entry.file.path);
        names.push_back(entry.file.name);
        sizes.push_back(entry.size);
        types.push_back(entry.file.type);
        guids.push_back(entry.file.guid);
    }
    if (asked.empty()) return;
    TResultSet& rows = database.Open(
        "WITH target AS (SELECT id, projectid FROM projectrevs WHERE id=$1::bigint "
        "AND NOT completed), "
        "source AS (SELECT r.id FROM projectrevs r JOIN target t ON r.projectid=t.projectid "
        "WHERE r.guid=$2::uuid AND r.completed ORDER BY r.id LIMIT 1 FOR KEY SHARE OF r), "
        "asked AS (SELECT * FROM unnest($3::text[], $4::text[], $5::bigint[], $6::bigint[], "
        "$7::text[]) WITH ORDINALITY AS a(path, name, size, type, guid, n)), "
        "picked AS MATERIALIZED (SELECT DISTINCT ON (upper(a.path), upper(a.name)) a.n, "
        "a.guid::uuid AS guid, p.filesize, p.filetype, p.filepath, p.filename, p.creationdate, "
        "p.modifieddate, p.fileattr, p.hashid FROM asked a CROSS JOIN LATERAL (SELECT s.* "
        "FROM projectrevfiles s WHERE s.projectrevid=(SELECT id FROM source) "
        "AND upper(s.filename)=upper(a.name) AND upper(s.filepath)=upper(a.path) "
        "AND s.filesize=a.size AND s.filetype=a.type AND s.hashid IS NOT NULL "
        "ORDER BY s.id LIMIT 1) p "
        "WHERE (SELECT q.id FROM projectrevfiles q WHERE q.projectrevid=(SELECT id FROM target) "
        "AND upper(q.filename)=upper(a.name) AND upper(q.filepath)=upper(a.path) LIMIT 1) "
        "IS NULL "
        "ORDER BY upper(a.path), upper(a.name), a.n DESC), "
        "numbered AS MATERIALIZED (SELECT k.*, nextval('projectfiles_id_seq') AS fileid "
        "FROM picked k), "
        "inserted AS (INSERT INTO projectrevfiles (id, projectrevid, filesize, filetype, "
        "filepath, filename, creationdate, modifieddate, fileattr, guid, hashid) "
        "SELECT fileid, (SELECT id FROM target), filesize, filetype, filepath, filename, "
        "creationdate, modifieddate, fileattr, guid, hashid FROM numbered RETURNING id), "
        "project AS (UPDATE projectrevs r SET projectfileid=x.fileid FROM (SELECT fileid "
        "FROM numbered WHERE filetype=1 ORDER BY n DESC LIMIT 1) x "
        "WHERE r.id=(SELECT id FROM target) RETURNING r.id) "
        "SELECT (SELECT id FROM target), (SELECT id FROM source), m.n, m.fileid, m.hashid, "
        "(SELECT count(*) FROM inserted) + (SELECT count(*) FROM project) "
        "FROM (SELECT 1) one LEFT JOIN numbered m ON true",
        {std::to_string(target), source, TextArrayLiteral(paths), TextArrayLiteral(names),
         Int64ArrayLiteral(sizes), Int64ArrayLiteral(types), TextArrayLiteral(guids)});
    std::string refusal;
    std::vector<bool> copied(asked.size(), false);
    for (; !rows.Eof(); rows.Next()) {
        if (rows.IsNull(0)) {
            refusal = "unknown or finished revision";
        } else if (rows.IsNull(1)) {
            refusal = "no such completed revision of the same project to copy from";
        } else if (!rows.IsNull(2)) {
            const auto k = static_cast<std::size_t>(rows.AsInt64(2) - 1);
            TBatchFile& entry = files.at(asked.at(k));
            entry.fileId = rows.AsInt64(3);
            entry.contentId = rows.AsInt64(4);
            copied.at(k) = true;
        }
    }
    for (std::size_t k = 0; k < asked.size(); ++k) {
        if (copied[k]) continue;
        files[asked[k]].error = refusal.empty()
                                    ? "no such record in the source revision, or the name is taken"
                                    : refusal;
    }
}

std::unique_ptr<TXMLPacket> HandleCopyRevFiles(TPServer& server, TPClient&, TXMLPacket& request) {
    std::vector<TBatchFile> files;
    TXMLUnicode& document = request.Document();
    document.SelectRoot();
    std::int64_t target = 0;
    std::optional<TGUID> source;
    try {
        target = ParseInt64(document.ChildText("projectrevid").AsString(), "projectrevid");
        source = ParseUuid(document.ChildText("fromrevguid").AsString());
    } catch (const EBadRequest& e) {
        return BatchReply("copyrevfiles", files, e.what());
    }
    if (!source) return BatchReply("copyrevfiles", files, "fromrevguid is not a GUID");
    while (document.SelectNext("file")) {
        TBatchFile& entry = files.emplace_back();
        try {
            entry.size = ParseInt64(document.ChildText("size").AsString(), "size");
            entry.file.type = static_cast<std::int32_t>(
                ParseInt64(document.ChildText("type").AsString(), "type"));
        } catch (const EBadRequest& e) {
            entry.error = e.what();
            continue;
        }
        entry.file.path = document.ChildText("path").AsString();
        entry.file.name = document.ChildText("name").AsString();
        const auto guid = ParseGUID(document.ChildText("guid").AsString());
        if (!guid) {
            entry.error = "guid is not a GUID";
        } else if (!IsSafeRecordName(entry.file.name, entry.file.path)) {
            entry.error = "unsafe file name or path";
        } else {
            entry.file.guid = guid->ToUuidString();
        }
    }
    if (std::string refusal = OverLimits(server, files.size(), 0); !refusal.empty()) {
        return BatchReply("copyrevfiles", files, refusal);
    }
    try {
        auto database = server.GetConnection();
        // Durable with the revision's "finalizerev", as a registration.
        database->StartTransaction(TConnection::TCommitFlush::kDefer);
        CopyFiles(*database, target, source->ToUuidString(), files);
        database->Commit();
    } catch (const std::exception& e) {
        Log("Error in CopyRevFiles: " + std::string(e.what()));
        return BatchReply("copyrevfiles", files, e.what());
    }
    return BatchReply("copyrevfiles", files);
}

// Receives the batch's files from the trailing stream, each into a temporary file of its own
// through the digest. False when the stream ended early (the connection is gone); the temporary
// files made so far are removed then.
bool ReceiveFiles(TFileStore& store, TPClient& connection, std::vector<TBatchFile>& files) {
    const std::string folder = store.TempFolder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::string prefix = "batch-" + TGUID::New().ToString().substr(1, 36) + "-";
    std::vector<std::uint8_t> buffer(kReceiveChunk);
    for (std::size_t i = 0; i < files.size(); ++i) {
        TBatchFile& entry = files[i];
        std::unique_ptr<TSHA256Stream> hashing;
        if (entry.error.empty()) {
            entry.tempPath = folder + prefix + std::to_string(i);
            auto stream =
                std::make_unique<TFileStream>(entry.tempPath, TFileStream::TMode::kCreate);
            if (stream->IsOpen()) {
                hashing = std::make_unique<TSHA256Stream>(std::move(stream));
            } else {
                entry.error = "no temporary file";
                entry.tempPath.clear();
            }
        }
        std::int64_t remaining = entry.size;
        bool written = true;
        while (remaining > 0) {
            const std::int64_t got = connection.ReadStreamData(
                buffer.data(), static_cast<std::size_t>(
                                   std::min<std::int64_t>(remaining, std::int64_t(buffer.size()))));
            if (got <= 0) {
                hashing.reset();
                for (TBatchFile& made : files) {
                    if (!made.tempPath.empty()) store.DeleteWithRetry(made.tempPath);
                }
                return false;
            }
            remaining -= got;
            if (hashing && written) {
                written = hashing->Write(buffer.data(), static_cast<std::size_t>(got)) ==
                          static_cast<std::size_t>(got);
            }
        }
        if (!hashing) continue;
        const std::string digest = hashing->DigestText();
        hashing.reset();
        if (!written) {
            entry.error = "the temporary file could not be written";
        } else if (digest != entry.hash) {
            entry.error = "the content does not match its digest and size";
        }
        if (!entry.error.empty()) {
            store.DeleteWithRetry(entry.tempPath);
            entry.tempPath.clear();
        }
    }
    return true;
}

// Records the contents of the stored files as complete (one statement: completes an incomplete
// record of the same digest and size, or inserts one).
void RecordContents(TConnection& database, const std::vector<TBatchFile>& files) {
    std::vector<std::string> hashes, smallHashes;
    std::vector<std::int64_t> sizes;
    for (const TBatchFile& entry : files) {
        if (!entry.error.empty()) continue;
        hashes.push_back(entry.hash);
        smallHashes.push_back(entry.smallHash);
        sizes.push_back(entry.size);
    }
    if (hashes.empty()) return;
    database.Open(
        "WITH asked AS (SELECT DISTINCT ON (hash, size) hash, size, smallhash "
        "FROM unnest($1::text[], $2::bigint[], $3::text[]) AS a(hash, size, smallhash) "
        "ORDER BY hash, size), "
        "completed AS (UPDATE filehashes f SET completed=true FROM asked a "
        "WHERE f.hash=a.hash AND f.filesize=a.size AND NOT f.completed RETURNING f.id), "
        "inserted AS (INSERT INTO filehashes (hash, completed, smallhash, filesize) "
        "SELECT a.hash, true, a.smallhash, a.size FROM asked a WHERE NOT EXISTS "
        "(SELECT 1 FROM filehashes f WHERE f.hash=a.hash AND f.filesize=a.size) RETURNING id) "
        "SELECT (SELECT count(*) FROM completed), (SELECT count(*) FROM inserted)",
        {TextArrayLiteral(hashes), Int64ArrayLiteral(sizes), TextArrayLiteral(smallHashes)});
}

// "rxfiles": `file` elements with the children of "rxfile" (no `resumepos`: a batch is never
// resumed) and `hash`, the content's SHA-256; the trailing stream carries every file's `size`
// bytes one after another, in request order.
std::unique_ptr<TXMLPacket> HandleRxFiles(TPServer& server, TPClient& connection,
                                          TXMLPacket& request) {
    std::vector<TBatchFile> files;
    const std::int64_t streamSize = request.HasTrailingStream() ? request.StreamSize() : 0;
    if (!ReadBatch(request, true, files)) {
        return BatchReply("rxfiles", files, "Every file of a batch needs its size.");
    }
    std::int64_t total = 0;
    for (const TBatchFile& entry : files) total += entry.size;
    if (std::string refusal = OverLimits(server, files.size(), total); !refusal.empty()) {
        return BatchReply("rxfiles", files, refusal);
    }
    if (total != streamSize) {
        return BatchReply("rxfiles", files,
                          "The files' sizes add up to " + std::to_string(total) +
                              " bytes, the stream holds " + std::to_string(streamSize) + ".");
    }
    TFileStore& store = server.Store();
    connection.BeginBusy();
    const bool received = ReceiveFiles(store, connection, files);
    connection.EndBusy();
    if (!received) {
        Log("Error in RxFiles: the stream ended early; nothing of the batch is kept");
        return nullptr;
    }

    // From the move into the store until the records point at them, the purge leaves these
    // contents alone. Taken in one order, so that two batches never wait for each other.
    std::set<std::pair<std::string, std::int64_t>> keys;
    for (const TBatchFile& entry : files) {
        if (entry.error.empty()) keys.emplace(entry.hash, entry.size);
    }
    std::vector<std::unique_ptr<TContentLock>> locks;
    for (const auto& [hash, size] : keys)
        locks.push_back(std::make_unique<TContentLock>(hash, size));

    std::vector<TFileStore::TGroupEntry> group;
    std::vector<std::size_t> grouped;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].error.empty()) continue;
        group.push_back({files[i].tempPath, files[i].hash, files[i].size});
        grouped.push_back(i);
    }
    store.MoveGroupToStore(group);
    for (std::size_t g = 0; g < group.size(); ++g) {
        if (!group[g].stored) files[grouped[g]].error = "the content could not be stored";
    }
    try {
        auto database = server.GetConnection();
        database->StartTransaction(TConnection::TCommitFlush::kDefer);
        RecordContents(*database, files);
        RecordFiles(*database, files);
        database->Commit();
    } catch (const std::exception& e) {
        Log("Error in RxFiles: " + std::string(e.what()));
        return BatchReply("rxfiles", files, e.what());
    }
    int stored = 0;
    for (const TBatchFile& entry : files) {
        if (!entry.error.empty()) {
            Log("Error in RxFiles: " + entry.file.name + ": " + entry.error);
            continue;
        }
        ++stored;
        Log("Received complete file: " + entry.file.name + " Hash: " + entry.hash +
            " Size: " + std::to_string(entry.size));
    }
    Log("Received batch of " + std::to_string(files.size()) + " files, " + std::to_string(stored) +
        " stored");
    return BatchReply("rxfiles", files);
}

constexpr TCommandBinding kBindings[] = {
    {"regfiles", &HandleRegFiles},
    {"rxfiles", &HandleRxFiles},
    {"copyrevfiles", &HandleCopyRevFiles},
};

}  // namespace

std::span<const TCommandBinding> BatchCommandHandlers() {
    return kBindings;
}

}  // namespace lm
