/*
 * Pushes one show, its categories and styles, and its newest project revisions from this server to
 * a peer server over an XML packet connection. TSyncRun::Execute connects, waits for the peer's
 * "serverinfo" packet (login challenge, batch offer, peer GUID), then hands the connection to a
 * TRunner. Run loads the show, logs in, reads the peer's view, pushes the show, removes deletions,
 * syncs categories and styles, moves revisions and sends each missing revision with its files.
 * Messages without replies are confirmed by later requests that the peer answers only after
 * handling everything sent before them. Every step fails by throwing, and Execute turns the
 * exception into a failed TSyncResult; Cancel and the destructor reach the shared client from
 * other threads under m_clientLock.
 */
#include "server/sync_run.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "database/connection.h"
#include "filestore/file_store.h"
#include "foundation/log_file.h"
#include "foundation/login_proof.h"
#include "foundation/streams.h"
#include "messaging/batch_offer.h"
#include "messaging/xml_client.h"
#include "messaging/xml_packet.h"
#include "server/request_args.h"
#include "server/rights.h"
#include "server/sync_commands.h"
#include "server/sync_engine.h"

namespace lm {

namespace {

// With a peer that offers the batch commands, contents up to this size travel in "rxfiles"
// batches of at most kBatchFiles files and kBatchBytes bytes (or the peer's smaller limits);
// larger ones alone, with "rxfile".
constexpr std::int64_t kBatchFileLimit = 256 * 1024;
constexpr std::int64_t kBatchFiles = 1000;
// SendFilesInBatches uses the smaller of this and the peer's maxBytes, and likewise for
// kBatchFiles and maxFiles.
constexpr std::int64_t kBatchBytes = 16 * 1024 * 1024;

// A run's failure: ends the run with the text (the engine logs it when the server's state
// changes).
class ERunFailed final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One entry of the peer's "revisions" list: the revision GUID read from "prguid" and the category
// and style GUIDs it is filed under, from "cguid" and "sguid".
struct TPeerRevision {
    TGUID revision;
    TGUID category;
    TGUID style;
};

// What the peer holds of the show ("getsyncinfo").
struct TPeerView {
    // GUIDs of the categories the peer lists for the show; DeleteRecordsGoneHere compares them
    // with m_categories.
    std::set<TGUID> categories;
    std::set<TGUID> styles;
    // MoveRevisions compares these with the local filing, and PushRevisions skips any revision
    // listed here.
    std::vector<TPeerRevision> revisions;
    // Of the revisions deleted here that the run asked about, those the peer holds; an older
    // peer does not answer (`answersHeld` false), and then only its listed revisions count.
    bool answersHeld = false;
    // Filled from the reply's "held" element, whose presence alone sets answersHeld, even when it
    // holds no GUID.
    std::set<TGUID> held;

    // Example: with answersHeld true and `held` empty, a revision that is still in `revisions`
    // reads as not held; only without a "held" element does the list decide.
    bool Holds(const TGUID& revision) const {
        if (answersHeld) return held.count(revision) != 0;
        for (const TPeerRevision& listed : revisions) {
            if (listed.revision == revision) return true;
        }
        return false;
    }
};

// One row of projectrevfiles joined with its filehashes row; `id` is the projectrevfiles id that
// keys the peer's comprevfiles answers, and hash plus size locate the stored content.
struct TLocalFile {
    std::int64_t id = 0;
    std::string hash;
    std::string smallHash;
    std::int64_t size = 0;
    std::string name;
    std::string path;
    std::int32_t type = 0;
    std::int64_t created = 0;
    std::int64_t modified = 0;
    std::int32_t attr = 0;
    std::string guid;
};

// The peer's answer for one file of "comprevfiles".
struct TPeerFile {
    // True when the peer already holds this content; `hashId` is then the peer's positive id for
    // it.
    bool exists = false;
    std::int64_t hashId = 0;
    // True when the file is already registered in the revision on the peer, so nothing is sent for
    // it.
    bool registered = false;
};

// Null-tolerant lookup, so nested optional elements of a reply can be read without checking each
// level.
const TXMLElement* Child(const TXMLElement* element, std::string_view name) {
    return element == nullptr ? nullptr : element->FindChild(name);
}

// A missing element yields empty text, which PeerGUID accepts and ParseDecimal callers reject as
// no number.
std::string Text(const TXMLElement* element, std::string_view name) {
    const TXMLElement* child = Child(element, name);
    return child == nullptr ? std::string() : std::string(child->Text().Text());
}

// A GUID the peer sent: empty text reads as the all-zero GUID, anything else must parse.
TGUID PeerGUID(const std::string& text) {
    if (text.empty()) return {};
    const auto guid = ParseGUID(text);
    // The echoed text is cut to 40 characters so a long value cannot bloat the error.
    if (!guid) throw ERunFailed("The peer sent an invalid GUID: " + text.substr(0, 40));
    return *guid;
}

// A missing attribute reads as empty, so the `== "1"` tests on flags read it as false.
std::string AttributeText(const TXMLElement& element, std::string_view name) {
    const TXMLAttribute* attribute = element.FindAttribute(name);
    return attribute == nullptr ? std::string() : std::string(attribute->Value());
}

// A date-time as a number of days since 30-12-1899 (the zero date-time).
double DayCount(const TDateTime& time) {
    // The offset in milliseconds from the zero TDateTime divided by the milliseconds per day: a
    // time 36 hours after the zero date-time gives 1.5.
    constexpr double kDayMs = 86400000.0;
    return static_cast<double>(time.ToUnixMillis() - TDateTime{}.ToUnixMillis()) / kDayMs;
}

// Carries out one run on a client that Execute has already connected; engine, job, client and
// result are references owned by Execute, so a runner lives only inside that call, while the batch
// offer is copied.
class TRunner final {
public:
    TRunner(TSyncEngine& engine, const TSyncJob& job, TXMLClient& client, TSyncResult& result,
            const TBatchOffer& offer)
        : m_engine(engine), m_job(job), m_client(client), m_result(result), m_offer(offer) {}

    // The order matters: LoadShow sets m_showGuid and m_show used by every later step, deletions
    // are confirmed by asking again because "deleterevbyguid" has no reply, and revisions are
    // moved or pushed only after the peer has the current categories and styles.
    void Run(const std::string& challenge) {
        m_database = m_engine.Connection();
        LoadShow();
        // A show missing here ends the run before login with ok already set, and nothing goes to
        // the peer.
        if (m_result.showGone) return;
        Login(challenge);
        const std::vector<TGUID> deleted = DeletedRevisions();
        TPeerView peer = GetSyncInfo(deleted);
        PushShow();
        if (DeleteRevisions(peer, deleted)) {
            // The new view is what the later steps use; ExpectDeleted throws if any deleted
            // revision is still held.
            peer = GetSyncInfo(deleted);
            ExpectDeleted(peer, deleted);
        }
        DeleteRecordsGoneHere(peer);
        SyncCategoriesAndStyles();
        MoveRevisions(peer);
        PushRevisions(peer);
        // Reached only when no step threw.
        m_result.ok = true;
    }

private:
    // Sends a request and waits for its reply, paired by type: `expected`, or an error reply
    // (empty type) or a refusal (msg) that ends the run with their text. No reply in time, or a
    // reply of any other type, closes the connection (it is out of step) and ends the run.
    std::unique_ptr<TXMLPacket> Request(std::unique_ptr<TXMLPacket> packet,
                                        std::string_view expected,
                                        std::int64_t timeoutMs = TSyncRun::kReplyTimeoutMs) {
        return Request(std::move(packet), expected, timeoutMs, false);
    }

    // The same, but a refusal (an error reply or a msg without success: a peer without the
    // command, or without the right for it) gives null instead of ending the run.
    std::unique_ptr<TXMLPacket> RequestUnlessRefused(std::unique_ptr<TXMLPacket> packet,
                                                     std::string_view expected,
                                                     std::int64_t timeoutMs) {
        return Request(std::move(packet), expected, timeoutMs, true);
    }

    // Shared body of both forms; the bytes SendPacket reports are counted into the result whether
    // or not the reply is accepted.
    std::unique_ptr<TXMLPacket> Request(std::unique_ptr<TXMLPacket> packet,
                                        std::string_view expected, std::int64_t timeoutMs,
                                        bool refusalIsNull) {
        const std::string type = packet->Type();
        std::unique_ptr<TXMLPacket> reply;
        std::int64_t bytes = 0;
        if (!m_client.SendPacket(std::move(packet), &reply, &bytes, timeoutMs, {}, 0)) {
            throw ERunFailed("Connection to target server was lost (" + type + ")");
        }
        m_result.bytes += bytes;
        // A send that succeeded but returned no reply means the wait timed out; the connection is
        // closed because a late reply would otherwise be paired with the next request.
        if (!reply) {
            m_client.Disconnect();
            throw ERunFailed("Timeout waiting for server reply (" + type + ")");
        }
        // SelectRoot lets ChildText read "success" and "message" from the reply's root.
        reply->Document().SelectRoot();
        // A msg whose "success" is missing or false counts as refused: Login, expecting "msg",
        // accepts success=1 and throws with the peer's message for success=0.
        const bool refused =
            reply->Type() == "msg" && !reply->Document().ChildText("success").AsBoolean(false);
        if (reply->Type() == expected && !refused) return reply;
        // With refusalIsNull, an error reply or any msg not accepted above gives null and leaves
        // the connection open.
        if (refusalIsNull && (reply->Type().empty() || reply->Type() == "msg")) return nullptr;
        // The connection stays open on these two: the reply was paired, only the request failed.
        if (reply->Type().empty()) throw ERunFailed(type + ": " + reply->Subtype());
        if (reply->Type() == "msg") {
            throw ERunFailed(type + ": " + reply->Document().ChildText("message").AsString());
        }
        m_client.Disconnect();
        throw ERunFailed("Unexpected reply \"" + reply->Type().substr(0, 40) + "\" to " + type);
    }

    // Sends a message that has no reply.
    void Message(std::unique_ptr<TXMLPacket> packet) {
        const std::string type = packet->Type();
        std::int64_t bytes = 0;
        if (!m_client.SendPacket(std::move(packet), nullptr, &bytes, 0, {}, 0)) {
            throw ERunFailed("Connection to target server was lost (" + type + ")");
        }
        m_result.bytes += bytes;
    }

    // Builds the "updateshowguid" packet now for PushShow to send later, and loads the show's
    // categories and styles in id order; a missing show row sets showGone and ok instead.
    void LoadShow() {
        TResultSet& show = m_database->Open("SELECT * FROM shows WHERE id=$1",
                                            {std::to_string(m_job.showId)});
        if (show.Eof()) {
            m_result.showGone = true;
            m_result.ok = true;
            return;
        }
        m_showGuid = show.FieldToGUID("guid");
        m_show = NewPacket("updateshowguid", m_showGuid.ToString());
        TXMLUnicode& out = m_show->Document();
        out.AddValue("name", show.AsString("name"));
        out.AddValue("client", show.AsString("client"));
        out.AddValue("desc", show.AsString("description"));
        out.AddValue("note", show.AsString("note"));
        out.AddDateTime("airdate", show.AsDateTime("airdate"));
        out.AddBoolean("enforceairdate", show.AsBoolean("enforceairdate"));
        out.AddValue("season", show.AsString("season"));
        out.AddGUID("createdby", show.FieldToGUID("createdby"));
        out.AddInteger("revisions", show.AsInteger("revisions"));
        // "lastrev" and "created" travel as fractional day counts from DayCount, not as date-time
        // values.
        out.AddFloat("lastrev", DayCount(show.AsDateTime("lastrev")));
        out.AddFloat("created", DayCount(show.AsDateTime("created")));
        // Names this server as the show's origin.
        out.AddGUID("srvorigin", m_engine.ServerGUID());

        // The table name is concatenated into the query only from this fixed pair of literals.
        for (const auto& [table, set] : {std::pair{"categories", &m_categories},
                                         std::pair{"styles", &m_styles}}) {
            TResultSet& rows = m_database->Open(
                std::string("SELECT name, guid, description FROM ") + table +
                    " WHERE showid=$1 ORDER BY id",
                {std::to_string(m_job.showId)});
            for (; !rows.Eof(); rows.Next()) {
                set->push_back({rows.AsString("name"), rows.FieldToGUID("guid"),
                                rows.AsString("description")});
            }
        }
    }

    // The password element carries LoginProof of the stored digest and the challenge from the
    // peer's serverinfo, never the digest alone; a refused login ends the run with the peer's
    // message.
    void Login(const std::string& challenge) {
        auto login = NewPacket("login");
        TXMLUnicode& out = login->Document();
        out.AddValue("login", m_job.login);
        out.AddValue("password", LoginProof(m_job.passwordDigest, challenge));
        // Asks for the sync right, sent as a 16-bit word.
        out.AddWord("roles", static_cast<std::uint16_t>(kRightSync));
        // The origin of what this run pushes: the peer does not push it back here.
        out.AddGUID("serverguid", m_engine.ServerGUID());
        Request(std::move(login), "msg");
    }

    // The revisions of the show deleted here (and not back since).
    std::vector<TGUID> DeletedRevisions() {
        // NOT EXISTS leaves out GUIDs present again in projectrevs; rows come in deletion order.
        std::vector<TGUID> deleted;
        TResultSet& rows = m_database->Open(
            "SELECT d.guid FROM deletedrevisions d WHERE d.showid=$1 AND NOT EXISTS "
            "(SELECT 1 FROM projectrevs pr WHERE pr.guid=d.guid) ORDER BY d.deleted",
            {std::to_string(m_job.showId)});
        for (; !rows.Eof(); rows.Next()) deleted.push_back(rows.FieldToGUID("guid"));
        return deleted;
    }

    // Deletes on the peer the revisions deleted here that it still holds ("deleterevbyguid"
    // has no answer: the caller asks again). True when it sent any.
    bool DeleteRevisions(const TPeerView& peer, const std::vector<TGUID>& deleted) {
        bool sent = false;
        for (const TGUID& revision : deleted) {
            if (!peer.Holds(revision)) continue;
            Log("Sync Manager: deleting revision " + revision.ToString() + " on " +
                m_job.serverName);
            auto message = NewPacket("deleterevbyguid");
            message->Document().AddAttribute("guid", revision.ToString());
            Message(std::move(message));
            sent = true;
        }
        return sent;
    }

    // Runs on the view fetched after the deletions, so any GUID still held means the peer did not
    // apply one.
    static void ExpectDeleted(const TPeerView& peer, const std::vector<TGUID>& deleted) {
        for (const TGUID& revision : deleted) {
            if (peer.Holds(revision)) {
                throw ERunFailed("revision " + revision.ToString() +
                                 " deleted here is still on the peer");
            }
        }
    }

    // Deleted GUIDs are listed under "deleted" only when there are any; a peer that answers them
    // adds "held", read below, and an older one leaves Holds to its revision list.
    TPeerView GetSyncInfo(const std::vector<TGUID>& deleted) {
        auto request = NewPacket("getsyncinfo", m_showGuid.ToString());
        if (!deleted.empty()) {
            request->Document().AddElement("deleted");
            for (const TGUID& revision : deleted) request->Document().AddGUID("guid", revision);
            // Closes the "deleted" list element.
            request->Document().SelectParent();
        }
        auto reply = Request(std::move(request), "syncinfo");
        TPeerView view;
        const TXMLElement* root = reply->Document().Root();
        if (const TXMLElement* held = Child(root, "held")) {
            view.answersHeld = true;
            for (const TXMLElement* e = held->FirstChild(); e != nullptr; e = e->NextSibling()) {
                // Children other than "guid" are ignored; an unparseable GUID ends the run through
                // PeerGUID.
                if (e->Name() == "guid") view.held.insert(PeerGUID(std::string(e->Text().Text())));
            }
        }
        for (const auto& [list, item, set] :
             {std::tuple{"categories", "category", &view.categories},
              std::tuple{"styles", "style", &view.styles}}) {
            const TXMLElement* elements = Child(root, list);
            for (const TXMLElement* e = elements ? elements->FirstChild() : nullptr; e != nullptr;
                 e = e->NextSibling()) {
                // An item without a "guid" child reads as the null GUID, which
                // DeleteRecordsGoneHere skips.
                if (e->Name() == item) set->insert(PeerGUID(Text(e, "guid")));
            }
        }
        const TXMLElement* revisions = Child(root, "revisions");
        for (const TXMLElement* e = revisions ? revisions->FirstChild() : nullptr; e != nullptr;
             e = e->NextSibling()) {
            if (e->Name() != "revision") continue;
            // A revision missing "cguid" or "sguid" reads as filed under the null GUID for that
            // field.
            view.revisions.push_back({PeerGUID(Text(e, "prguid")), PeerGUID(Text(e, "cguid")),
                                      PeerGUID(Text(e, "sguid"))});
        }
        return view;
    }

    // Sends the packet built by LoadShow and takes ownership of m_show, so Run calls this once;
    // the peer must answer "success".
    void PushShow() { Request(std::move(m_show), "success"); }

    // Categories and styles the peer has and this server no longer has.
    void DeleteRecordsGoneHere(const TPeerView& peer) {
        for (const auto& [kind, theirs, ours] :
             {std::tuple{"deletecategory", &peer.categories, &m_categories},
              std::tuple{"deletestyle", &peer.styles, &m_styles}}) {
            for (const TGUID& guid : *theirs) {
                bool known = false;
                for (const TRecord& record : *ours) known = known || record.guid == guid;
                if (known || guid.IsNull()) continue;
                auto message = NewPacket(kind);
                message->Document().AddGUID("guid", guid);
                Message(std::move(message));
            }
        }
    }

    // Sends the full local lists, categories then styles, in id order; this runs after
    // DeleteRecordsGoneHere and before any revision is moved or pushed.
    void SyncCategoriesAndStyles() {
        auto request = NewPacket("synccatstyles", m_showGuid.ToString());
        TXMLUnicode& out = request->Document();
        for (const auto& [list, item, records] : {std::tuple{"categories", "category", &m_categories},
                                                  std::tuple{"styles", "style", &m_styles}}) {
            out.AddElement(list);
            for (const TRecord& record : *records) {
                out.AddElement(item);
                out.AddValue("name", record.name);
                out.AddGUID("guid", record.guid);
                out.AddValue("desc", record.description);
                out.SelectParent();
            }
            out.SelectParent();
        }
        Request(std::move(request), "success");
    }

    // A revision the peer files under another category or style than this server is moved
    // there. The peer answers nothing; a move it cannot apply shows again at the next run and
    // is logged, and the run carries on either way.
    void MoveRevisions(const TPeerView& peer) {
        for (const TPeerRevision& theirs : peer.revisions) {
            // Restricted to the job's show, so a revision GUID found only under another show is
            // skipped like an unknown one.
            TResultSet& local = m_database->Open(
                "SELECT c.guid cguid, st.guid sguid FROM projectrevs pr "
                "JOIN projects p ON p.id=pr.projectid "
                "LEFT JOIN categories c ON c.id=pr.categoryid "
                "LEFT JOIN styles st ON st.id=pr.styleid WHERE pr.guid=$1 AND p.showid=$2",
                {theirs.revision.ToString(), std::to_string(m_job.showId)});
            if (local.Eof()) continue;
            const TGUID category = local.FieldToGUID("cguid");
            const TGUID style = local.FieldToGUID("sguid");
            // Only a differing category or style sends a move; a revision filed the same way on
            // both sides is left alone.
            if (category == theirs.category && style == theirs.style) continue;
            // The key joins the revision, category and style strings without a separator; when
            // FirstReport returns true for it the move is logged as new, otherwise as one the peer
            // did not apply.
            if (m_engine.FirstReport(m_job.serverId, "move " + theirs.revision.ToString() +
                                                         category.ToString() + style.ToString())) {
                Log("Sync Manager: moving revision " + theirs.revision.ToString() + " on " +
                    m_job.serverName);
            } else {
                Log("Sync Manager: " + m_job.serverName + " did not apply the move of revision " +
                    theirs.revision.ToString() + "; sending it again");
            }
            auto move = NewPacket("moverevbyguid");
            move->Document().AddAttribute("guid", theirs.revision.ToString());
            move->Document().AddGUID("cguid", category);
            move->Document().AddGUID("sguid", style);
            Message(std::move(move));
        }
    }

    // The newest revisions are copied out first because PushRevision opens its own queries on
    // m_database while the loop runs.
    void PushRevisions(const TPeerView& peer) {
        struct TLocalRevision {
            std::int64_t id;
            TGUID guid;
            TGUID project;
            TGUID category;
            TGUID style;
        };
        std::vector<TLocalRevision> newest;
        {
            TResultSet& rows = m_database->Open(kNewestRevisionsOfShow, {m_showGuid.ToString()});
            for (; !rows.Eof(); rows.Next()) {
                newest.push_back({rows.AsInt64("prid"), rows.FieldToGUID("prguid"),
                                  rows.FieldToGUID("guid"), rows.FieldToGUID("cguid"),
                                  rows.FieldToGUID("sguid")});
            }
        }
        // A revision the peer lists counts as complete and is not sent again; the check is a
        // linear scan of the peer's list.
        for (const TLocalRevision& revision : newest) {
            bool complete = false;
            for (const TPeerRevision& theirs : peer.revisions) {
                complete = complete || theirs.revision == revision.guid;
            }
            if (complete) continue;
            PushRevision(revision.id, revision.guid, revision.project, revision.category,
                         revision.style);
        }
    }

    // Sends the project, then the revision, then its files, confirms every file with a
    // long-timeout "comprevfiles", finalizes, and asks once more to read whether the peer calls
    // the revision complete; any gap ends the run.
    void PushRevision(std::int64_t revisionId, const TGUID& revision, const TGUID& project,
                      const TGUID& category, const TGUID& style) {
        {
            TResultSet& row = m_database->Open(
                "SELECT * FROM projects WHERE guid=$1 AND showid=$2",
                {project.ToString(), std::to_string(m_job.showId)});
            // The project must still belong to this show here.
            if (row.Eof()) throw ERunFailed("project " + project.ToString() + " is gone");
            auto request = NewPacket("updatecreateproject", project.ToString());
            TXMLUnicode& out = request->Document();
            out.AddGUID("showguid", m_showGuid);
            out.AddBoolean("singlescene", row.AsBoolean("singlescene"));
            out.AddInteger("revisionhigh", row.AsInteger("revisionhigh"));
            out.AddValue("name", row.AsString("name"));
            out.AddDateTime("created", row.AsDateTime("created"));
            // The project and revision requests each expect a msg with success, so a refusal stops
            // before any file goes.
            Request(std::move(request), "msg");
        }
        TGUID projectFile;
        {
            TResultSet& row = m_database->Open(
                "SELECT pr.*, prf.guid pfguid FROM projectrevs pr "
                "LEFT JOIN projectrevfiles prf ON prf.id=pr.projectfileid WHERE pr.id=$1",
                {std::to_string(revisionId)});
            if (row.Eof()) throw ERunFailed("revision " + revision.ToString() + " is gone");
            // From a LEFT JOIN, so a revision without a project file gives the null GUID in
            // "projectfileguid".
            projectFile = row.FieldToGUID("pfguid");
            auto request = NewPacket("updatecreateprojectrev", revision.ToString());
            TXMLUnicode& out = request->Document();
            out.AddGUID("projectguid", project);
            out.AddGUID("showguid", m_showGuid);
            out.AddInteger("revision", row.AsInteger("revision"));
            out.AddValue("author", row.AsString("author"));
            out.AddValue("filename", row.AsString("filename"));
            out.AddValue("desc", row.AsString("description"));
            out.AddValue("note", row.AsString("note"));
            out.AddDateTime("airdate", row.AsDateTime("airdate"));
            out.AddInt64("totalsize", row.AsInt64("totalsize"));
            out.AddInteger("totalfiles", row.AsInteger("totalfiles"));
            out.AddDateTime("created", row.AsDateTime("created"));
            out.AddGUID("styleguid", style);
            out.AddGUID("categoryguid", category);
            const std::string templateData = row.AsBytes("templatedata");
            // The template data goes as an attachment only when non-empty.
            if (!templateData.empty()) {
                auto attachment = std::make_unique<TMemoryStream>();
                attachment->Write(templateData.data(), templateData.size());
                request->AddAttachment(std::move(attachment));
            }
            Request(std::move(request), "msg");
        }

        std::vector<TLocalFile> files;
        {
            TResultSet& rows = m_database->Open(
                "SELECT prf.id, fh.hash, fh.smallhash, fh.filesize, prf.filename, prf.filepath, "
                "prf.filetype, prf.creationdate, prf.modifieddate, prf.fileattr, prf.guid "
                "FROM projectrevfiles prf, filehashes fh "
                "WHERE fh.id=prf.hashid AND prf.projectrevid=$1 ORDER BY prf.id",
                {std::to_string(revisionId)});
            for (; !rows.Eof(); rows.Next()) {
                files.push_back({rows.AsInt64("id"), rows.AsString("hash"),
                                 rows.AsString("smallhash"), rows.AsInt64("filesize"),
                                 rows.AsString("filename"), rows.AsString("filepath"),
                                 rows.AsInteger("filetype"), rows.AsInt64("creationdate"),
                                 rows.AsInt64("modifieddate"), rows.AsInteger("fileattr"),
                                 rows.FieldToGUIDString("guid")});
            }
        }
        // The database connection is not needed while contents stream.

        std::map<std::int64_t, TPeerFile> answer = CompareFiles(revision, files, nullptr);
        // Either batch command from the peer selects the batch path; otherwise each file goes
        // alone.
        if (m_offer.rxFiles || m_offer.regFiles) {
            SendFilesInBatches(revision, files, answer);
        } else {
            // Resume positions are asked only for files whose content the peer neither holds nor
            // has registered.
            std::vector<const TLocalFile*> sent;
            for (const TLocalFile& file : files) {
                // operator[] adds a default entry for an id the peer did not answer, so such a
                // file counts as neither held nor registered and its content is sent.
                const TPeerFile& peer = answer[file.id];
                if (!peer.registered && !peer.exists) sent.push_back(&file);
            }
            AskResumePositions(sent);
            for (const TLocalFile& file : files) {
                const TPeerFile& peer = answer[file.id];
                if (peer.registered) continue;  // arrived in an earlier run
                if (peer.exists) {
                    // The peer already holds the content, so only the registration under its
                    // hashId is sent.
                    SendRegFile(revision, file, peer.hashId);
                } else {
                    SendRxFile(revision, file);
                }
            }
        }

        // Answered only after everything sent before it: every file must be there now.
        answer = CompareFiles(revision, files, nullptr, TSyncRun::kConfirmTimeoutMs);
        // Any file not registered now ends the run before finalizing.
        for (const TLocalFile& file : files) {
            if (!answer[file.id].registered) {
                throw ERunFailed("file " + file.path + file.name + " of revision " +
                                 revision.ToString() + " did not arrive");
            }
        }

        // Has no reply; the comprevfiles below is answered only after it has been handled.
        auto finalize = NewPacket("finalizeprojectrev");
        finalize->Document().AddBoolean("completed", true);
        finalize->Document().AddValue("projectrevguid", revision.ToString());
        finalize->Document().AddGUID("projectfileguid", projectFile);
        Message(std::move(finalize));

        bool completed = false;
        // An empty file list still carries the revision GUID, so the reply only reports
        // "revcompleted".
        CompareFiles(revision, {}, &completed);
        if (!completed) {
            throw ERunFailed("revision " + revision.ToString() + " is not complete on the peer");
        }
    }

    // "comprevfiles" for the files of the revision, with the revision's GUID so that the peer
    // also tells which files it has registered there and whether the revision is complete.
    // Only ids the run sent are accepted, each once.
    std::map<std::int64_t, TPeerFile> CompareFiles(const TGUID& revision,
                                                   const std::vector<TLocalFile>& files,
                                                   bool* completed,
                                                   std::int64_t timeoutMs = TSyncRun::kReplyTimeoutMs) {
        auto request = NewPacket("comprevfiles");
        TXMLUnicode& out = request->Document();
        out.AddAttribute("projectrevguid", revision.ToString());
        std::set<std::int64_t> sent;
        for (const TLocalFile& file : files) {
            out.AddElement("file");
            out.AddAttributeInt64("id", file.id);
            out.AddAttribute("hash", file.hash);
            out.AddAttributeInt64("size", file.size);
            out.AddAttribute("guid", file.guid);
            out.SelectParent();
            sent.insert(file.id);
        }
        auto reply = Request(std::move(request), "compresult", timeoutMs);
        const TXMLElement* root = reply->Document().Root();
        // A reply without a root reads as not complete.
        if (completed != nullptr) *completed = root && AttributeText(*root, "revcompleted") == "1";
        std::map<std::int64_t, TPeerFile> answer;
        for (const TXMLElement* e = root ? root->FirstChild() : nullptr; e; e = e->NextSibling()) {
            if (e->Name() != "file") continue;
            const auto id = ParseDecimal(AttributeText(*e, "id"), std::nullopt);
            if (!id || sent.count(*id) == 0 || answer.count(*id) != 0) {
                m_client.Disconnect();
                throw ERunFailed("The peer answered comprevfiles with an id it was not sent: " +
                                 AttributeText(*e, "id").substr(0, 24));
            }
            TPeerFile& peer = answer[*id];
            peer.exists = AttributeText(*e, "exists") == "1";
            peer.registered = AttributeText(*e, "registered") == "1";
            if (peer.exists) {
                const auto hashId = ParseDecimal(AttributeText(*e, "hashid"), std::nullopt);
                // A held content needs a positive id, since SendRegFile and "regfiles" name it by
                // that id.
                if (!hashId || *hashId <= 0) {
                    m_client.Disconnect();
                    throw ERunFailed("The peer answered comprevfiles with an invalid content id");
                }
                peer.hashId = *hashId;
            }
        }
        return answer;
    }

    // The files of a revision with a peer that offers the batch commands: large contents alone
    // with "rxfile", small ones in "rxfiles" batches (each content once), then the files of
    // contents the peer holds, and further files of a content sent here, in "regfiles"
    // batches. A file a batch did not take is sent alone afterwards; the confirmation that
    // follows finds any that still failed.
    void SendFilesInBatches(const TGUID& revision, const std::vector<TLocalFile>& files,
                            std::map<std::int64_t, TPeerFile>& answer) {
        std::vector<const TLocalFile*> alone, small, registrations, failed;
        std::set<std::pair<std::string, std::int64_t>> sending;
        for (const TLocalFile& file : files) {
            const TPeerFile& peer = answer[file.id];
            if (peer.registered) continue;  // arrived in an earlier run
            if (peer.exists) {
                registrations.push_back(&file);
            } else if (!sending.emplace(file.hash, file.size).second && m_offer.regFiles) {
                registrations.push_back(&file);  // its content travels with an earlier file
            } else if (m_offer.rxFiles && file.size <= kBatchFileLimit &&
                       file.size <= m_offer.maxBytes) {
                small.push_back(&file);
            } else {
                alone.push_back(&file);
            }
        }
        // Only the files sent alone can resume; batched contents are below kBatchFileLimit, which
        // AskResumePositions skips.
        AskResumePositions(alone);
        for (const TLocalFile* file : alone) SendRxFile(revision, *file);
        const std::int64_t batchFiles = std::min(m_offer.maxFiles, kBatchFiles);
        const std::int64_t batchBytes = std::min(m_offer.maxBytes, kBatchBytes);
        std::vector<const TLocalFile*> batch;
        std::int64_t filled = 0;
        for (const TLocalFile* file : small) {
            // The batch is sent before a file that would overflow it: with a 16 MiB limit and 200
            // KiB files, 81 files make 16,200 KiB and the 82nd starts the next batch.
            if (!batch.empty() && (std::int64_t(batch.size()) >= batchFiles ||
                                   filled + file->size > batchBytes)) {
                SendBatch("rxfiles", revision, batch, answer, failed);
                batch.clear();
                filled = 0;
            }
            batch.push_back(file);
            filled += file->size;
        }
        if (!batch.empty()) SendBatch("rxfiles", revision, batch, answer, failed);
        // Registrations go in slices of batchFiles: 2,500 with a limit of 1,000 make slices of
        // 1,000, 1,000 and 500.
        for (std::size_t from = 0; from < registrations.size();
             from += static_cast<std::size_t>(batchFiles)) {
            const auto end = registrations.begin() +
                             static_cast<std::ptrdiff_t>(std::min(
                                 registrations.size(), from + static_cast<std::size_t>(batchFiles)));
            batch.assign(registrations.begin() + static_cast<std::ptrdiff_t>(from), end);
            if (m_offer.regFiles) {
                SendBatch("regfiles", revision, batch, answer, failed);
                continue;
            }
            // Without "regfiles" only files whose content the peer holds land in registrations, so
            // each has a hashId from the first comparison.
            for (const TLocalFile* file : batch) SendRegFile(revision, *file, answer[file->id].hashId);
        }
        // Files refused by either batch kind go last, each with its whole content through
        // "rxfile".
        for (const TLocalFile* file : failed) SendRxFile(revision, *file);
    }

    // One "rxfiles" (the stored contents one after another as trailing stream) or "regfiles"
    // request; the files the peer did not take are added to `failed`. A refused batch takes
    // none. The answer comes after everything sent before it has been handled.
    void SendBatch(std::string_view type, const TGUID& revision,
                   const std::vector<const TLocalFile*>& batch,
                   std::map<std::int64_t, TPeerFile>& answer,
                   std::vector<const TLocalFile*>& failed) {
        const bool withContent = type == "rxfiles";
        auto request = NewPacket(type);
        TXMLUnicode& out = request->Document();
        TMemoryStream content;
        std::vector<char> bytes;
        for (const TLocalFile* file : batch) {
            out.AddElement("file");
            AddFileChildren(out, revision, *file);
            out.AddValue("hash", file->hash);
            const TPeerFile& peer = answer[file->id];
            // Registrations name the peer's content id when it held the content before; duplicates
            // sent in this run carry only the hash.
            if (!withContent && peer.exists) out.AddInt64("hashid", peer.hashId);
            out.SelectParent();
            if (!withContent) continue;
            const std::unique_ptr<TFileStream> stored =
                m_engine.Store().OpenStoredFile(file->hash, file->size);
            bytes.resize(static_cast<std::size_t>(file->size));
            // A missing or short stored content ends the run.
            if (!stored || stored->Read(bytes.data(), bytes.size()) != bytes.size()) {
                throw ERunFailed("stored content " + file->hash + " is missing");
            }
            content.Write(bytes.data(), bytes.size());
        }
        if (withContent) {
            content.Seek(0);
            request->SetStream(&content);
        }
        // The reply must carry the request's type; the long timeout allows for the peer handling
        // everything sent before.
        auto reply = Request(std::move(request), type, TSyncRun::kConfirmTimeoutMs);
        if (withContent) {
            // The whole batch counts as sent, whether or not the peer took each file.
            m_result.bytes += content.Size();
            m_result.contentBytes += content.Size();
            m_result.files += static_cast<std::int64_t>(batch.size());
        }
        std::vector<bool> taken(batch.size(), false);
        const TXMLElement* root = reply->Document().Root();
        // Example: for a batch of three, a success reply with index 0 success=1 and index 2
        // success=0 takes file 0 only; files 1 and 2, the latter unanswered, go to `failed`, and
        // out-of-range or unparseable indices are ignored.
        if (Text(root, "success") == "1") {
            for (const TXMLElement* e = root->FirstChild(); e != nullptr; e = e->NextSibling()) {
                if (e->Name() != "file") continue;
                const auto index = ParseDecimal(AttributeText(*e, "index"), std::nullopt);
                if (index && *index >= 0 && *index < std::int64_t(batch.size())) {
                    taken[static_cast<std::size_t>(*index)] = AttributeText(*e, "success") == "1";
                }
            }
        } else if (m_engine.FirstReport(m_job.serverId, std::string(type) + " refused")) {
            Log("Sync Manager: " + m_job.serverName + " refused a batch (" + std::string(type) +
                "): " + Text(root, "message").substr(0, 200) + "; its files go alone");
        }
        for (std::size_t k = 0; k < batch.size(); ++k) {
            if (!taken[k]) failed.push_back(batch[k]);
        }
    }

    // The file description shared by "regfile", "rxfile" and each file of a batch.
    void AddFileChildren(TXMLUnicode& out, const TGUID& revision, const TLocalFile& file) {
        out.AddValue("projectrevguid", revision.ToString());
        out.AddValue("name", file.name);
        out.AddInteger("type", file.type);
        out.AddValue("path", file.path);
        out.AddInt64("size", file.size);
        out.AddValue("smallhash", file.smallHash);
        out.AddInt64("creationdate", file.created);
        out.AddInt64("modifieddate", file.modified);
        out.AddInteger("fileattr", file.attr);
        out.AddValue("guid", file.guid);
    }

    // Has no reply; the confirming "comprevfiles" in PushRevision finds any registration the peer
    // did not apply.
    void SendRegFile(const TGUID& revision, const TLocalFile& file, std::int64_t hashId) {
        auto request = NewPacket("regfile");
        TXMLUnicode& out = request->Document();
        AddFileChildren(out, revision, file);
        out.AddInt64("hashid", hashId);
        Message(std::move(request));
    }

    // Where the peer holds part of a content that an earlier, cut run was sending
    // ("smallcomparefiles": the length of its partial upload), for the files of at least
    // kBatchFileLimit bytes among these; SendRxFile continues them from there. A position
    // that does not fit its file is not taken; a peer that refuses the question (the publish
    // or sync right, older servers only the publish right) gets the contents whole.
    void AskResumePositions(const std::vector<const TLocalFile*>& files) {
        m_resume.clear();
        auto request = NewPacket("smallcomparefiles");
        TXMLUnicode& out = request->Document();
        std::map<std::string, std::int64_t> sizes;
        for (const TLocalFile* file : files) {
            if (file->size < kBatchFileLimit || file->guid.empty()) continue;
            if (!sizes.emplace(file->guid, file->size).second) continue;
            out.AddElement("file");
            out.AddValue("guid", file->guid);
            out.AddInt64("size", file->size);
            out.AddValue("smallhash", file->smallHash);
            out.AddInt64("creationdate", file->created);
            out.AddInt64("modifieddate", file->modified);
            out.SelectParent();
        }
        // With nothing to ask no request goes out and every content is sent whole.
        if (sizes.empty()) return;
        // Answered after everything sent before it.
        auto reply =
            RequestUnlessRefused(std::move(request), "compresult", TSyncRun::kConfirmTimeoutMs);
        const TXMLElement* root = reply ? reply->Document().Root() : nullptr;
        for (const TXMLElement* e = root ? root->FirstChild() : nullptr; e; e = e->NextSibling()) {
            if (e->Name() != "file") continue;
            const auto size = sizes.find(Text(e, "guid"));
            const auto position = ParseDecimal(Text(e, "resumepos"), std::nullopt);
            // Example: for a file of 1,000,000 bytes, resumepos 400,000 is kept, while 0,
            // 1,000,000 or an unknown GUID is ignored and that content starts at zero.
            if (size == sizes.end() || !position || *position <= 0 || *position >= size->second) {
                continue;
            }
            m_resume[size->first] = *position;
        }
    }

    // Sends one file with its content from the stored copy, starting at a resume position when
    // AskResumePositions found one; the entry is erased on use, so a second file with the same
    // GUID starts at zero.
    void SendRxFile(const TGUID& revision, const TLocalFile& file) {
        const std::unique_ptr<TFileStream> stored =
            m_engine.Store().OpenStoredFile(file.hash, file.size);
        if (!stored) throw ERunFailed("stored content " + file.hash + " is missing");
        std::int64_t from = 0;
        if (const auto resume = m_resume.find(file.guid); resume != m_resume.end()) {
            from = resume->second;
            m_resume.erase(resume);
            Log("Sync Manager: continuing " + file.path + file.name + " on " + m_job.serverName +
                " from " + std::to_string(from));
        }
        stored->Seek(from);
        auto request = NewPacket("rxfile");
        AddFileChildren(request->Document(), revision, file);
        // Tells the peer where the streamed bytes begin in the content.
        request->Document().AddInt64("resumepos", from);
        // The packet gets a raw pointer to `stored`, which lives until this method returns, after
        // Message has sent it.
        request->SetStream(stored.get());
        Message(std::move(request));
        // Counts only the bytes actually sent: a 1,000,000-byte file resumed at 400,000 adds
        // 600,000.
        m_result.bytes += file.size - from;
        m_result.contentBytes += file.size - from;
        ++m_result.files;
    }

    // One category or style row of the show; `guid` is what the peer's lists are matched against.
    struct TRecord {
        std::string name;
        TGUID guid;
        std::string description;
    };

    TSyncEngine& m_engine;
    const TSyncJob& m_job;
    TXMLClient& m_client;
    TSyncResult& m_result;
    const TBatchOffer m_offer;
    // Opened in Run; every query of the run goes through it.
    std::unique_ptr<TConnection> m_database;
    TGUID m_showGuid;
    // Built by LoadShow and given up by PushShow.
    std::unique_ptr<TXMLPacket> m_show;
    std::vector<TRecord> m_categories;
    std::vector<TRecord> m_styles;
    std::map<std::string, std::int64_t> m_resume;  // file GUID -> where its content continues
};

}  // namespace

// The job is moved in and kept for the run's lifetime; Execute reads host, port and login data
// from it.
TSyncRun::TSyncRun(TSyncEngine& engine, TSyncJob job) : m_engine(engine), m_job(std::move(job)) {}

// Takes the client out under the lock and disconnects outside it, leaving m_client empty for any
// later Cancel.
TSyncRun::~TSyncRun() {
    std::shared_ptr<TXMLClient> client;
    {
        std::lock_guard<std::mutex> guard(m_clientLock);
        client = std::move(m_client);
    }
    if (client) client->Disconnect();
}

// The flag is set before the client is looked up, so a Cancel that comes before Execute publishes
// the client still stops the run at its first check; any error Execute catches afterwards reads as
// "the server is stopping".
void TSyncRun::Cancel() {
    m_cancelled = true;
    std::shared_ptr<TXMLClient> client;
    {
        std::lock_guard<std::mutex> guard(m_clientLock);
        client = m_client;
    }
    if (client) client->Disconnect();
}

// Callbacks from the connection's thread hand over the first "serverinfo" packet or the closing
// through a shared slot; after that the run is driven on this thread by TRunner, and every failure
// ends in the returned result rather than escaping.
TSyncResult TSyncRun::Execute() {
    TSyncResult result;
    auto client = std::make_shared<TXMLClient>();
    // Shared with the connection's processing thread, which may outlive this call briefly.
    struct TInfoSlot {
        std::mutex lock;
        std::condition_variable arrived;
        std::unique_ptr<TXMLPacket> packet;
        bool closed = false;
    };
    auto slot = std::make_shared<TInfoSlot>();
    client->SetOnPacket([slot](TXMLClient&, TXMLPacket& packet, std::unique_ptr<TXMLPacket>&) {
        // Only the serverinfo packet matters here; the first one is kept and later ones are
        // dropped.
        if (packet.Type() != "serverinfo") return;
        // The callback gets the packet by reference, so a copy is kept for this thread.
        auto copy = std::make_unique<TXMLPacket>();
        copy->Assign(packet);
        std::lock_guard<std::mutex> guard(slot->lock);
        if (!slot->packet) slot->packet = std::move(copy);
        slot->arrived.notify_all();
    });
    // A closing wakes the waiter, so a peer that hangs up ends the wait without using the full
    // kFirstPacketMs.
    client->SetOnDisconnected([slot](TXMLClient&) {
        std::lock_guard<std::mutex> guard(slot->lock);
        slot->closed = true;
        slot->arrived.notify_all();
    });
    {
        std::lock_guard<std::mutex> guard(m_clientLock);
        // Published so Cancel and the destructor can disconnect this client.
        m_client = client;
    }
    try {
        if (m_cancelled) throw ERunFailed("the server is stopping");
        const std::string where = m_job.host + ":" + std::to_string(m_job.port);
        client->SetConnectTimeout(kConnectTimeoutMs);
        // Contents stream on this connection: the kernel grows its buffers with the traffic.
        client->SetBufferSize(0);
        if (!client->Connect(m_job.host, m_job.port)) {
            throw ERunFailed("Failed to connect to project server: " + where);
        }
        std::string challenge;
        TBatchOffer offer;
        {
            std::unique_lock<std::mutex> guard(slot->lock);
            // wait_for with a predicate returns false only when the time ran out with neither a
            // packet nor a closing.
            if (!slot->arrived.wait_for(guard, std::chrono::milliseconds(kFirstPacketMs),
                                        [&] { return slot->packet != nullptr || slot->closed; })) {
                throw ERunFailed("Timeout waiting for server reply");
            }
            if (!slot->packet) {
                throw ERunFailed("Connection closed by " + where + " before its server information came");
            }
            TXMLPacket* serverInfo = slot->packet.get();
            serverInfo->Document().SelectRoot();
            challenge = serverInfo->Document().ChildText("uid").AsString();
            offer = ReadBatchOffer(*serverInfo);
            const auto peerGuid = ParseUuid(serverInfo->Document().ChildText("guid").AsString());
            // A GUID that does not parse is simply not learned; one equal to this server's ends
            // the run, so a server never syncs against itself.
            if (peerGuid) {
                if (*peerGuid == m_engine.ServerGUID()) {
                    throw ERunFailed("refused a sync run against this server itself (" + where + ")");
                }
                m_engine.LearnPeerGUID(m_job.serverId, *peerGuid);
            }
        }
        // The runner gets a reference to the client, which the local shared pointer keeps alive
        // until Execute returns.
        TRunner runner(m_engine, m_job, *client, result, offer);
        runner.Run(challenge);
    } catch (const std::exception& e) {
        result.ok = false;
        // A cancelled run reports the stopping text instead of whatever error the disconnect
        // caused.
        result.error = m_cancelled ? std::string("the server is stopping") : std::string(e.what());
    }
    // Disconnects on success and on failure alike before the result is returned.
    client->Disconnect();
    return result;
}

}  // namespace lm
