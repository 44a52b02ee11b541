#include "client/lmps_args.h"

#include <charconv>
#include <string_view>

namespace lm {

namespace {

struct TCommandRule {
    const char* name;
    std::size_t minOperands;
    std::size_t maxOperands;
};

constexpr std::size_t kAny = static_cast<std::size_t>(-1);
constexpr TCommandRule kCommands[] = {
    {"shows", 0, kAny},
    {"revisions", 1, 1},
    {"files", 1, 1},
    {"download", 2, 2},
};

const TCommandRule* FindCommand(std::string_view name) {
    for (const TCommandRule& rule : kCommands) {
        if (name == rule.name) return &rule;
    }
    return nullptr;
}

// "H", "H:P" or "[v6]:P".
bool ParseHost(std::string_view text, TLmpsArgs& args) {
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
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return false;
        }
        args.port = static_cast<std::uint16_t>(value);
    }
    return true;
}

}  // namespace

TArgsResult ParseLmpsArgs(const std::vector<std::string>& arguments) {
    TLmpsArgs args;
    bool revisionOptions = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            args.help = true;
            return {args, {}};
        }
        if (argument == "--json") {
            args.json = true;
            continue;
        }
        if (argument.rfind("--password", 0) == 0) {
            return {std::nullopt,
                    "the password is never an argument: set LMPS_PASSWORD or answer the prompt"};
        }
        if (argument == "--host" || argument == "--user" || argument == "--category" ||
            argument == "--style") {
            if (i + 1 >= arguments.size()) return {std::nullopt, argument + " needs a value"};
            const std::string& value = arguments[++i];
            if (argument == "--host") {
                if (!ParseHost(value, args)) return {std::nullopt, "bad --host: " + value};
            } else if (argument == "--user") {
                if (value.empty()) return {std::nullopt, "--user needs a value"};
                args.user = value;
            } else {
                (argument == "--category" ? args.category : args.style) = value;
                revisionOptions = true;
            }
            continue;
        }
        if (argument.size() > 1 && argument.front() == '-') {
            return {std::nullopt, "unknown option: " + argument};
        }
        if (args.command.empty()) {
            args.command = argument;
        } else {
            args.operands.push_back(argument);
        }
    }
    if (args.command.empty()) return {std::nullopt, "no command given"};
    const TCommandRule* rule = FindCommand(args.command);
    if (rule == nullptr) return {std::nullopt, "unknown command: " + args.command};
    if (args.operands.size() < rule->minOperands || args.operands.size() > rule->maxOperands) {
        return {std::nullopt, "wrong number of arguments for " + args.command};
    }
    if (revisionOptions && args.command != "revisions") {
        return {std::nullopt, "--category and --style belong to revisions"};
    }
    return {args, {}};
}

std::string LmpsUsage() {
    return "Usage: lmps [--host H[:P]] [--user U] [--json] <command> ...\n"
           "\n"
           "Commands:\n"
           "  shows [WORDS...]                             shows matching any of the words\n"
           "  revisions SHOW [--category C] [--style S]    completed revisions of a show\n"
           "                                               (SHOW: id, {GUID} or name; C, S: ids)\n"
           "  files REVISION                               the files of a revision (id)\n"
           "  download REVISION FOLDER                     every file of the revision into FOLDER\n"
           "\n"
           "Options:\n"
           "  --host H[:P]   server (default 127.0.0.1:8181)\n"
           "  --user U       login (default Admin)\n"
           "  --json         machine-readable output\n"
           "  --help         this text\n"
           "\n"
           "The password comes from the LMPS_PASSWORD environment variable, else from a prompt.\n"
           "\n"
           "Exit codes:\n"
           "  0  success\n"
           "  1  failure (connection, server, file or check error)\n"
           "  2  usage error\n"
           "  3  refused (login or rights)\n";
}

}  // namespace lm
