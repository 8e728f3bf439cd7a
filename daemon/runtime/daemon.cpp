// Start-up and shutdown of tally_daemon.
#include "runtime/daemon.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/os_error.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/queue_manager.h"
#include "runtime/relay_thread.h"
#include "runtime/thread.h"

namespace tally {
namespace {

using log::kDaemon;

constexpr std::uint64_t kInitialRetryDelaySeconds = 1;
constexpr auto kSettleTime = std::chrono::seconds(1);

int fail_startup(std::string_view message, std::string_view detail) {
  fmt::print(stderr, "{}: {}\n", message, detail);
  return kStartupFailureStatus;
}

// Set once by SIGINT, never reset.
std::atomic<bool> interrupted{false};

void on_interrupt(int) { interrupted.store(true); }

// SIGINT is blocked in every thread (threads inherit the mask) and taken by sigwait in
// the main thread, which sleeps in the kernel until it arrives. The handler makes the
// disposition explicit: a parent may have left SIGINT ignored, which could discard it.
sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

// A wait that returns without SIGINT (EINTR after a stop and continue of the process)
// is simply repeated.
void wait_for_interrupt(const sigset_t& set) {
  while (!interrupted.load()) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) == 0 && signal_number == SIGINT) on_interrupt(SIGINT);
  }
}

}  // namespace

int run_daemon(int argc, char** argv, const ListenerStarter& start_listener) {
  // Interrupt handling; a write to a closed socket returns EPIPE instead of killing us.
  const sigset_t interrupt = interrupt_set();
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Configuration.
  const std::string path = argc > 1 ? std::string(argv[1]) : std::string(kDefaultConfigPath);
  auto loaded = load_config(path);
  if (!loaded) return fail_startup(loaded.error().message, loaded.error().detail);
  const Config config = std::move(loaded).value();

  // Logger, banner, configuration line.
  log::install(config.verbose);
  TALLY_LOG_INFO(kDaemon, "Starting tally daemon {}, pid is {}", kVersion, getpid());
  TALLY_LOG_INFO(kDaemon, "Loaded configuration file from {}, verbose mode: {}", path,
                 config.verbose);

  // Broker, current filter, the queue's channel under "queue".
  SharedBroker broker = MessageBroker::new_shared();
  CurrentFilter current_filter = make_current_filter();
  auto [queue_sender, queue_receiver] = make_channel<BrokerMessage>(kQueueChannelBytes);
  {
    auto registered = broker->lock()->add_actor("queue", queue_sender);
    if (!registered) return fail_startup("Failed to register queue", name(registered.error()));
  }

  // The collector relay.
  int rc = start_detached_thread(
      "socket relay", kServiceThreadStack, [current_filter, broker, port = config.relay_port] {
        run_socket_relay(kInitialRetryDelaySeconds, current_filter, broker, port);
      });
  if (rc != 0) return fail_startup("Failed to create socket relay thread", render_os_error(rc));

  // The queue manager; the broker keeps the only long-lived sending end.
  auto receiver = std::make_shared<ActorReceiver>(std::move(queue_receiver));
  rc = start_detached_thread("queue manager", kServiceThreadStack,
                             [receiver, capacity = config.buffer_size] {
                               run_queue_manager(std::move(*receiver), capacity);
                             });
  if (rc != 0) return fail_startup("Failed to create queue manager thread", render_os_error(rc));
  { auto released = std::move(queue_sender); }

  // The client listener.
  auto listening = start_listener(config, broker, current_filter);
  if (!listening) return fail_startup("Failed to start socket listener thread", listening.error());

  // Running until SIGINT.
  wait_for_interrupt(interrupt);

  TALLY_LOG_INFO(kDaemon, "Starting shutdown of tally daemon");
  broker->lock()->broadcast(BrokerMessage(message::Shutdown{}));
  std::this_thread::sleep_for(kSettleTime);
  TALLY_LOG_INFO(kDaemon, "Shutdown complete.");
  return 0;
}

}  // namespace tally
