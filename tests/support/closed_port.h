// A port where no peer is, for the tests of a connection that is refused.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <utility>

#include "platform/base/unique_fd.h"

namespace test_support {

// A port on 127.0.0.1 where no peer is, for as long as the object lives: a
// socket holds it bound without listening, so a connection there is
// refused, and no listener (nor a connection's own end) can be given the
// port meanwhile. A port that was merely free a moment ago may already
// belong to a peer of a test running beside this one, which would then take
// the connection meant to be refused and leave its own client unanswered.
class ClosedPort {
public:
    ClosedPort() {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        fd_ = std::move(fd);
    }
    // 0 when no port could be held.
    std::uint16_t port() const { return port_; }

private:
    platform::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

}  // namespace test_support
