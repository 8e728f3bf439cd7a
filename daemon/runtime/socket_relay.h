// The handle of one collector connection, as the socket relay hands it to the queue
// manager in RelayReady.
#pragma once

#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "runtime/current_filter.h"
#include "runtime/guarded.h"

namespace tally {

class MessageBroker;  // runtime/broker.h
using SharedBroker = Shared<MessageBroker>;

// One connection to the collector: the stream and references to the current filter
// and the broker. Dropping it closes its descriptor.
class SocketRelay {
 public:
  SocketRelay(UniqueFd stream, CurrentFilter current_filter, SharedBroker broker);
  SocketRelay(SocketRelay&&) noexcept = default;
  SocketRelay& operator=(SocketRelay&&) noexcept = default;

  // A copy holding a duplicate descriptor of the same connection (close-on-exec) and
  // new references; fails with the error number of the duplication.
  Result<SocketRelay, int> try_clone() const;

  FdView stream() const { return FdView(stream_); }
  const CurrentFilter& current_filter() const { return current_filter_; }
  const SharedBroker& broker() const { return broker_; }

 private:
  UniqueFd stream_;
  CurrentFilter current_filter_;
  SharedBroker broker_;
};

// "SocketRelay stream:TcpStream { addr: 127.0.0.1:40312, peer: 127.0.0.1:7000, fd: 9 }"
std::string render(const SocketRelay& relay);

}  // namespace tally
