// SETPASSWORD: sets the password of one account in the catalogue and ends, so that whoever may
// run the server can reset a forgotten administrator password. The catalogue is created first
// when it does not exist yet (as a server start would), so a fresh install can be given its
// password before the first start. Nothing listens meanwhile, and a running server needs no
// restart: every login reads the stored digest anew.
#pragma once

#include <iosfwd>
#include <string>

namespace lm {

class TPServer;

// The outcome of SetAccountPassword; message says what happened or why it failed, without the
// password or its digest.
struct TSetPasswordResult {
    bool ok = false;
    std::string message;
};

// Stores the digest of password (MD5 over UTF-16LE, as logins prove it) for the account whose
// login matches `login` as a login would (ASCII letters in any case; deleted accounts do not
// count). Fails on an empty password, an unusable database or an unknown login. Logs one line
// naming the account and the outcome. Runs on the calling thread; the server is not started.
[[nodiscard]] TSetPasswordResult SetAccountPassword(TPServer& server, const std::string& login,
                                                    const std::string& password);

// Reads the new password: on a terminal, prompted twice with echo off (they must match); else
// the first line of `in` (a trailing "\r" dropped). False with the reason in `error`.
[[nodiscard]] bool ReadNewPassword(const std::string& login, std::istream& in,
                                   std::string& password, std::string& error);

}  // namespace lm
