// What the client library's tests share.
#include "client_test_support.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "codec/records.h"

namespace tally::test {

// The sender goes between the quotes as it stands, so it must need no JSON escaping; numbers_of
// reads DI1 and LI1 back out of this shape.
std::string numbered_record(const std::string& sender, std::uint32_t number) {
  return "{\"Name\":\"load\",\"DI1\":\"" + sender + "\",\"LI1\":" + std::to_string(number) + "}";
}

std::vector<std::uint32_t> numbers_of(const std::vector<std::string>& records,
                                      const std::string& sender) {
  std::vector<std::uint32_t> numbers;
  for (const auto& record : records) {
    auto payload = read_json<ClientPayload>(record);
    // Records that fail to parse, name another sender or lack LI1 are skipped; repeats and arrival
    // order are kept.
    if (payload && payload->DI1 == sender && payload->LI1) numbers.push_back(*payload->LI1);
  }
  return numbers;
}

RelayedDaemon::RelayedDaemon() {
  // The run is set up here with the collector's port, so socket_path() is usable before start().
  run_.emplace(DaemonRun::Settings{.buffer_size = 100000, .relay_port = collector_.port()});
}

RelayedDaemon::~RelayedDaemon() {
  if (daemon_) stop();
}

void RelayedDaemon::start() {
  daemon_.emplace(run_->start());
  ++starts_;
  // Each start adds one connection at the collector, so after a restart this waits for the new
  // connection rather than counting the earlier one.
  ASSERT_TRUE(collector_.wait_for_connections(starts_, std::chrono::seconds(60)));
}

void RelayedDaemon::stop() {
  // Expects a running daemon: daemon_ is dereferenced unchecked, which is why the destructor tests
  // it first.
  stop_daemon(*daemon_);
  daemon_.reset();
}

int send_waiting_for_room(tally_client* client, const std::string& text) {
  for (;;) {
    int rc = tally_send(client, text.c_str());
    if (rc != -ENOBUFS) return rc;
    // Room comes with the daemon's answers.
    int flushed = tally_flush(client, 100);
    // A flush that times out only means no room yet, so the send is tried again; any other failure
    // ends the wait.
    if (flushed < 0 && flushed != -ETIMEDOUT) return flushed;
  }
}

bool dt_not_after(const std::string& dt, const timespec& limit) {
  tm fields{};
  int consumed = 0;
  // %n is not counted in sscanf's result, so 6 means all date and time fields were read.
  if (std::sscanf(dt.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &fields.tm_year, &fields.tm_mon,
                  &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec,
                  &consumed) != 6) {
    return false;
  }
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  // tm counts years from 1900 and months from 0; timegm reads the fields as UTC.
  const time_t seconds = timegm(&fields);
  long nanoseconds = 0;
  if (dt[static_cast<std::size_t>(consumed)] == '.') {
    std::string digits = dt.substr(static_cast<std::size_t>(consumed) + 1);
    digits = digits.substr(0, digits.find('Z'));
    // Pads the fraction to nanoseconds: ".120Z" gives "120", then "120000000".
    digits.resize(9, '0');
    nanoseconds = std::stol(digits);
  }
  return seconds < limit.tv_sec || (seconds == limit.tv_sec && nanoseconds <= limit.tv_nsec);
}

}  // namespace tally::test
