// A connected pair of TCP sockets on 127.0.0.1 for the plain-socket reference runs of the
// benchmarks (the caller sets the socket options its comparison needs and closes both).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace lm {

inline std::pair<int, int> LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    const int a = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const int b = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {a, b};
}

}  // namespace lm
