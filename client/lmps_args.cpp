/*
 * Parses the lmps command line into TLmpsArgs in one pass, then checks the result against two
 * tables. Options may stand anywhere: the first word not taken by an option is the command, later
 * words are operands, and options that take a value consume the next argument. After the loop the
 * command is looked up in kCommands for its operand counts, and the command-specific options seen
 * are checked against kOptionOwners, so an option may come before its command. Any error returns
 * no args and a message; --help and --version return at once.
 */
#include "client/lmps_args.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "client/rate_limit.h"

namespace lm {

namespace {

// Operand counts a command accepts, both inclusive; maxOperands kAny means no upper bound.
struct TCommandRule {
    const char* name;
    std::size_t minOperands;
    std::size_t maxOperands;
};

constexpr std::size_t kAny = static_cast<std::size_t>(-1);
constexpr TCommandRule kCommands[] = {
    {"shows", 0, kAny},    {"revisions", 1, 1},   {"files", 1, 1},       {"download", 2, 2},
    {"upload", 3, 3},      {"thumbnail", 2, 2},   {"create-show", 1, 1}, {"edit-show", 1, 1},
    {"rename-show", 2, 2}, {"delete-show", 1, 1},
};

// Exact, case-sensitive match; null for a word that is no command.
const TCommandRule* FindCommand(std::string_view name) {
    for (const TCommandRule& rule : kCommands) {
        if (name == rule.name) return &rule;
    }
    return nullptr;
}

// "H", "H:P" or "[v6]:P".
bool ParseHost(std::string_view text, TLmpsArgs& args) {
    // Examples: "h:80" gives host h and port 80; "[::1]:8181" gives host ::1; "[::1]" leaves
    // args.port as it was; an unbracketed "::1" fails because its first colon leaves an empty
    // host, and so do "h:" and "[]".
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return false;
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) return false;
    }
    if (host.empty()) return false;
    args.host = std::string(host);
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars rejects a '+', a leading space and a value past unsigned; port 0 and ports
        // above 65535 fail too.
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return false;
        }
        args.port = static_cast<std::uint16_t>(value);
    }
    return true;
}

// Returns false on trailing text or a value out of range; value may hold the parsed number even
// then, and every caller then returns an error.
bool ParseSmallInt(const std::string& text, int low, int high, int& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// Which command each option belongs to; options not listed belong to every command.
struct TOptionOwner {
    const char* option;
    // Up to three owning commands, padded with null.
    const char* commands[3];
};
constexpr TOptionOwner kOptionOwners[] = {
    {"--category", {"revisions", "upload", nullptr}},
    {"--style", {"revisions", "upload", nullptr}},
    {"--project-file", {"upload", nullptr, nullptr}},
    {"--create-show", {"upload", nullptr, nullptr}},
    {"--index", {"thumbnail", nullptr, nullptr}},
    {"--name", {"edit-show", nullptr, nullptr}},
    {"--client", {"create-show", "edit-show", "upload"}},
    {"--season", {"create-show", "edit-show", "upload"}},
    {"--description", {"create-show", "edit-show", "upload"}},
    {"--air-date", {"create-show", "edit-show", "upload"}},
};

// Returns the message for the first option in given that belongs only to other commands, or empty
// when all fit; options missing from kOptionOwners never fail. Example: --index with upload gives
// "--index belongs to thumbnail".
std::string CheckOptionOwners(const std::vector<std::string>& given, const std::string& command) {
    for (const std::string& option : given) {
        for (const TOptionOwner& owner : kOptionOwners) {
            if (option != owner.option) continue;
            std::string owners;
            bool belongs = false;
            for (const char* name : owner.commands) {
                if (name == nullptr) continue;
                // Every owner is listed so that the message can name them all.
                belongs |= command == name;
                owners += (owners.empty() ? "" : ", ") + std::string(name);
            }
            if (!belongs) return option + " belongs to " + owners;
        }
    }
    return {};
}

// The show field that a value option sets, or null for another option.
std::optional<std::string>* ShowField(const std::string& option, TLmpsArgs& args) {
    // Also used to recognise these options as ones that take a value.
    if (option == "--name") return &args.name;
    if (option == "--client") return &args.client;
    if (option == "--season") return &args.season;
    if (option == "--description") return &args.description;
    if (option == "--air-date") return &args.airDate;
    return nullptr;
}

}  // namespace

TArgsResult ParseLmpsArgs(const std::vector<std::string>& arguments) {
    TLmpsArgs args;
    std::vector<std::string> commandOptions;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // --help, -h and --version win wherever they stand, but only if no earlier argument
        // failed; they skip every later check, the command included.
        if (argument == "--help" || argument == "-h") {
            args.help = true;
            return {args, {}};
        }
        if (argument == "--version") {
            args.version = true;
            return {args, {}};
        }
        if (argument == "--json") {
            args.json = true;
            continue;
        }
        // A flag that takes no value, yet it is recorded so that using it with any command other
        // than upload fails.
        if (argument == "--create-show") {
            args.createShow = true;
            commandOptions.push_back(argument);
            continue;
        }
        if (argument == "--quiet" || argument == "-q") {
            args.quiet = true;
            continue;
        }
        // A prefix test: "--password", "--password=x" and "--passwords" all fail, before anything
        // could store a value.
        if (argument.rfind("--password", 0) == 0) {
            return {std::nullopt,
                    "the password is never an argument: set LMPS_PASSWORD or answer the prompt"};
        }
        // Each takes the next argument as its value whatever it looks like: "--user -q" sets the
        // user to "-q".
        if (argument == "--host" || argument == "--user" || argument == "--category" ||
            argument == "--style" || argument == "--project-file" || argument == "--index" ||
            argument == "--jobs" || argument == "--limit-rate" || argument == "--connect-timeout" ||
            ShowField(argument, args) != nullptr) {
            if (i + 1 >= arguments.size()) return {std::nullopt, argument + " needs a value"};
            const std::string& value = arguments[++i];
            if (argument == "--host") {
                if (!ParseHost(value, args)) return {std::nullopt, "bad --host: " + value};
            } else if (argument == "--user") {
                if (value.empty()) return {std::nullopt, "--user needs a value"};
                args.user = value;
            } else if (argument == "--jobs") {
                // kLmpsMaxJobs, from rate_limit.h, bounds both the check and the message.
                if (!ParseSmallInt(value, 1, kLmpsMaxJobs, args.jobs)) {
                    return {std::nullopt,
                            "--jobs must be 1 to " + std::to_string(kLmpsMaxJobs) + ": " + value};
                }
            } else if (argument == "--connect-timeout") {
                if (!ParseSmallInt(value, 1, 3600, args.connectTimeoutSeconds)) {
                    return {std::nullopt, "--connect-timeout must be 1 to 3600 seconds: " + value};
                }
            } else if (std::optional<std::string>* field = ShowField(argument, args)) {
                // An empty value is allowed: it clears that field of the show.
                if (argument == "--name" && value.empty()) {
                    return {std::nullopt, "--name needs a value"};
                }
                *field = value;
                // Recorded for CheckOptionOwners; a repeated option is recorded twice, which only
                // repeats the check, and its last value wins.
                commandOptions.push_back(argument);
            } else if (argument == "--limit-rate") {
                const auto rate = ParseRate(value);
                if (!rate) return {std::nullopt, "bad --limit-rate: " + value};
                args.limitRate = *rate;
            } else if (argument == "--index") {
                // 0 is allowed here, unlike for --jobs; 1 << 30 is the upper bound.
                if (!ParseSmallInt(value, 0, 1 << 30, args.index)) {
                    return {std::nullopt, "--index must be a number from 0: " + value};
                }
                commandOptions.push_back(argument);
            } else {
                // Category, style and project file must not be empty, unlike the show fields.
                if (value.empty()) return {std::nullopt, argument + " needs a value"};
                (argument == "--category" ? args.category
                 : argument == "--style"  ? args.style
                                          : args.projectFile) = value;
                commandOptions.push_back(argument);
            }
            continue;
        }
        // A lone "-" is not an option and becomes the command or an operand.
        if (argument.size() > 1 && argument.front() == '-') {
            return {std::nullopt, "unknown option: " + argument};
        }
        // Only the first plain word is the command; "lmps shows a b" gives operands a and b.
        if (args.command.empty()) {
            args.command = argument;
        } else {
            args.operands.push_back(argument);
        }
    }
    // The checks run in this order, so an unknown command is reported before a wrong operand count
    // or a misplaced option.
    if (args.command.empty()) return {std::nullopt, "no command given"};
    const TCommandRule* rule = FindCommand(args.command);
    if (rule == nullptr) return {std::nullopt, "unknown command: " + args.command};
    // Example: "download 5" has one operand against download's two, and fails.
    if (args.operands.size() < rule->minOperands || args.operands.size() > rule->maxOperands) {
        return {std::nullopt, "wrong number of arguments for " + args.command};
    }
    if (std::string misplaced = CheckOptionOwners(commandOptions, args.command);
        !misplaced.empty()) {
        return {std::nullopt, misplaced};
    }
    return {args, {}};
}

// Fixed text: nothing in it is read from kCommands or kOptionOwners, so a change to either table
// leaves it as it is.
std::string LmpsUsage() {
    return "Usage: lmps [--host H[:P]] [--user U] [--json] [--quiet] [--jobs N] [--limit-rate R]\n"
           "            [--connect-timeout S] <command> ...\n"
           "\n"
           "Commands:\n"
           "  shows [WORDS...]                             shows matching any of the words\n"
           "  revisions SHOW [--category C] [--style S]    completed revisions of a show\n"
           "                                               (SHOW: id, {GUID} or name; C, S: ids)\n"
           "  files REVISION                               the files of a revision\n"
           "  download REVISION FOLDER                     every file of the revision into "
           "FOLDER,\n"
           "                                               each checked against its SHA-256\n"
           "  upload SHOW PROJECT FOLDER [--category C] [--style S] [--project-file NAME]\n"
           "         [--create-show [FIELDS]]\n"
           "                                               FOLDER as a new revision of PROJECT;\n"
           "                                               NAME (path in FOLDER) is the project "
           "file\n"
           "                                               --create-show: make SHOW (a name) "
           "first\n"
           "                                               when there is none, with FIELDS\n"
           "  thumbnail REVISION [--index N] OUT.jpg       the thumbnail of scene N (default 0)\n"
           "  create-show NAME [FIELDS]                    a new show\n"
           "  edit-show SHOW [--name N] [FIELDS]           change a show's name or fields\n"
           "  rename-show SHOW NEWNAME                     give a show another name\n"
           "  delete-show SHOW                             delete a show with all its revisions\n"
           "\n"
           "REVISION is a revision id or its {GUID}. FIELDS: --client C, --season S,\n"
           "--description D, --air-date YYYY-MM-DD[ HH:MM[:SS]] (UTC).\n"
           "\n"
           "Options:\n"
           "  --host H[:P]   server (default 127.0.0.1:8181)\n"
           "  --user U       login (default Admin)\n"
           "  --json         machine-readable output\n"
           "  --quiet        no progress, only errors\n"
           "  --jobs N       connections for transfers (1-32, default 4)\n"
           "  --limit-rate R at most R bytes per second (suffix K, M, G) for transfers\n"
           "  --connect-timeout S  give up connecting after S seconds (default 10)\n"
           "  --help         this text\n"
           "  --version      the version of lmps\n"
           "\n"
           "The password comes from the LMPS_PASSWORD environment variable, else from a prompt.\n"
           "\n"
           "Exit codes:\n"
           "  0  success\n"
           "  1  failure (connection, server, file or check error)\n"
           "  2  usage error\n"
           "  3  refused (login or rights)\n"
           "\n"
           "With --json, dates are ISO 8601 in UTC (\"2026-03-01T18:30:00Z\"), null when absent.\n";
}

}  // namespace lm
