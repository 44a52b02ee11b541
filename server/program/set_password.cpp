/*
 * Reads a new password from a terminal or standard input and stores its digest for the account
 * that a login would reach, logging the outcome. ReadNewPassword supplies the text.
 * SetAccountPassword checks it, opens the catalogue and runs one UPDATE that returns the stored
 * spelling of the login.
 */
#include "server/program/set_password.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <istream>

#include "database/connection.h"
#include "foundation/log_file.h"
#include "foundation/login_proof.h"
#include "foundation/utils.h"
#include "server/p_server.h"

namespace lm {

namespace {

// The same account a login with this name reaches: ASCII letters folded, the lowest id first.
constexpr const char* kSetPassword =
    "UPDATE users SET password=$1 WHERE id=(SELECT id FROM users "
    "WHERE translate(login, 'abcdefghijklmnopqrstuvwxyz', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ')=$2 "
    "AND deleted IS NOT TRUE ORDER BY id LIMIT 1) RETURNING login";

// One line from the terminal with echo off; false when there is none.
bool PromptOnTerminal(const std::string& prompt, std::string& line) {
    // /dev/tty reaches the controlling terminal even when standard input or output is redirected;
    // without a terminal the prompt fails.
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr) return false;
    const int fd = ::fileno(tty);
    std::fprintf(tty, "%s", prompt.c_str());
    std::fflush(tty);
    termios saved{};
    // When the terminal settings cannot be read, the line is still read, with echo left on.
    const bool haveSettings = ::tcgetattr(fd, &saved) == 0;
    if (haveSettings) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    line.clear();
    int c = 0;
    while ((c = std::fgetc(tty)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (haveSettings) ::tcsetattr(fd, TCSAFLUSH, &saved);
    // The newline the user typed was not echoed, so one is printed to end the prompt line.
    std::fprintf(tty, "\n");
    std::fclose(tty);
    // A last line without '\n' still counts; only EOF with nothing read means there was no input.
    return c != EOF || !line.empty();
}

}  // namespace

bool ReadNewPassword(const std::string& login, std::istream& in, std::string& password,
                     std::string& error) {
    if (::isatty(STDIN_FILENO)) {
        std::string again;
        if (!PromptOnTerminal("New password for " + login + ": ", password) ||
            !PromptOnTerminal("Repeat it: ", again)) {
            error = "no password given";
            return false;
        }
        if (password != again) {
            error = "the two passwords differ";
            return false;
        }
    } else if (!std::getline(in, password) && password.empty()) {
        error = "no password on standard input";
        return false;
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

TSetPasswordResult SetAccountPassword(TPServer& server, const std::string& login,
                                      const std::string& password) {
    TSetPasswordResult result;
    const std::string digest = PasswordDigest(password);
    if (password.empty()) {
        result.message = "the new password is empty";
    } else if (digest.empty()) {
        result.message = "the new password is not valid UTF-8";
    } else if (!server.StartDatabase()) {
        result.message = "the catalogue database cannot be used";
    } else {
        try {
            auto database = server.GetConnection();
            // The login is uppercased here and the stored logins by translate in the query, so
            // only ASCII letters fold; for example, 'admin' matches 'Admin'.
            TResultSet& rows = database->Open(kSetPassword, {digest, UpperAscii(login)});
            if (rows.Eof()) {
                result.message = "no account with the login " + login;
            } else {
                result.ok = true;
                result.message = "Password of " + rows.AsString(0) + " set.";
            }
        } catch (const std::exception& e) {
            result.message = std::string("the password could not be stored: ") + e.what();
        }
    }
    LogResult("Setting the password of login " + login, result.ok,
              result.ok ? std::string() : result.message);
    return result;
}

}  // namespace lm
