// Public JSON parsing test suite: every file's text as the value of an unknown key in
// an otherwise valid InitFrame. y_ files must be accepted, n_ files refused, i_ files
// either way without a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/records.h"

namespace tally {
namespace {

TEST(JsonSuite, EveryFileAsAnUnknownValue) {
  const std::filesystem::path dir = TALLY_JSON_SUITE_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "missing test data: " << dir;
  int accepted = 0, refused = 0, either = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    ASSERT_TRUE(file) << name;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string document = "{\"source\":\"suite\",\"value\":" + text + "}";
    auto result = read_json<InitFrame>(document);
    SCOPED_TRACE(name);
    if (name.starts_with("y_")) {
      EXPECT_TRUE(result) << render(result.error());
      if (result) {
        EXPECT_EQ(result->source, "suite");
      }
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(result) << "accepted: " << text.substr(0, 80);
      ++refused;
    } else {
      ++either;
    }
  }
  // The suite has about 95 y_, 188 n_ and 35 i_ files.
  EXPECT_GT(accepted, 90);
  EXPECT_GT(refused, 180);
  EXPECT_GT(either, 30);
}

}  // namespace
}  // namespace tally
