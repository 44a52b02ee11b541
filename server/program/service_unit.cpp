/*
 * Builds the systemd unit text for the server service, writes it atomically into a unit folder,
 * and removes it again. ServiceUnitText passes every ExecStart and Environment word through
 * UnitWord. InstallService writes a temporary file and renames it over the unit. UninstallService
 * disables the unit before removing it and reloads afterwards. Systemctl spawns the tool directly,
 * without a shell, and turns its exit status into message text.
 */
#include "server/program/service_unit.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "foundation/utils.h"
#include "server/program/program_paths.h"

// posix_spawnp takes the environment explicitly; passing environ gives systemctl the server's own
// variables.
extern char** environ;

namespace lm {
namespace {

// Escapes one word of a unit file line: specifiers ('%'), quotes, backslashes and control
// characters can neither end the line nor change the word; `dollar` also doubles '$' (command
// lines expand variables, Environment= does not). Words with blanks are quoted.
std::string UnitWord(const std::string& text, bool dollar) {
    std::string word;
    // An empty word starts out quoted, so it stays an empty argument ("") rather than vanishing
    // from the line.
    bool quote = text.empty();
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '%') {
            word += "%%";
        } else if (c == '$' && dollar) {
            word += "$$";
        } else if (c == '\\' || c == '"' || c == '\'') {
            word += '\\';
            word += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            // Eight bytes hold the four-character escape and its terminator; a tab, 0x09, becomes
            // \x09.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            word += hex;
            quote = true;
        } else {
            if (c == ' ') quote = true;
            word += c;
        }
    }
    return quote ? "\"" + word + "\"" : word;
}

bool IsSystemFolder(const std::string& unitFolder) {
    std::error_code ec;
    // equivalent compares the files themselves, so a differently spelled path to the same folder
    // still matches; on an error, such as a missing folder, the result is false.
    return std::filesystem::equivalent(unitFolder, kSystemUnitFolder, ec);
}

// Runs systemctl with the arguments and waits for it; empty on success, else why not.
std::string Systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must outlive the spawn; args is the function's
    // own copy.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string command = "systemctl";
    for (std::size_t i = 1; i < args.size(); ++i) command += " " + args[i];

    pid_t pid = -1;
    if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0) {
        return command + " could not be started";
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return command + " failed (exit status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
}

TServiceUnitResult Failure(std::string message) {
    return {false, std::move(message)};
}

}  // namespace

std::string ServiceUnitText(const std::string& executable, const std::vector<std::string>& args,
                            const std::string& configDir, std::int64_t maxConnections) {
    std::string execStart = UnitWord(executable, true);
    for (const auto& arg : args) execStart += " " + UnitWord(arg, true);

    std::string text;
    text += "[Unit]\n";
    // Description= is plain text, not a list of words; the version text has no '%'.
    text += "Description=Lumora Project Server " + VersionText("v") + "\n";
    text += "After=network.target postgresql.service\n";
    text += "Wants=postgresql.service\n";
    text += "\n[Service]\n";
    text += "Type=notify\n";
    text += "NotifyAccess=main\n";
    text += "ExecStart=" + execStart + "\n";
    text +=
        "Environment=" + UnitWord(std::string("LM_LOG_PATH=") + kServiceLogFolder, false) + "\n";
    if (!configDir.empty()) {
        text += "Environment=" + UnitWord("LM_CONFIG_DIR=" + configDir, false) + "\n";
    }
    text += "LogsDirectory=lmProjectServer\n";
    text += "Restart=on-failure\n";
    text += "LimitNOFILE=" + std::to_string(TPServer::DescriptorsFor(maxConnections)) + "\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

std::string ServiceUnitPath(const std::string& unitFolder) {
    return WithTrailing(unitFolder, true, '/') + kServiceName + ".service";
}

TServiceUnitResult InstallService(const std::string& unitFolder, const std::string& unitText) {
    const std::string path = ServiceUnitPath(unitFolder);
    // Writing to path.new and renaming it over the unit means the unit path never holds a
    // half-written file, and an older unit is replaced in one step.
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << unitText;
        out.close();
        // close flushes the buffer, so checking the stream after it also catches write errors that
        // happen only at the flush.
        if (!out) return Failure("cannot write " + temporary);
    }
    std::error_code ec;
    ::chmod(temporary.c_str(), 0644);
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return Failure("cannot write " + path);
    }
    if (!IsSystemFolder(unitFolder)) return {true, {}};
    // daemon-reload runs first so that systemd has read the new or changed unit before enable uses
    // it.
    if (auto error = Systemctl({"daemon-reload"}); !error.empty()) return Failure(error);
    if (auto error = Systemctl({"enable", std::string(kServiceName) + ".service"});
        !error.empty()) {
        return Failure(error);
    }
    return {true, {}};
}

TServiceUnitResult UninstallService(const std::string& unitFolder) {
    const std::string path = ServiceUnitPath(unitFolder);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return Failure(std::string("the service ") + kServiceName + " is not installed in " +
                       WithTrailing(unitFolder, true, '/'));
    }
    const bool system = IsSystemFolder(unitFolder);
    // Disable runs while the unit file still exists; if it fails, the file is left in place.
    if (system) {
        if (auto error = Systemctl({"disable", std::string(kServiceName) + ".service"});
            !error.empty()) {
            return Failure(error);
        }
    }
    // remove returns false when the file has vanished since the existence check, and that also
    // counts as a failure.
    if (!std::filesystem::remove(path, ec) || ec) return Failure("cannot remove " + path);
    if (system) {
        if (auto error = Systemctl({"daemon-reload"}); !error.empty()) return Failure(error);
    }
    return {true, {}};
}

}  // namespace lm
