// The single-instance lock of the server: an exclusive flock on <folder>lmProjectSvr.lock,
// held for as long as the object lives (normally the life of the process). The kernel drops
// the lock when the process ends, however it ends, so a crashed server never blocks the next.
// The descriptor is close-on-exec: programs the server starts do not inherit the lock.
#pragma once

#include <string>

namespace lm {

class TSingleInstance final {
public:
    enum class TResult {
        Acquired,        // this process is the only server
        AlreadyRunning,  // another process holds the lock
        Unavailable,     // the lock file could not be opened (see Error)
    };

    static constexpr const char* kLockFileName = "lmProjectSvr.lock";

    TSingleInstance() = default;
    // Releases the lock.
    ~TSingleInstance();
    TSingleInstance(const TSingleInstance&) = delete;
    TSingleInstance& operator=(const TSingleInstance&) = delete;

    // Creates the folder when missing, opens the lock file and tries the lock without waiting.
    // Call once.
    TResult Acquire(const std::string& folder);

    // The lock file's path and, after Unavailable, the reason.
    const std::string& Path() const { return m_path; }
    const std::string& Error() const { return m_error; }

private:
    int m_fd = -1;
    std::string m_path;
    std::string m_error;
};

}  // namespace lm
