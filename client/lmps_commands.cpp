#include "client/lmps_commands.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "client/record_output.h"
#include "client/revision_download.h"

namespace lm {

namespace {

struct TCommandContext {
    TLmpsSession& session;
    const TLmpsArgs& args;
    std::ostream& out;
    std::ostream& err;
};

std::optional<std::int64_t> ParseId(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

TExitCode Fail(TCommandContext& context, const TOutcome& outcome) {
    context.err << "lmps: " << outcome.message << '\n';
    return outcome.code;
}

// The reply to a list request: null (after reporting) on no answer or a refusal.
std::unique_ptr<TXMLPacket> ListRequest(TCommandContext& context,
                                        std::unique_ptr<TXMLPacket> request, TExitCode& code) {
    auto reply = context.session.Request(std::move(request));
    if (!reply) {
        code = Fail(context, {TExitCode::kFailure, "no answer from the server"});
        return nullptr;
    }
    if (IsRefusal(*reply)) {
        code = Fail(context, {TExitCode::kRefused, "refused: " + RootChild(*reply, "message")});
        return nullptr;
    }
    return reply;
}

// One record per element `element` below the root, with the listed children.
std::vector<TRecord> RecordsOf(const TXMLPacket& packet, std::string_view element,
                               const std::vector<std::pair<const char*, bool>>& children) {
    std::vector<TRecord> records;
    const TXMLElement* root = packet.Document().Root();
    for (const TXMLElement* e = root ? root->FirstChild() : nullptr; e; e = e->NextSibling()) {
        if (e->Name() != element) continue;
        TRecord record;
        for (const auto& [name, numeric] : children) {
            const TXMLElement* child = e->FindChild(name);
            record.push_back(
                {name, child ? std::string(child->Text().Text()) : std::string(), numeric});
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<TRecord> FindShows(TCommandContext& context, const std::string& words,
                               TExitCode& code) {
    auto reply = ListRequest(context, NewPacket("getshows", words), code);
    if (!reply) return {};
    return RecordsOf(*reply, "show",
                     {{"id", true},
                      {"name", false},
                      {"guid", false},
                      {"revisions", true},
                      {"lastrev", false},
                      {"client", false},
                      {"season", false}});
}

TExitCode Shows(TCommandContext& context) {
    std::string words;
    for (const std::string& word : context.args.operands) {
        words += (words.empty() ? "" : " ") + word;
    }
    TExitCode code = TExitCode::kSuccess;
    const auto shows = FindShows(context, words, code);
    if (code == TExitCode::kSuccess) WriteRecords(context.out, shows, context.args.json);
    return code;
}

TExitCode Revisions(TCommandContext& context) {
    const std::string& show = context.args.operands[0];
    auto request = NewPacket("getrevisions");
    TXMLUnicode& document = request->Document();
    if (!show.empty() && show.front() == '{') {
        document.AddAttribute("showguid", show);
    } else if (ParseId(show)) {
        document.AddAttribute("showid", show);
    } else {
        // A name: the show of exactly that name among those the search finds.
        TExitCode code = TExitCode::kSuccess;
        const auto shows = FindShows(context, show, code);
        if (code != TExitCode::kSuccess) return code;
        std::string id;
        for (const TRecord& record : shows) {
            if (record[1].value == show) id = record[0].value;
        }
        if (id.empty()) return Fail(context, {TExitCode::kFailure, "no show named " + show});
        document.AddAttribute("showid", id);
    }
    for (const auto& [name, value] :
         {std::pair<const char*, const std::string&>{"categoryid", context.args.category},
          {"styleid", context.args.style}}) {
        if (value.empty()) continue;
        if (!ParseId(value) && value != "0") {
            context.err << "lmps: " << name << " must be a number: " << value << '\n';
            return TExitCode::kUsage;
        }
        document.AddAttribute(name, value);
    }
    TExitCode code = TExitCode::kSuccess;
    auto reply = ListRequest(context, std::move(request), code);
    if (!reply) return code;
    WriteRecords(context.out,
                 RecordsOf(*reply, "revision",
                           {{"id", true},
                            {"revision", true},
                            {"projectname", false},
                            {"guid", false},
                            {"created", false},
                            {"author", false},
                            {"totalfiles", true},
                            {"totalsize", true}}),
                 context.args.json);
    return TExitCode::kSuccess;
}

std::optional<std::int64_t> RevisionOperand(TCommandContext& context) {
    const auto id = ParseId(context.args.operands[0]);
    if (!id) context.err << "lmps: REVISION must be a revision id\n";
    return id;
}

TExitCode Files(TCommandContext& context) {
    const auto revision = RevisionOperand(context);
    if (!revision) return TExitCode::kUsage;
    const TRevisionFiles listed = FetchRevisionFiles(context.session, *revision);
    if (!listed.outcome.ok()) return Fail(context, listed.outcome);
    std::vector<TRecord> records;
    for (const TRevisionFile& file : listed.files) {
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

TExitCode Download(TCommandContext& context) {
    const auto revision = RevisionOperand(context);
    if (!revision) return TExitCode::kUsage;
    const TRevisionFiles listed = FetchRevisionFiles(context.session, *revision);
    if (!listed.outcome.ok()) return Fail(context, listed.outcome);
    const TOutcome outcome =
        DownloadFiles(context.session, listed.files, context.args.operands[1], context.out);
    if (!outcome.ok()) return Fail(context, outcome);
    return TExitCode::kSuccess;
}

struct TCommandRow {
    const char* name;
    TExitCode (*run)(TCommandContext&);
};

constexpr TCommandRow kCommandTable[] = {
    {"shows", &Shows},
    {"revisions", &Revisions},
    {"files", &Files},
    {"download", &Download},
};

}  // namespace

TExitCode RunLmpsCommand(TLmpsSession& session, const TLmpsArgs& args, std::ostream& out,
                         std::ostream& err) {
    TCommandContext context{session, args, out, err};
    for (const TCommandRow& row : kCommandTable) {
        if (args.command == row.name) return row.run(context);
    }
    err << "lmps: unknown command: " << args.command << '\n';
    return TExitCode::kUsage;
}

}  // namespace lm
