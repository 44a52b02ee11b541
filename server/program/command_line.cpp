/*
 * Reads the run mode, the file server port and the SETPASSWORD login from the argument list, and
 * filters the mode switches out of it. Every lookup scans the whole list, so where the same option
 * appears twice the later one wins.
 */
#include "server/program/command_line.h"

#include <algorithm>

#include "foundation/lists.h"
#include "monitor/monitor_settings.h"

namespace lm {
namespace {

constexpr std::string_view kFileServerPortOption = "FILESERVERPORT:";
constexpr std::string_view kLoginOption = "LOGIN:";

// A text shorter than the prefix never matches, so "LOGIN" without its colon is not the option.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           CompareTextNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

bool HasSwitch(const std::vector<std::string>& args, std::string_view name) {
    return std::any_of(args.begin(), args.end(),
                       [name](const std::string& argument) { return IsSwitch(argument, name); });
}

}  // namespace

// Exactly one leading '-' or '/' is removed and the rest must equal the name, so "--NOSERVICE"
// compares "-NOSERVICE" and fails.
bool IsSwitch(std::string_view argument, std::string_view name) {
    if (argument.empty() || (argument.front() != '-' && argument.front() != '/')) return false;
    argument.remove_prefix(1);
    return CompareTextNoCase(argument, name) == 0;
}

// The order of the checks sets priority: "-install -noservice" gives Application whatever the
// order of the arguments.
TRunMode RunModeFromArgs(const std::vector<std::string>& args) {
    if (HasSwitch(args, kSwitchSetPassword)) return TRunMode::SetPassword;
    if (HasSwitch(args, kSwitchNoService)) return TRunMode::Application;
    if (HasSwitch(args, kSwitchInstall)) return TRunMode::Install;
    if (HasSwitch(args, kSwitchUninstall)) return TRunMode::Uninstall;
    return TRunMode::Service;
}

std::uint16_t FileServerPortFromArgs(const std::vector<std::string>& args) {
    std::uint16_t port = kDefaultFileServerPort;
    for (const auto& argument : args) {
        if (!StartsWithNoCase(argument, kFileServerPortOption)) continue;
        // The prefix holds a colon, so rfind never fails; "FileServerPort:9000" gives "9000".
        const std::string_view value = std::string_view(argument).substr(argument.rfind(':') + 1);
        // A value that does not fit a port would be cut to 16 bits and listen somewhere
        // unintended; it is treated like any other invalid value.
        if (const auto parsed = ParsePort(value)) port = *parsed;
    }
    return port;
}

std::string LoginFromArgs(const std::vector<std::string>& args) {
    std::string login(kDefaultAdminLogin);
    for (const auto& argument : args) {
        // A login may hold a colon: the value is everything after the option's name.
        if (StartsWithNoCase(argument, kLoginOption)) login = argument.substr(kLoginOption.size());
    }
    return login;
}

// SETPASSWORD and every option pass through unchanged.
std::vector<std::string> NonSwitchArguments(const std::vector<std::string>& args) {
    std::vector<std::string> kept;
    for (const auto& argument : args) {
        if (!IsSwitch(argument, kSwitchNoService) && !IsSwitch(argument, kSwitchInstall) &&
            !IsSwitch(argument, kSwitchUninstall)) {
            kept.push_back(argument);
        }
    }
    return kept;
}

}  // namespace lm
