// A client of the daemon's Unix socket for tests: identification, batches of
// metric records, and the frames the daemon sends back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "codec/frame.h"
#include "codec/records.h"

namespace tally::test {

class TestClient {
 public:
  // Connects to the daemon's socket, retrying until `timeout` (the listener may not
  // be up yet); nullopt if it never accepts.
  static std::optional<TestClient> connect(
      const std::string& socket_path, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Sends the InitFrame and reads the ready notice and the initial filter; false if
  // either does not arrive as expected.
  bool identify(const std::string& source, FilterFrame* initial_filter = nullptr);

  bool send_frame(Frame frame);
  bool send_messages(const ClientMessages& messages) {
    return send_frame(Frame::from_json(messages));
  }
  bool send_filter_ack(const FilterAck& ack) { return send_frame(Frame::from_json(ack)); }

  // The next frame, waiting up to the receive timeout set here (default 20 s).
  Result<Frame, FrameError> read_frame();
  // Reads `count` MessageAck frames; nullopt when a frame is missing or not an ack.
  std::optional<std::vector<MessageAck>> read_acks(std::size_t count);
  std::optional<FilterFrame> read_filter();

  void set_receive_timeout(std::chrono::milliseconds timeout);
  FdView fd() const { return FdView(fd_); }

 private:
  explicit TestClient(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A payload that names its client and its number, for counting at the collector.
ClientPayload numbered_payload(const std::string& client, std::uint32_t number);
// The client and number of such a payload read back from a collector record line.
struct PayloadTag {
  std::string client;
  std::uint32_t number = 0;
};
std::optional<PayloadTag> tag_of(const std::string& record);

}  // namespace tally::test
