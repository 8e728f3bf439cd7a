// What the client library's tests share: a daemon with a loopback collector, records
// that name their sender and number, and the library's client as an owned handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "tally/client.h"

namespace tally::test {

struct ClientCloser {
  void operator()(tally_client* client) const { tally_close(client); }
};
using ClientHandle = std::unique_ptr<tally_client, ClientCloser>;

// The payload JSON of record `number` of `sender`, as an application writes it.
std::string numbered_record(const std::string& sender, std::uint32_t number);

// The numbers of `sender` among the collector's records, in arrival order.
std::vector<std::uint32_t> numbers_of(const std::vector<std::string>& records,
                                      const std::string& sender);

// A daemon of this build relaying to its own loopback collector. The daemon is
// started by start() (not by the constructor), so that a test can use its socket path
// before it exists.
class RelayedDaemon {
 public:
  RelayedDaemon();
  ~RelayedDaemon();

  const std::string socket_path() const { return run_->socket_path(); }
  LoopbackCollector& collector() { return collector_; }
  const DaemonRun& run() const { return *run_; }

  // Starts the daemon and waits until it relays to the collector (its `count`-th
  // connection there).
  void start();
  // Stops it with SIGINT and expects the orderly end.
  void stop();

 private:
  LoopbackCollector collector_;
  std::optional<DaemonRun> run_;
  std::optional<mfx::test::Child> daemon_;
  int starts_ = 0;
};

// Sends `text`, waiting for room while the buffer is full; the send's final result.
int send_waiting_for_room(tally_client* client, const std::string& text);

// True when the DT text `dt` ("2024-03-05T07:08:09.120Z") names an instant no later
// than `limit` (CLOCK_REALTIME).
bool dt_not_after(const std::string& dt, const timespec& limit);

// Long enough for anything that does not hang, under qemu and the sanitizers too.
inline constexpr int kPatienceMs = 120 * 1000;

}  // namespace tally::test
