// tally_daemon: relays metric records from local clients to the collector and
// filters from the collector back to the clients.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "listener/listener.h"
#include "mfx_version.h"
#include "runtime/daemon.h"

namespace {

constexpr const char* kUsage =
    "Usage: tally_daemon [CONFIG_PATH]\n"
    "\n"
    "Relays metric records from local clients (Unix socket at socket_path) to the\n"
    "collector on 127.0.0.1:relay_port, and the collector's filters back to the clients.\n"
    "Runs until SIGINT. CONFIG_PATH is a JSON file (default ./config.json), for example\n"
    "  {\"socket_path\":\"/dev/socket/tally/tally.sock\",\"mqtt_host\":\"localhost\",\n"
    "   \"buffer_size\":1000,\"relay_port\":7878,\"verbose\":false}\n"
    "A relative socket_path is taken from the working directory. The log goes to the\n"
    "Android log (tag TallyDaemon; LOGCAT_FILE names a file for it on a host).\n"
    "\n"
    "  --help     this text\n"
    "  --version  the package version\n"
    "Any other first argument is the configuration path.\n"
    "\n"
    "Exit status: 0 after the shutdown on SIGINT, 101 when start-up fails (the reason\n"
    "is on standard error).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tally_daemon %s\n", MFX_PACKAGE_VERSION);
    return 0;
  }
  int status = tally::run_daemon(argc, argv, tally::start_listener);
  // Detached worker threads are still running: end the process without running
  // static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
