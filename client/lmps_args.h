// The command line of lmps: `lmps [--host H[:P]] [--user U] [--json] [--quiet] [--jobs N]
// [--connect-timeout S] <command> <operands...>`. Options may stand anywhere; `--category` and
// `--style` belong to "revisions" and "upload", `--project-file` and `--create-show` to
// "upload", `--index` to "thumbnail", the show fields (`--client`, `--season`, `--description`,
// `--air-date`) to "create-show", "edit-show" and "upload", `--name` to "edit-show". The
// password is never an argument: it comes from LMPS_PASSWORD or a prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lm {

// The program's exit codes.
enum class TExitCode : int { kSuccess = 0, kFailure = 1, kUsage = 2, kRefused = 3 };

inline constexpr std::uint16_t kLmpsDefaultPort = 8181;
inline constexpr int kLmpsDefaultJobs = 4;
inline constexpr int kLmpsMaxJobs = 32;
inline constexpr int kLmpsDefaultConnectSeconds = 10;

struct TLmpsArgs {
    std::string host = "127.0.0.1";
    std::uint16_t port = kLmpsDefaultPort;
    std::string user = "Admin";
    bool json = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
    int connectTimeoutSeconds = kLmpsDefaultConnectSeconds;
    int jobs = kLmpsDefaultJobs;  // connections for transfers
    std::int64_t limitRate = 0;   // bytes per second of a transfer; 0: no limit
    std::string command;
    std::vector<std::string> operands;
    std::string category;  // "revisions" and "upload"; empty when not given
    std::string style;
    std::string projectFile;  // "upload": the project file's path inside the folder
    int index = 0;            // "thumbnail": the scene
    bool createShow = false;  // "upload": create SHOW (a name) when there is none
    // The show fields of "create-show", "edit-show" and "upload --create-show"; unset ones are
    // left as they are (empty for a new show). airDate is "yyyy-mm-dd[ hh:mm[:ss]]", UTC.
    std::optional<std::string> name;
    std::optional<std::string> client;
    std::optional<std::string> season;
    std::optional<std::string> description;
    std::optional<std::string> airDate;
};

struct TArgsResult {
    std::optional<TLmpsArgs> args;  // set on success
    std::string error;              // why the command line was refused
};

// Parses the arguments after the program name. `--help` anywhere gives help = true and
// `--version` version = true, with no command check. Fails on an unknown option or command, a
// missing option value, a bad port, a password option, or the wrong number of operands for the
// command.
[[nodiscard]] TArgsResult ParseLmpsArgs(const std::vector<std::string>& arguments);

// The help text: usage, commands, options, the password rule and the exit codes.
std::string LmpsUsage();

}  // namespace lm
