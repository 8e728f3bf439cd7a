// libtally_client's answers to bad arguments and bad records, with no daemon.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "c_caller.h"
#include "client_test_support.h"
#include "process.h"

namespace {

using tally::test::ClientHandle;

// Each case must make tally_open_with return null and set errno. On Linux sun_path holds 108
// bytes, so a 108-byte path leaves no room for its terminating NUL and gets ENAMETOOLONG.
TEST(ClientApi, OpenRefusesBadArguments) {
  mfx::test::TempDir dir;
  const std::string path = dir.path() + "/tally.sock";
  tally_options too_small{};
  // The options carry their own size, and one byte short of the struct is a size the library does
  // not know.
  too_small.size = sizeof too_small - 1;
  tally_options too_large_buffer{};
  too_large_buffer.size = sizeof too_large_buffer;
  too_large_buffer.buffer_bytes = 8u * 1024u * 1024u;
  const std::string long_path(108, 'p');
  const std::string long_source(TALLY_MAX_SOURCE_BYTES + 1, 's');
  struct Case {
    const char* name;
    const char* path;
    const char* source;
    const tally_options* options;
    int error;
  };
  const Case cases[] = {
      {"null path", nullptr, "s", nullptr, EINVAL},
      {"empty path", "", "s", nullptr, EINVAL},
      {"path of 108 bytes", long_path.c_str(), "s", nullptr, ENAMETOOLONG},
      {"null source", path.c_str(), nullptr, nullptr, EINVAL},
      {"source not UTF-8", path.c_str(), "\xff\xfe", nullptr, EINVAL},
      {"source too long", path.c_str(), long_source.c_str(), nullptr, EINVAL},
      {"options of an unknown size", path.c_str(), "s", &too_small, EINVAL},
      {"buffer above a frame", path.c_str(), "s", &too_large_buffer, EINVAL},
  };
  for (const Case& c : cases) {
    // Cleared first, so that an errno left by an earlier call cannot pass the check.
    errno = 0;
    ClientHandle client(tally_open_with(c.path, c.source, c.options));
    EXPECT_FALSE(client) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  ClientHandle empty_source(tally_open(path.c_str(), ""));  // any text, the empty one too
  EXPECT_TRUE(empty_source);
}

// No daemon listens at the path, so each result comes from the client's own checks as it queues
// the record. buffer_bytes is cut to 1024 so that the last case, a record over 2000 bytes, does
// not fit and gets -EMSGSIZE rather than -EINVAL.
TEST(ClientApi, SendReadsTheRecordByTheDaemonsRules) {
  mfx::test::TempDir dir;
  const std::string path = dir.path() + "/tally.sock";
  tally_options small{};
  small.size = sizeof small;
  small.buffer_bytes = 1024;
  ClientHandle client(tally_open_with(path.c_str(), "rules", &small));
  ASSERT_TRUE(client);
  struct Case {
    std::string text;
    int result;
  };
  // Rejected records include a field name in the wrong case, a value out of range for its field, a
  // fraction where an integer is wanted, a number beyond a double, text after the object and
  // invalid UTF-8.
  const Case cases[] = {
      {R"({"Name":"cpu","LI1":42,"LI5":0.25})", 0},
      {R"({"Name":"","RI6":7})", 0},  // value checks are the daemon's
      {R"({"Name":"x","unknown":{"a":[1,2]}})", 0},
      {"{", -EINVAL},
      {"[]", -EINVAL},
      {"[{\"Name\":\"x\"}]", -EINVAL},
      {R"({"name":"x"})", -EINVAL},
      {R"({"Name":"x","LI4":65536})", -EINVAL},
      {R"({"Name":"x","SI1":1.0})", -EINVAL},
      {R"({"Name":"x","LI5":1e400})", -EINVAL},  // no double holds it
      {R"({"Name":"x"} x)", -EINVAL},
      {"{\"Name\":\"\xff\"}", -EINVAL},
      {"{\"Name\":\"" + std::string(2000, 'n') + "\"}", -EMSGSIZE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tally_send(client.get(), c.text.c_str()), c.result) << c.text;
  }
  EXPECT_EQ(tally_send(client.get(), nullptr), -EINVAL);
  // With nothing connected the queued records cannot go out. A flush allowed no waiting time
  // therefore times out, and no filter has arrived to read.
  EXPECT_EQ(tally_flush(client.get(), 0), -ETIMEDOUT);
  EXPECT_EQ(tally_filter(client.get(), nullptr, nullptr, nullptr), -EAGAIN);

  // Filter answers wait for a connection, sixteen at most.
  EXPECT_EQ(tally_filter_ack(client.get(), nullptr, 1, nullptr), -EINVAL);
  // \xc0 begins a two-byte UTF-8 sequence with nothing after it, so the text is not valid UTF-8.
  EXPECT_EQ(tally_filter_ack(client.get(), "filter", 1, "\xc0"), -EINVAL);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(tally_filter_ack(client.get(), "filter", 1, "ok"), 0);
  // The seventeenth pending answer finds all sixteen places taken.
  EXPECT_EQ(tally_filter_ack(client.get(), "filter", 0, nullptr), -ENOBUFS);
}

// Every call refuses a null client with -EINVAL, and closing a null client must simply return.
TEST(ClientApi, NullClientIsRefusedEverywhere) {
  EXPECT_EQ(tally_send(nullptr, "{\"Name\":\"x\"}"), -EINVAL);
  EXPECT_EQ(tally_flush(nullptr, 0), -EINVAL);
  EXPECT_EQ(tally_filter(nullptr, nullptr, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(tally_filter_ack(nullptr, "filter", 1, nullptr), -EINVAL);
  tally_close(nullptr);
}

// Inside c_caller_queue_and_wait, send returns 0, filter -EAGAIN and the no-wait flush -ETIMEDOUT,
// which is the value returned when every call went as expected.
TEST(ClientApi, CallableFromC) {
  mfx::test::TempDir dir;
  EXPECT_EQ(c_caller_queue_and_wait((dir.path() + "/tally.sock").c_str()), -ETIMEDOUT);
}

// What an observer saw, for the test thread to look at.
struct Seen {
  std::mutex mutex;
  std::vector<tally_event> events;  // text pointers dropped

  // The client calls the observer while the test thread polls through has and first, so all three
  // take the mutex.
  static void observe(void* context, const tally_event* event) {
    auto* seen = static_cast<Seen*>(context);
    std::lock_guard lock(seen->mutex);
    tally_event copy = *event;
    copy.text = nullptr;
    seen->events.push_back(copy);
  }
  bool has(tally_event_kind kind) {
    std::lock_guard lock(mutex);
    for (const auto& event : events) {
      if (event.kind == kind) return true;
    }
    return false;
  }
  // Returns a zeroed event when none of that kind has been seen, so the test waits for has before
  // reading it.
  tally_event first(tally_event_kind kind) {
    std::lock_guard lock(mutex);
    for (const auto& event : events) {
      if (event.kind == kind) return event;
    }
    return tally_event{};
  }
};

// At first no socket file exists, so connecting fails with ENOENT, yet sending still queues. The
// test then listens at the path itself, accepts the client's next attempt and closes it at once.
// single_connection makes that one lost connection final.
TEST(ClientApi, SingleConnectionEndsWithItsConnection) {
  mfx::test::TempDir dir;
  const std::string path = dir.path() + "/tally.sock";
  Seen seen;
  tally_options options{};
  options.size = sizeof options;
  options.single_connection = 1;
  options.observer = &Seen::observe;
  options.observer_context = &seen;
  ClientHandle client(tally_open_with(path.c_str(), "once", &options));
  ASSERT_TRUE(client);
  ASSERT_TRUE(mfx::test::eventually([&] { return seen.has(TALLY_EVENT_CONNECT_FAILED); }));
  EXPECT_EQ(seen.first(TALLY_EVENT_CONNECT_FAILED).error, ENOENT);
  ASSERT_EQ(tally_send(client.get(), "{\"Name\":\"held\"}"), 0);

  // A peer that takes the connection and closes it without admitting the source.
  tally::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address was zero-filled, so copying the path without its NUL still leaves sun_path terminated
  // while the path is under 108 bytes.
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  // Blocks until the client retries its connection.
  tally::UniqueFd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);
  peer.reset();

  ASSERT_TRUE(mfx::test::eventually([&] { return seen.has(TALLY_EVENT_DISCONNECTED); }));
  tally_event ended = seen.first(TALLY_EVENT_DISCONNECTED);
  EXPECT_EQ(ended.admitted, 0);
  EXPECT_FALSE(seen.has(TALLY_EVENT_READY));
  EXPECT_EQ(tally_send(client.get(), "{\"Name\":\"late\"}"), -ENOTCONN);
  // Even with a 60-second allowance the flush returns -ENOTCONN instead of waiting for a
  // connection that will not come.
  EXPECT_EQ(tally_flush(client.get(), 60000), -ENOTCONN);
}

}  // namespace
