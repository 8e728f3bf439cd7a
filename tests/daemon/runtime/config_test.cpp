// Reading the configuration file: the accepted forms and the three failure messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "process.h"
#include "runtime/config.h"

namespace {

using tally::Config;
using tally::load_config;

// A complete valid configuration. It is reused with text appended to test trailing input.
constexpr const char* kValid =
    R"({"socket_path":"/tmp/t.sock","mqtt_host":"broker","buffer_size":3,"relay_port":7000,"verbose":true})";

TEST(ConfigTest, AcceptedForms) {
  // Field order here matches the array form: socket_path, mqtt_host, buffer_size, relay_port,
  // verbose.
  const Config expected{"/tmp/t.sock", "broker", 3, 7000, true};
  struct Case {
    const char* name;
    std::string text;
  };
  // Unknown keys with nested values, any key order, surrounding whitespace including a trailing
  // newline and tab, and the positional array form must all be accepted.
  const Case cases[] = {
      {"object", kValid},
      {"keys in another order, extra keys anywhere",
       R"( { "extra": {"deep": [1, {"x": null}]}, "verbose": true, "relay_port": 7000,
             "buffer_size": 3, "x2": "y", "mqtt_host": "broker", "socket_path": "/tmp/t.sock" } )"
       "\n\t"},
      {"array of five values", R"(["/tmp/t.sock", "broker", 3, 7000, true])"},
  };
  mfx::test::TempDir dir;
  for (const auto& c : cases) {
    // Every case reuses the same file path.
    std::string path = dir.path() + "/config.json";
    mfx::test::write_file(path, c.text);
    auto config = load_config(path);
    ASSERT_TRUE(config.has_value()) << c.name << ": " << render(config.error());
    EXPECT_EQ(*config, expected) << c.name;
  }
}

TEST(ConfigTest, FailuresCarryTheMessageAndTheUnderlyingError) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
    std::vector<std::string> detail_parts;
  };
  const Case cases[] = {
      {"not UTF-8", "{\"socket_path\":\"\xff\"}", "Unable to read config file", {"utf-8"}},
      {"truncated UTF-8", "{\"socket_path\":\"\xe2\x82", "Unable to read config file", {"utf-8"}},
      {"missing mqtt_host",
       R"({"socket_path":"/s","buffer_size":3,"relay_port":7000,"verbose":true})",
       "Invalid config file",
       {"mqtt_host", "line 1", "column"}},
      {"verbose twice",
       R"({"socket_path":"/s","mqtt_host":"m","buffer_size":3,"relay_port":7000,"verbose":true,
"verbose":false})",
       "Invalid config file",
       {"verbose", "line 2"}},
      {"relay_port out of range",
       R"({"socket_path":"/s","mqtt_host":"m","buffer_size":3,"relay_port":65536,"verbose":true})",
       "Invalid config file",
       {"line 1"}},
      {"negative buffer_size",
       R"({"socket_path":"/s","mqtt_host":"m","buffer_size":-1,"relay_port":1,"verbose":true})",
       "Invalid config file",
       {"line 1"}},
      {"verbose as a string",
       R"({"socket_path":"/s","mqtt_host":"m","buffer_size":1,"relay_port":1,"verbose":"yes"})",
       "Invalid config file",
       {"line 1"}},
      {"four-value array", R"(["/s","m",1,2])", "Invalid config file", {"5"}},
      {"trailing text", std::string(kValid) + " x", "Invalid config file", {"line 1"}},
      {"not JSON", "socket_path=/s", "Invalid config file", {"line 1", "column 1"}},
      {"empty file", "", "Invalid config file", {"line 1"}},
  };
  mfx::test::TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.path() + "/config.json";
    mfx::test::write_file(path, c.text);
    auto config = load_config(path);
    ASSERT_FALSE(config.has_value()) << c.name;
    EXPECT_EQ(config.error().message, c.message) << c.name;
    // The rendered form is the message, then ": ", then the detail.
    std::string text = render(config.error());
    EXPECT_EQ(text.rfind(std::string(c.message) + ": ", 0), 0u) << text;
    for (const auto& part : c.detail_parts) {
      EXPECT_NE(config.error().detail.find(part), std::string::npos) << c.name << ": " << text;
    }
  }
}

TEST(ConfigTest, FilesThatCannotBeOpenedOrRead) {
  mfx::test::TempDir dir;
  auto missing = load_config(dir.path() + "/config.json");
  ASSERT_FALSE(missing.has_value());
  // The rendered text carries the message, the path, the OS error text and its error number.
  EXPECT_EQ(render(missing.error()), "Can't open config file: " + dir.path() +
                                         "/config.json: No such file or directory (os error 2)");

  // A directory opens but cannot be read, so it falls under the read message, not the open
  // message.
  auto directory = load_config(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(render(directory.error()),
            "Unable to read config file: " + dir.path() + ": Is a directory (os error 21)");

  // A FIFO without a writer is refused at once instead of blocking the start.
  const std::string fifo = dir.path() + "/fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Loading runs on another thread so that a blocking open cannot hang the test; it is given 30 s.
  auto loading = std::async(std::launch::async, [&] { return load_config(fifo); });
  // A nonblocking open for writing succeeds while a reader holds the FIFO open, which releases a
  // load_config blocked in its open.
  if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "load_config waits for a writer";
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets it end
  }
  // `get()` waits until loading has finished.
  auto pipe = loading.get();
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(render(pipe.error()), "Unable to read config file: " + fifo + ": not a regular file");

  std::string huge_path = dir.path() + "/huge.json";
  // One byte over the size limit; only the message is checked.
  mfx::test::write_file(huge_path, std::string(tally::kMaxConfigFileSize + 1, ' '));
  auto huge = load_config(huge_path);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, "Unable to read config file");
}

// The record itself, read and written by the codec: both forms, and the codec's
// errors that the file's messages carry.
TEST(ConfigTest, RecordReadingAndWriting) {
  // The object form is written with keys in struct order and no whitespace.
  EXPECT_EQ(
      tally::write_json(Config{"/tmp/s", "h", 10, 9000, true}),
      R"({"socket_path":"/tmp/s","mqtt_host":"h","buffer_size":10,"relay_port":9000,"verbose":true})");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"socket_path":"/s","mqtt_host":"h","buffer_size":5,"relay_port":7000,"verbose":true})",
       "ok"},
      {R"({"extra":[1,{}],"verbose":false,"relay_port":0,"buffer_size":4294967295,"mqtt_host":"","socket_path":""})",
       "ok"},
      {R"(["/s","h",5,7000,true])", "ok"},
      {R"(["/s","h",5,7000])", "invalid length 4, expected struct Config with 5 elements"},
      {R"(["/s","h",5,7000,true,1])", "expected struct Config with 5 elements"},
      {R"({"socket_path":"/s","buffer_size":5,"relay_port":7000,"verbose":true})",
       "missing field `mqtt_host`"},
      {R"({"socket_path":"/s","mqtt_host":"h","buffer_size":5,"relay_port":7000,"verbose":true,"verbose":true})",
       "duplicate field `verbose`"},
      {R"({"socket_path":"/s","mqtt_host":"h","buffer_size":5,"relay_port":65536,"verbose":true})",
       "expected u16"},
      {R"({"socket_path":"/s","mqtt_host":"h","buffer_size":-1,"relay_port":1,"verbose":true})",
       "expected u32"},
      {R"({"socket_path":"/s","mqtt_host":"h","buffer_size":1,"relay_port":1,"verbose":1})",
       "expected a boolean"},
      {"{\"socket_path\":\"/"
       "s\",\"mqtt_host\":\"h\",\"buffer_size\":1,\"relay_port\":1,\"verbose\":true}\n,",
       "trailing characters at line 2 column 1"},
  };
  for (auto [text, expect] : cases) {
    SCOPED_TRACE(text);
    auto read = tally::read_json<Config>(text);
    std::string result = read ? std::string("ok") : render(read.error());
    if (std::string_view(expect) == "ok") {
      EXPECT_EQ(result, "ok");
    } else {
      EXPECT_NE(result.find(expect), std::string::npos) << result;
    }
  }
  // The array form decodes positionally into the same record the object form gives.
  auto config = tally::read_json<Config>(R"(["/s","h",5,7000,true])");
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (Config{"/s", "h", 5, 7000, true}));
}

}  // namespace
