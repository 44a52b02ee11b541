// The server's command line: switches and the file server port.
//
// A switch is a whole argument after exactly one leading '-' or '/', compared without regard
// to letter case: "-noservice" and "/NOSERVICE" are the switch NOSERVICE, "NOSERVICE" and
// "--NOSERVICE" are not. Options are NAME:value arguments whose name is matched
// case-insensitively at the start of the argument; the value is the text after the last colon.
// `args` never includes the program's own name (argv[0]).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

inline constexpr std::uint16_t kDefaultFileServerPort = 8181;

inline constexpr std::string_view kSwitchNoService = "NOSERVICE";
inline constexpr std::string_view kSwitchInstall = "INSTALL";
inline constexpr std::string_view kSwitchUninstall = "UNINSTALL";
inline constexpr std::string_view kSwitchSetPassword = "SETPASSWORD";
inline constexpr std::string_view kDefaultAdminLogin = "Admin";

enum class TRunMode {
    Application,  // NOSERVICE: a plain foreground process
    Service,      // no switch: run as the systemd service
    Install,      // INSTALL: write and enable the service unit, then end
    Uninstall,    // UNINSTALL: disable and remove the service unit, then end
    SetPassword,  // SETPASSWORD: set an account's password in the catalogue, then end
};

// True when `argument` is the switch `name`.
bool IsSwitch(std::string_view argument, std::string_view name);

// SETPASSWORD wins over every other switch (it never starts a server); then NOSERVICE wins over
// INSTALL, which wins over UNINSTALL; no switch selects service mode.
TRunMode RunModeFromArgs(const std::vector<std::string>& args);

// Every argument starting with "FILESERVERPORT:" is examined in order; a value that is a port
// (1..65535, decimal) replaces the current one, any other value leaves it. Default 8181.
std::uint16_t FileServerPortFromArgs(const std::vector<std::string>& args);

// The login of the account whose password SETPASSWORD sets: the text after "LOGIN:" of the last
// argument starting with that option (any case), else "Admin".
std::string LoginFromArgs(const std::vector<std::string>& args);

// The arguments that are none of the switches NOSERVICE, INSTALL and UNINSTALL, in order.
std::vector<std::string> NonSwitchArguments(const std::vector<std::string>& args);

}  // namespace lm
