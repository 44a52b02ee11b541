/*
 * Keeps one process-wide set of held content keys, guarded by a mutex. A constructor waits on the
 * condition variable until its key is absent, then inserts it. The destructor erases the key and
 * wakes every waiter, and each waiter rechecks only its own key.
 */
#include "server/content_lock.h"

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>

namespace lm {
namespace {

struct THeld {
    std::mutex lock;
    std::condition_variable released;
    std::set<std::string> keys;  // guarded by lock
};

THeld& Held() {
    static THeld held;
    return held;
}

}  // namespace

TContentLock::TContentLock(std::string_view hash, std::int64_t size) {
    // Upper-casing merges the two cases of one hash. "ab12" and "AB12" with size 1024 both become
    // the key "AB12-1024".
    for (char c : hash) m_key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m_key += "-" + std::to_string(size);
    THeld& held = Held();
    std::unique_lock<std::mutex> guard(held.lock);
    held.released.wait(guard, [&] { return held.keys.count(m_key) == 0; });
    held.keys.insert(m_key);
}

TContentLock::~TContentLock() {
    THeld& held = Held();
    {
        std::lock_guard<std::mutex> guard(held.lock);
        held.keys.erase(m_key);
    }
    held.released.notify_all();
}

}  // namespace lm
