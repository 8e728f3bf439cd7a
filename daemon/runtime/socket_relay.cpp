// The collector connection's handle: duplication and its log rendering.
#include "runtime/socket_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace tally {
namespace {

// "127.0.0.1:40312", "[::1]:7000", "unix:/path" or "unknown".
std::string render_address(const sockaddr_storage& address, socklen_t length) {
  // Sized for the longer IPv6 text, so either family fits; zero-filled, so a failed inet_ntop
  // leaves an empty address rather than garbage.
  char text[INET6_ADDRSTRLEN] = {};
  switch (address.ss_family) {
    case AF_INET: {
      sockaddr_in in;
      // Copying into the family's own struct reads the port and address without casting the
      // storage.
      std::memcpy(&in, &address, sizeof in);
      inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      return fmt::format("{}:{}", text, ntohs(in.sin_port));
    }
    case AF_INET6: {
      sockaddr_in6 in6;
      std::memcpy(&in6, &address, sizeof in6);
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      return fmt::format("[{}]:{}", text, ntohs(in6.sin6_port));
    }
    case AF_UNIX: {
      sockaddr_un un;
      std::memcpy(&un, &address, sizeof un);
      // The length also counts the fields before sun_path, so only the rest is path: 0 for an
      // unnamed socket. For "/run/x" with the NUL counted, 7 bytes remain and strnlen trims them
      // to 6, never reading past sun_path.
      std::size_t path_length =
          length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
      path_length = strnlen(un.sun_path, std::min(path_length, sizeof un.sun_path));
      return fmt::format("unix:{}", std::string_view(un.sun_path, path_length));
    }
    default:
      return "unknown";
  }
}

std::string render_stream(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_length = sizeof local, peer_length = sizeof peer;
  // Each lookup falls back to fixed text ("unknown", "not connected"), so rendering never fails.
  std::string addr = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0
                         ? render_address(local, local_length)
                         : "unknown";
  std::string peer_text = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0
                              ? render_address(peer, peer_length)
                              : "not connected";
  // Doubled braces are fmt's escape for literal braces.
  return fmt::format("TcpStream {{ addr: {}, peer: {}, fd: {} }}", addr, peer_text, fd);
}

}  // namespace

SocketRelay::SocketRelay(UniqueFd stream, CurrentFilter current_filter, SharedBroker broker)
    : stream_(std::move(stream)),
      current_filter_(std::move(current_filter)),
      broker_(std::move(broker)) {}

Result<SocketRelay, int> SocketRelay::try_clone() const {
  // Takes the lowest free number from 0 and sets close-on-exec in the same call; both descriptors
  // share one socket, so reads through either consume the same stream.
  int copy = fcntl(stream_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(errno);
  return SocketRelay(UniqueFd(copy), current_filter_, broker_);
}

std::string render(const SocketRelay& relay) {
  return "SocketRelay stream:" + render_stream(relay.stream().get());
}

}  // namespace tally
