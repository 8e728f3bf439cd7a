// The "socket listener" thread: binds the client socket and starts a connection
// thread for every accepted client.
#include "listener/listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "base/os_error.h"
#include "runtime/log.h"
#include "runtime/thread.h"

namespace tally {
namespace {

using log::kListener;

constexpr int kListenBacklog = 128;
constexpr mode_t kSocketMode = 0660;
// After running out of descriptors or memory, accept again after this pause.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

}  // namespace

Result<UniqueFd, std::string> open_listener_socket(const std::string& path) {
  // An empty sun_path would bind Linux's abstract namespace: a socket without a file,
  // open to every local process whatever the mode and group of a path.
  if (path.empty()) return fail(std::string("path must not be empty"));
  const bool interior_nul = path.find('\0') != std::string::npos;
  // A path with a NUL byte names a different, shorter file for the system: leave it alone.
  if (!interior_nul)
    ::unlink(path.c_str());  // a leftover socket or any other file; failure shows at bind

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return fail(std::string("path must be shorter than SUN_LEN"));
  if (interior_nul) return fail(std::string("paths may not contain interior null bytes"));
  std::memcpy(address.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(render_os_error(errno));
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return fail(render_os_error(errno));
  if (::listen(fd.get(), kListenBacklog) != 0) return fail(render_os_error(errno));
  return fd;
}

void run_listener(const Config& config, SharedBroker broker, CurrentFilter current_filter,
                  ConnectedSources connected_sources) {
  const std::string& path = config.socket_path;
  auto listening = open_listener_socket(path);
  if (!listening) {
    TALLY_LOG_ERROR(kListener, "Couldn't bind: {}", listening.error());
    return;
  }
  UniqueFd listener = std::move(listening).value();

  if (::chmod(path.c_str(), kSocketMode) == 0) {
    TALLY_LOG_INFO(kListener, "Successfully chmod 0660 {}", path);
  } else {
    TALLY_LOG_ERROR(kListener, "Failed to chmod 0660 {}", path);
  }

  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      // A client that resets before we accept it, or a passing shortage of descriptors
      // or memory, must not end the listener for everyone.
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        std::this_thread::sleep_for(kAcceptRetryPause);
        continue;
      }
      return;  // closes the listening socket
    }
    UniqueFd accepted(fd);
    int rc = ENOMEM;
    try {
      auto stream = std::make_shared<UniqueFd>(std::move(accepted));
      rc = start_detached_thread(
          nullptr, kSmallThreadStack, [stream, broker, current_filter, connected_sources] {
            serve_connection(std::move(*stream), broker, current_filter, connected_sources);
          });
    } catch (const std::bad_alloc&) {
      // Out of memory: this client is turned away like one without a thread.
    }
    if (rc != 0) {
      // Out of threads: this client is turned away (its descriptor closes here), the
      // listener keeps serving the others.
      std::fprintf(stderr, "failed to spawn thread: %s\n", render_os_error(rc).c_str());
    }
  }
}

Result<void, std::string> start_listener(const Config& config, SharedBroker broker,
                                         CurrentFilter current_filter) {
  TALLY_LOG_DEBUG(kListener, "Starting the metrics socket endpoint at {}", config.socket_path);
  ConnectedSources connected_sources = make_shared_guarded<std::unordered_set<std::string>>();
  int rc = start_detached_thread("socket listener", kServiceThreadStack,
                                 [config, broker, current_filter, connected_sources] {
                                   run_listener(config, broker, current_filter, connected_sources);
                                 });
  if (rc != 0) return fail(render_os_error(rc));
  return {};
}

}  // namespace tally
