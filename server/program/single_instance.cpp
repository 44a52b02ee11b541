/*
 * Acquire opens or creates the lock file and tries a non-blocking exclusive flock; closing the
 * descriptor in the destructor releases it.
 */
#include "server/program/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "foundation/utils.h"

namespace lm {

TSingleInstance::~TSingleInstance() {
    if (m_fd >= 0) ::close(m_fd);
}

TSingleInstance::TResult TSingleInstance::Acquire(const std::string& folder) {
    const std::string dir = WithTrailing(folder, true, '/');
    m_path = dir + kLockFileName;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // O_NOFOLLOW makes the open fail when the lock path is a symlink, which gives Unavailable.
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m_fd < 0) {
        m_error = std::strerror(errno);
        return TResult::Unavailable;
    }
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return TResult::Acquired;
    const int error = errno;
    ::close(m_fd);
    m_fd = -1;
    if (error == EWOULDBLOCK) return TResult::AlreadyRunning;
    m_error = std::strerror(error);
    return TResult::Unavailable;
}

}  // namespace lm
