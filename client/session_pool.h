// Several logged-in connections to one server, for transfers that keep many files in flight:
// the first session is the one the program opened; the others are opened on demand with the
// same host, login and password.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/lmps_session.h"

namespace lm {

struct TLoginDetails {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    int connectTimeoutSeconds = kLmpsDefaultConnectSeconds;
};

class TSessionPool final {
public:
    TSessionPool(TLmpsSession& first, TLoginDetails login);
    ~TSessionPool();
    TSessionPool(const TSessionPool&) = delete;
    TSessionPool& operator=(const TSessionPool&) = delete;

    // Opens sessions (in parallel) until there are `count`. A session that cannot connect or log
    // in is reported; the pool then keeps the ones it has (at least the first).
    [[nodiscard]] TOutcome Grow(int count);
    int Size() const { return static_cast<int>(m_sessions.size()); }
    TLmpsSession& Session(int index) { return *m_sessions[static_cast<std::size_t>(index)]; }

    // Runs work(session, worker index) on one thread per session and waits for all of them.
    void RunOnEach(const std::function<void(TLmpsSession& session, int worker)>& work);

private:
    TLoginDetails m_login;
    std::vector<TLmpsSession*> m_sessions;
    std::vector<std::unique_ptr<TLmpsSession>> m_owned;
};

}  // namespace lm
