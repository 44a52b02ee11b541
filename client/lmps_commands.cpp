/*
 * Runs one lmps command on a session that is already logged in. RunLmpsCommand finds the command's
 * name in a table and calls its handler with a context that holds the session, the parsed
 * arguments, the login details and the two streams. Each handler resolves its show or revision
 * operand through the lookup helpers, then sends a request or starts a transfer, and writes
 * tab-separated records or one JSON document through WriteRecords. Failures are written to err as
 * "lmps: <message>", and the outcome's code becomes the exit code; argument errors found here
 * return kUsage before anything is sent.
 */
#include "client/lmps_commands.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "client/catalogue_lookup.h"
#include "client/record_output.h"
#include "client/revision_download.h"
#include "client/revision_upload.h"
#include "client/session_pool.h"
#include "client/show_editing.h"

namespace lm {

namespace {

// Holds only references and lives for one RunLmpsCommand call, so the session, arguments and
// streams must outlive every handler.
struct TCommandContext {
    TLmpsSession& session;
    const TLmpsArgs& args;
    const TLoginDetails& login;
    std::ostream& out;
    std::ostream& err;

    // Picks the progress display from standard output's descriptor together with --quiet and
    // --json; only the two transfer commands (download and upload) use it.
    TTransferProgress::TMode ProgressMode() const {
        return TTransferProgress::ModeFor(STDOUT_FILENO, args.quiet, args.json);
    }
};

// Passes the outcome's code through unchanged, so a refusal exits with kRefused (3) and a missing
// answer with kFailure (1); handlers can report and return in one statement.
TExitCode Fail(TCommandContext& context, const TOutcome& outcome) {
    context.err << "lmps: " << outcome.message << '\n';
    return outcome.code;
}

// The reply to a list request: null (after reporting) on no answer or a refusal.
std::unique_ptr<TXMLPacket> ListRequest(TCommandContext& context,
                                        std::unique_ptr<TXMLPacket> request, TExitCode& code) {
    // AnswerTo gives null both when no answer came and when the server refused, and the message is
    // already written here; code is set only in that case, so the caller's initial kSuccess
    // survives a good reply.
    TOutcome outcome;
    auto reply = AnswerTo(context.session, std::move(request), outcome);
    if (!reply) code = Fail(context, outcome);
    return reply;
}

// Decides the two flags of each record field: kNumber sets the first flag, kDate the second, and
// kText sets neither.
enum class TKind { kText, kNumber, kDate };

// One record per element `element` below the root, with the listed children.
std::vector<TRecord> RecordsOf(const TXMLPacket& packet, std::string_view element,
                               const std::vector<std::pair<const char*, TKind>>& children) {
    // One record per matching element directly under the root, with fields in the order of
    // children; a child the element lacks gives an empty value, and no matching elements give an
    // empty list.
    std::vector<TRecord> records;
    for (const TXMLElement* e : RootElements(packet, element)) {
        TRecord record;
        for (const auto& [name, kind] : children) {
            record.push_back(
                {name, ChildText(*e, name), kind == TKind::kNumber, kind == TKind::kDate});
        }
        records.push_back(std::move(record));
    }
    return records;
}

// A show as the "shows" command lists it.
TRecord ShowRecord(const TShowRef& show) {
    // Uses the same field names and kinds as the listing in Shows, so a show printed after
    // create-show or edit-show looks like a line of "shows".
    return {{"id", std::to_string(show.id), true},
            {"name", show.name},
            {"guid", show.guid},
            {"revisions", show.revisions, true},
            {"lastrev", show.lastRevision, false, true},
            {"client", show.client},
            {"season", show.season}};
}

// Create-show and upload then replace name with their operand, so --name only takes effect through
// edit-show.
TShowChanges ChangesFrom(const TLmpsArgs& args) {
    return {args.name, args.client, args.season, args.description, args.airDate};
}

// The show that an operand names; nothing after reporting.
std::optional<TShowRef> ShowOperand(TCommandContext& context, const std::string& operand,
                                    TExitCode& code) {
    // FindShow takes the operand in whatever form the user wrote it; on failure the message is
    // written and code set, so the caller just returns code.
    TShowRef show;
    if (const TOutcome outcome = FindShow(context.session, operand, show); !outcome.ok()) {
        code = Fail(context, outcome);
        return std::nullopt;
    }
    return show;
}

TExitCode Shows(TCommandContext& context) {
    // All operands are joined with single spaces into one search text, e.g. operands "big" and
    // "news" send "big news"; with no operands an empty text is sent.
    std::string words;
    for (const std::string& word : context.args.operands) {
        words += (words.empty() ? "" : " ") + word;
    }
    TExitCode code = TExitCode::kSuccess;
    auto reply = ListRequest(context, NewPacket("getshows", words), code);
    if (!reply) return code;
    WriteRecords(context.out,
                 RecordsOf(*reply, "show",
                           {{"id", TKind::kNumber},
                            {"name", TKind::kText},
                            {"guid", TKind::kText},
                            {"revisions", TKind::kNumber},
                            {"lastrev", TKind::kDate},
                            {"client", TKind::kText},
                            {"season", TKind::kText}}),
                 context.args.json);
    return TExitCode::kSuccess;
}

TExitCode Revisions(TCommandContext& context) {
    // A show that does not exist (or that the account may not see) is an error, not an empty
    // list.
    TExitCode code = TExitCode::kSuccess;
    // Resolving the show first turns an unknown show into a reported error instead of a request
    // for an unknown id.
    const auto show = ShowOperand(context, context.args.operands[0], code);
    if (!show) return code;
    auto request = NewPacket("getrevisions");
    TXMLUnicode& document = request->Document();
    document.AddAttributeInt64("showid", show->id);
    // Each pair refers to the argument string, so nothing is copied; both filters are optional and
    // are checked the same way.
    for (const auto& [name, value] :
         {std::pair<const char*, const std::string&>{"categoryid", context.args.category},
          {"styleid", context.args.style}}) {
        if (value.empty()) continue;
        // A value passes if ParseId accepts it or it is exactly "0"; anything else stops with
        // kUsage before a request is sent. The attribute carries the text as typed, not the parsed
        // number.
        if (!ParseId(value) && value != "0") {
            context.err << "lmps: " << name << " must be a number: " << value << '\n';
            return TExitCode::kUsage;
        }
        document.AddAttribute(name, value);
    }
    auto reply = ListRequest(context, std::move(request), code);
    if (!reply) return code;
    WriteRecords(context.out,
                 RecordsOf(*reply, "revision",
                           {{"id", TKind::kNumber},
                            {"revision", TKind::kNumber},
                            {"projectname", TKind::kText},
                            {"guid", TKind::kText},
                            {"created", TKind::kDate},
                            {"author", TKind::kText},
                            {"totalfiles", TKind::kNumber},
                            {"totalsize", TKind::kNumber}}),
                 context.args.json);
    return TExitCode::kSuccess;
}

// The revision id of the command's first operand (an id or a {GUID}); nothing after reporting.
std::optional<std::int64_t> RevisionOperand(TCommandContext& context, TExitCode& code) {
    // Passes false here; the fallback in ListedFiles and Thumbnail pass true, which looks only
    // among completed revisions.
    TRevisionRef revision;
    const TOutcome outcome =
        FindRevision(context.session, context.args.operands[0], false, revision);
    if (!outcome.ok()) {
        code = Fail(context, outcome);
        return std::nullopt;
    }
    return revision.id;
}

// The file records of the revision the first operand names; nothing after reporting.
std::optional<TRevisionFiles> ListedFiles(TCommandContext& context, std::int64_t& revision,
                                          TExitCode& code) {
    // revision is set as soon as the id is known, so the caller can print it even when the list
    // turns out empty.
    const auto id = RevisionOperand(context, code);
    if (!id) return std::nullopt;
    revision = *id;
    TRevisionFiles listed = FetchRevisionFiles(context.session, revision);
    if (!listed.outcome.ok()) {
        code = Fail(context, listed.outcome);
        return std::nullopt;
    }
    // The server answers a revision that does not exist with an empty list, like one without
    // files: only then is the revision looked for among the completed ones.
    if (listed.files.empty()) {
        TRevisionRef found;
        const TOutcome outcome =
            FindRevision(context.session, context.args.operands[0], true, found);
        if (!outcome.ok()) {
            code = Fail(context, outcome);
            return std::nullopt;
        }
    }
    return listed;
}

// One record per listed file, with id, type and size marked as numbers and the server's order
// kept.
TExitCode Files(TCommandContext& context) {
    TExitCode code = TExitCode::kSuccess;
    std::int64_t revision = 0;
    const auto listed = ListedFiles(context, revision, code);
    if (!listed) return code;
    std::vector<TRecord> records;
    for (const TRevisionFile& file : listed->files) {
        records.push_back({{"id", std::to_string(file.id), true},
                           {"type", std::to_string(file.type), true},
                           {"size", std::to_string(file.size), true},
                           {"hash", file.hash},
                           {"path", file.path},
                           {"name", file.name}});
    }
    WriteRecords(context.out, records, context.args.json);
    return TExitCode::kSuccess;
}

// Bytes per second, with a zero-second transfer giving a rate of 0 instead of a division by zero;
// e.g. 10485760 bytes in 2 s gives ByteCountText(5242880) followed by "/s".
std::string RateText(std::int64_t bytes, double seconds) {
    return ByteCountText(seconds > 0 ? double(bytes) / seconds : 0) + "/s";
}

// Two decimals, e.g. 1.236 becomes "1.24".
std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

// The second operand is where the files go; the transfer uses a pool built from this session and
// the login details, with args.jobs as its connection count.
TExitCode Download(TCommandContext& context) {
    TExitCode code = TExitCode::kSuccess;
    std::int64_t revision = 0;
    const auto found = ListedFiles(context, revision, code);
    if (!found) return code;
    const TRevisionFiles& listed = *found;
    TSessionPool pool(context.session, context.login);
    // The limiter is handed over only when Active() holds; otherwise the transfer gets nullptr and
    // runs unlimited.
    TRateLimit limit(context.args.limitRate);
    const TDownloadResult result =
        DownloadFiles(pool, context.args.jobs, listed.files, context.args.operands[1],
                      context.ProgressMode(), context.out, limit.Active() ? &limit : nullptr);
    if (!result.outcome.ok()) return Fail(context, result.outcome);
    // JSON output ignores --quiet; plain output is one summary line, e.g. "revision 7: 3 files, 2
    // fetched, 1 present, ... in 1.50 s (...)", where the byte count is what was moved, not the
    // revision's total.
    if (context.args.json) {
        WriteRecords(context.out,
                     {{{"revision", std::to_string(revision), true},
                       {"files", std::to_string(listed.files.size()), true},
                       {"fetched", std::to_string(result.fetched), true},
                       {"present", std::to_string(result.present), true},
                       {"bytes", std::to_string(result.totalBytes), true},
                       {"fetchedbytes", std::to_string(result.movedBytes), true},
                       {"seconds", SecondsText(result.seconds), true}}},
                     true);
    } else if (!context.args.quiet) {
        context.out << "revision " << revision << ": " << listed.files.size() << " files, "
                    << result.fetched << " fetched, " << result.present << " present, "
                    << ByteCountText(double(result.movedBytes)) << " in "
                    << SecondsText(result.seconds) << " s ("
                    << RateText(result.movedBytes, result.seconds) << ")\n";
    }
    return TExitCode::kSuccess;
}

TExitCode Upload(TCommandContext& context) {
    const TLmpsArgs& args = context.args;
    // Both ids are checked before any network work, with the same rule as in Revisions: ParseId or
    // exactly "0".
    for (const std::string* id : {&args.category, &args.style}) {
        if (!id->empty() && !ParseId(*id) && *id != "0") {
            context.err << "lmps: --category and --style take ids: " << *id << '\n';
            return TExitCode::kUsage;
        }
    }
    std::string show = args.operands[0];
    if (args.createShow) {
        TShowRef found;
        TOutcome outcome = FindShow(context.session, show, found);
        // The operand counts as a name when ParseId rejects it and it is not a brace-started text
        // longer than two characters, so an id or a {GUID} operand never creates a show.
        const bool isName = !ParseId(show) && !(show.size() > 2 && show.front() == '{');
        // A show is created only when the lookup failed with kFailure (not a refusal), the operand
        // is a name, and no show was found; a refusal is reported as it came.
        if (outcome.code == TExitCode::kFailure && isName && found.id == 0) {
            TShowChanges changes = ChangesFrom(args);
            changes.name = show;
            outcome = CreateShow(context.session, changes, found);
            if (outcome.ok() && !args.quiet && !args.json) {
                context.out << "created show " << found.id << " (" << found.name << ")\n";
            }
        }
        if (!outcome.ok()) return Fail(context, outcome);
        // Afterwards the upload gets the show's numeric id, e.g. "42", so it does not look the
        // name up again.
        show = std::to_string(found.id);
    }
    TRateLimit limit(args.limitRate);
    TUploadRequest request{
        show,       args.operands[1], args.operands[2], args.category,
        args.style, args.projectFile, args.user,        limit.Active() ? &limit : nullptr};
    TSessionPool pool(context.session, context.login);
    const TUploadResult result =
        UploadRevision(pool, request, args.jobs, context.ProgressMode(), context.out);
    // Skipped paths are warnings only: they are written even when the upload succeeds and do not
    // change the exit code.
    for (const std::string& path : result.skipped) {
        context.err << "lmps: skipped, not a regular file: " << path << '\n';
    }
    if (!result.outcome.ok()) {
        TOutcome outcome = result.outcome;
        // The first thing a new user meets: say how to make the show.
        if (!args.createShow && outcome.message.rfind("no show named ", 0) == 0) {
            outcome.message += " (--create-show makes it)";
        }
        return Fail(context, outcome);
    }
    // As with download, JSON output ignores --quiet, and the plain summary counts sent, resumed
    // and registered files separately.
    if (args.json) {
        WriteRecords(context.out,
                     {{{"revision", std::to_string(result.revisionId), true},
                       {"guid", result.revisionGuid},
                       {"number", std::to_string(result.revisionNumber), true},
                       {"files", std::to_string(result.files), true},
                       {"bytes", std::to_string(result.totalBytes), true},
                       {"sent", std::to_string(result.sent), true},
                       {"resumed", std::to_string(result.resumed), true},
                       {"registered", std::to_string(result.registered), true},
                       {"sentbytes", std::to_string(result.sentBytes), true},
                       {"seconds", SecondsText(result.seconds), true}}},
                     true);
    } else if (!args.quiet) {
        context.out << "revision " << result.revisionId << " (" << args.operands[1] << " #"
                    << result.revisionNumber << ", " << result.revisionGuid << "): " << result.files
                    << " files, " << result.sent << " sent (" << result.resumed << " resumed), "
                    << result.registered << " registered, "
                    << ByteCountText(double(result.sentBytes)) << " sent in "
                    << SecondsText(result.seconds) << " s ("
                    << RateText(result.sentBytes, result.seconds) << ")\n";
    }
    return TExitCode::kSuccess;
}

TExitCode Thumbnail(TCommandContext& context) {
    TRevisionRef revision;
    // Only a completed revision is accepted, and the request names it by GUID and revision number
    // rather than by id.
    const TOutcome found = FindRevision(context.session, context.args.operands[0], true, revision);
    if (!found.ok()) return Fail(context, found);
    auto request = NewPacket("getthumbnail");
    request->Document().AddAttribute("guid", revision.guid);
    request->Document().AddAttribute("revision", std::to_string(revision.number));
    request->Document().AddAttribute("index", std::to_string(context.args.index));
    TExitCode code = TExitCode::kSuccess;
    const auto reply = ListRequest(context, std::move(request), code);
    if (!reply) return code;
    const TMemoryStream* image = reply->Attachment(0);
    // A missing attachment and an empty one are both reported as "no thumbnail", with kFailure.
    if (image == nullptr || image->Size() == 0) {
        return Fail(context, {TExitCode::kFailure, "no thumbnail for scene " +
                                                       std::to_string(context.args.index) +
                                                       " of revision " + context.args.operands[0]});
    }
    const std::filesystem::path target = context.args.operands[1];
    // The image is written to the target name plus ".lmps-part", e.g. "scene.png.lmps-part", and
    // renamed only after a successful flush, so the target is never left holding a partial image.
    const std::filesystem::path part = target.string() + ".lmps-part";
    {
        std::ofstream file(part, std::ios::binary | std::ios::trunc);
        file.write(image->View().data(), static_cast<std::streamsize>(image->View().size()));
        // The stream closes at the end of this block, before the rename; on a failed write the
        // part file is removed.
        if (!file.flush()) {
            std::error_code ec;
            std::filesystem::remove(part, ec);
            return Fail(context, {TExitCode::kFailure, "cannot write " + part.string()});
        }
    }
    std::error_code ec;
    std::filesystem::rename(part, target, ec);
    if (ec) return Fail(context, {TExitCode::kFailure, "cannot write " + target.string()});
    // Prints "thumbnail", the path and the byte count separated by tabs; in JSON mode nothing is
    // printed on success.
    if (!context.args.quiet && !context.args.json) {
        context.out << "thumbnail\t" << target.string() << '\t' << image->View().size() << '\n';
    }
    return TExitCode::kSuccess;
}

// Writes the show as "shows" lists it, after reading it back from the server.
TExitCode PrintShow(TCommandContext& context, std::int64_t id) {
    TExitCode code = TExitCode::kSuccess;
    const auto show = ShowOperand(context, std::to_string(id), code);
    if (!show) return code;
    if (!context.args.quiet || context.args.json) {
        WriteRecords(context.out, {ShowRecord(*show)}, context.args.json);
    }
    return TExitCode::kSuccess;
}

TExitCode CreateShowCommand(TCommandContext& context) {
    TShowChanges changes = ChangesFrom(context.args);
    // The operand is the new show's name and replaces any --name.
    changes.name = context.args.operands[0];
    TShowRef created;
    if (const TOutcome outcome = CreateShow(context.session, changes, created); !outcome.ok()) {
        return Fail(context, outcome);
    }
    return PrintShow(context, created.id);
}

// Shared by edit-show and rename-show: resolve the first operand, apply the changes, then print
// the stored show.
TExitCode ChangeShowWith(TCommandContext& context, const TShowChanges& changes) {
    TExitCode code = TExitCode::kSuccess;
    const auto show = ShowOperand(context, context.args.operands[0], code);
    if (!show) return code;
    if (const TOutcome outcome = ChangeShow(context.session, *show, changes); !outcome.ok()) {
        return Fail(context, outcome);
    }
    return PrintShow(context, show->id);
}

TExitCode EditShowCommand(TCommandContext& context) {
    return ChangeShowWith(context, ChangesFrom(context.args));
}

TExitCode RenameShowCommand(TCommandContext& context) {
    // An empty new name is refused locally with kUsage before the show is looked up.
    if (context.args.operands[1].empty()) {
        context.err << "lmps: the new name is empty\n";
        return TExitCode::kUsage;
    }
    TShowChanges changes;
    changes.name = context.args.operands[1];
    return ChangeShowWith(context, changes);
}

TExitCode DeleteShowCommand(TCommandContext& context) {
    TExitCode code = TExitCode::kSuccess;
    // The name printed afterwards comes from this lookup, made before the delete.
    const auto show = ShowOperand(context, context.args.operands[0], code);
    if (!show) return code;
    if (const TOutcome outcome = DeleteShow(context.session, *show); !outcome.ok()) {
        return Fail(context, outcome);
    }
    if (context.args.json) {
        WriteRecords(context.out,
                     {{{"deleted", std::to_string(show->id), true}, {"name", show->name}}}, true);
    } else if (!context.args.quiet) {
        context.out << "deleted show " << show->id << " (" << show->name << ")\n";
    }
    return TExitCode::kSuccess;
}

struct TCommandRow {
    const char* name;
    TExitCode (*run)(TCommandContext&);
};

// Searched in order by exact name, so the first row wins if two match. Handlers index
// args.operands directly and rely on ParseLmpsArgs having checked each command's operand count.
constexpr TCommandRow kCommandTable[] = {
    {"shows", &Shows},
    {"revisions", &Revisions},
    {"files", &Files},
    {"download", &Download},
    {"upload", &Upload},
    {"thumbnail", &Thumbnail},
    {"create-show", &CreateShowCommand},
    {"edit-show", &EditShowCommand},
    {"rename-show", &RenameShowCommand},
    {"delete-show", &DeleteShowCommand},
};

}  // namespace

TExitCode RunLmpsCommand(TLmpsSession& session, const TLmpsArgs& args, const TLoginDetails& login,
                         std::ostream& out, std::ostream& err) {
    TCommandContext context{session, args, login, out, err};
    for (const TCommandRow& row : kCommandTable) {
        if (args.command == row.name) return row.run(context);
    }
    // Reached only for a name missing from the table; it gives kUsage, like other command-line
    // errors.
    err << "lmps: unknown command: " << args.command << '\n';
    return TExitCode::kUsage;
}

}  // namespace lm
