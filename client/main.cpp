// lmps: the command-line client of the project server (see doc/lmps.md).
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "client/lmps_args.h"
#include "client/lmps_commands.h"
#include "client/lmps_session.h"
#include "foundation/utils.h"

namespace {

// Reads a line from the terminal with echo off; nothing when there is no terminal.
bool PromptPassword(const std::string& user, std::string& password) {
    // Opens the controlling terminal directly, so the prompt and the typed password go through it
    // even when stdin and stdout are redirected; without a terminal the caller gets false.
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr) return false;
    const int fd = ::fileno(tty);
    std::fprintf(tty, "Password for %s: ", user.c_str());
    std::fflush(tty);
    termios saved{};
    // When the settings cannot be read, the line is still read, only with echo left on.
    const bool haveSettings = ::tcgetattr(fd, &saved) == 0;
    if (haveSettings) {
        termios quiet = saved;
        // Only ECHO is cleared, so canonical mode stays: input arrives a line at a time and the
        // loop below ends at the Enter key.
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    password.clear();
    int c = 0;
    while ((c = std::fgetc(tty)) != EOF && c != '\n') password.push_back(static_cast<char>(c));
    // The saved settings are restored before the newline is printed, since the Enter typed was not
    // echoed.
    if (haveSettings) ::tcsetattr(fd, TCSAFLUSH, &saved);
    std::fprintf(tty, "\n");
    std::fclose(tty);
    // An empty line still counts as a password because c is then '\n'; only end of input with
    // nothing read gives false.
    return c != EOF || !password.empty();
}

int Code(lm::TExitCode code) {
    return static_cast<int>(code);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const lm::TArgsResult parsed = lm::ParseLmpsArgs(arguments);
    if (!parsed.args) {
        std::cerr << "lmps: " << parsed.error << "\n\n" << lm::LmpsUsage();
        return Code(lm::TExitCode::kUsage);
    }
    const lm::TLmpsArgs& args = *parsed.args;
    if (args.help) {
        std::cout << lm::LmpsUsage();
        return Code(lm::TExitCode::kSuccess);
    }
    if (args.version) {
        std::cout << "lmps " << lm::VersionText("v") << '\n';
        return Code(lm::TExitCode::kSuccess);
    }

    std::string password;
    // The environment variable comes first, so a run without a terminal can still log in; the
    // prompt is used only when it is unset.
    if (const char* fromEnvironment = std::getenv("LMPS_PASSWORD")) {
        password = fromEnvironment;
    } else if (!PromptPassword(args.user, password)) {
        std::cerr << "lmps: no password: set LMPS_PASSWORD or run on a terminal\n";
        return Code(lm::TExitCode::kUsage);
    }

    lm::TLmpsSession session;
    lm::TOutcome outcome = session.Connect(args.host, args.port, args.connectTimeoutSeconds);
    // Login runs only after a successful connect, and the first failure's code becomes the exit
    // status.
    if (outcome.ok()) outcome = session.Login(args.user, password);
    if (!outcome.ok()) {
        std::cerr << "lmps: " << outcome.message << '\n';
        return Code(outcome.code);
    }
    const lm::TLoginDetails login{args.host, args.port, args.user, password,
                                  args.connectTimeoutSeconds};
    return Code(lm::RunLmpsCommand(session, args, login, std::cout, std::cerr));
}
