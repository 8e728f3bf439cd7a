// Memory that runs out for one connection's frame: that connection closes with a log
// line, the listener and every other client go on; a frame of many records needs no
// more than one record's memory at a time. Allocations of this
// program fail on demand from a given size up (operator new is replaced here), which
// works the same on the host, under the sanitizers and under qemu-arm.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "codec/frame.h"
#include "listener/listener.h"
#include "log_capture.h"
#include "process.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "test_client.h"

namespace {

// 0: no allocation fails; otherwise every allocation of at least this many bytes does.
std::atomic<std::size_t> g_fail_from{0};

void* allocate(std::size_t size) {
  std::size_t limit = g_fail_from.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tally {
namespace {

using namespace std::chrono_literals;
using mfx::test::eventually;
using test::TestClient;

// Allocations of at least `bytes` fail while it lives.
class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t bytes) { g_fail_from = bytes; }
  ~FailingAllocations() { g_fail_from = 0; }
};

bool any_line_starts_with(const test::LogCapture& log, const std::string& prefix) {
  auto lines = log.texts();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(FrameMemory, AFrameTooBigToAllocateClosesOnlyItsConnection) {
  mfx::test::TempDir dir;
  test::LogCapture log(dir.path());
  log::install(true);
  SharedBroker broker = MessageBroker::new_shared();
  auto [sender, receiver] = make_channel<BrokerMessage>();
  ASSERT_TRUE(broker->lock()->add_actor("queue", sender));
  Config config;
  config.socket_path = dir.path() + "/tally.sock";
  ConnectedSources sources = make_shared_guarded<std::unordered_set<std::string>>();
  ASSERT_EQ(start_detached_thread("socket listener", kServiceThreadStack,
                                  [config, broker, filter = make_current_filter(), sources] {
                                    run_listener(config, broker, filter, sources);
                                  }),
            0);
  auto connect = [&](const std::string& source) {
    auto c = TestClient::connect(config.socket_path);
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->identify(source));
    c->set_receive_timeout(10s);
    return std::move(*c);
  };
  TestClient other = connect("other");
  TestClient big = connect("big");
  TestClient many = connect("many");

  // A payload within the frame bound whose buffer cannot grow past 1 MiB, and a small
  // frame whose records would need more than 1 MiB if they were decoded all at once;
  // both made before the allocations start failing.
  Frame huge = Frame::from_text("[" + std::string(3 * 1024 * 1024, ' ') + "]");
  ClientMessages batch;
  for (std::uint64_t i = 1; i <= 2000; ++i)
    batch.push_back(ClientMessage{i, i, ClientPayload{.Name = "m"}});
  Frame small = Frame::from_json(batch);
  batch.clear();
  ASSERT_LT(small.payload.size(), 1024u * 1024u);
  {
    FailingAllocations failing(1024 * 1024);
    std::thread sending([&] { (void)big.send_frame(std::move(huge)); });
    EXPECT_TRUE(eventually(
        [&] {
          return any_line_starts_with(
              log, "Lock try_read_frame unexpected error Io(Custom { kind: OutOfMemory");
        },
        10s));
    EXPECT_TRUE(eventually([&] { return !sources->lock()->contains("big"); }));
    ::shutdown(big.fd().get(), SHUT_RDWR);
    sending.join();

    // Records are decoded and handed on one at a time: every one is acknowledged.
    ASSERT_TRUE(many.send_frame(std::move(small)));
    auto many_acks = many.read_acks(2000);
    ASSERT_TRUE(many_acks);
    EXPECT_TRUE(std::all_of(many_acks->begin(), many_acks->end(),
                            [](const MessageAck& ack) { return ack.success; }));
    EXPECT_FALSE(any_line_starts_with(log, "Closing connection: Io(Custom { kind: OutOfMemory"));

    // The others are served meanwhile.
    ASSERT_TRUE(other.send_messages({ClientMessage{1, 1, ClientPayload{.Name = "still"}}}));
    auto acks = other.read_acks(1);
    ASSERT_TRUE(acks);
    EXPECT_TRUE((*acks)[0].success);
  }
  TestClient later = connect("later");
  ASSERT_TRUE(later.send_messages({ClientMessage{1, 1, ClientPayload{.Name = "later"}}}));
  EXPECT_TRUE(later.read_acks(1));
  ::shutdown(other.fd().get(), SHUT_RDWR);
  ::shutdown(many.fd().get(), SHUT_RDWR);
  ::shutdown(later.fd().get(), SHUT_RDWR);
  EXPECT_TRUE(eventually([&] { return sources->lock()->empty(); }));
  log::uninstall();
}

// A frame whose payload cannot be held is dropped whole: the decoder then reads the
// next frame from its type byte, not as more of the dropped payload.
TEST(FrameMemory, TheDecoderDropsAFrameItCannotHoldAndDecodesAFreshOne) {
  const auto header = frame_header(3 * 1024 * 1024);
  const std::string cut = std::string(header.data(), header.size()) + std::string(2 << 20, ' ');
  const auto fresh_header = frame_header(2);
  const std::string fresh = std::string(fresh_header.data(), fresh_header.size()) + "[]";
  FrameDecoder decoder;
  {
    FailingAllocations failing(1024 * 1024);
    std::string_view bytes = cut;
    auto step = decoder.feed(bytes);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().io.kind, IoErrorKind::OutOfMemory);
  }
  EXPECT_FALSE(decoder.in_frame());
  std::string_view bytes = fresh;
  auto step = decoder.feed(bytes);
  ASSERT_TRUE(step) << render(step.error());
  ASSERT_TRUE(step->has_value());
  EXPECT_EQ((*step)->payload, "[]");
}

}  // namespace
}  // namespace tally
