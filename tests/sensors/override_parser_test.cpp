// The SP250A override parser and number reader, driven through the library's
// exported state: entries, comments and the bounds of the 2000-byte buffer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "process.h"
#include "record_reader.h"
#include "sp250a_override.h"

namespace mfx::test::sensors {
namespace {

constexpr size_t kBufferSize = 2000;

template <typename T>
T* sp250a_symbol(const char* name) {
  T* symbol = find_symbol<T>("sp250a", name);
  EXPECT_NE(symbol, nullptr) << name;
  return symbol;
}

class OverrideParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LOGCAT_FILE", (dir_.path() + "/logcat").c_str(), 1);
    data_buff_ = sp250a_symbol<char>("data_buff");
    file_size_ = sp250a_symbol<int32_t>("file_size");
    num_sd_ = sp250a_symbol<int32_t>("num_sd");
    curr_ptr_ = sp250a_symbol<char*>("curr_ptr");
    entries_ = sp250a_symbol<reg_write>("SPSENSOR_reg_addr");
    parse_ =
        reinterpret_cast<int32_t (*)()>(sp250a_symbol<void>("SPSENSOR_Initialize_from_T_Flash"));
    ASSERT_TRUE(data_buff_ && file_size_ && num_sd_ && curr_ptr_ && entries_ && parse_);
  }
  void TearDown() override { unsetenv("LOGCAT_FILE"); }

  // Loads `content` as the file loader does (zero-filled buffer) and parses the
  // first `size` bytes; returns the stored entries as "aa=dd" pairs.
  std::string parse(const std::string& content, int32_t size) {
    std::memset(data_buff_, 0, kBufferSize);
    std::memcpy(data_buff_, content.data(), std::min(content.size(), kBufferSize));
    *file_size_ = size;
    EXPECT_EQ(parse_(), 1);
    std::string text;
    for (int32_t i = 0; i < *num_sd_; ++i) {
      char entry[24];
      std::snprintf(entry, sizeof entry, "%s%02x=%02x", i ? " " : "", entries_[i].addr,
                    entries_[i].data);
      text += entry;
    }
    return text;
  }
  std::string parse(const std::string& content) {
    return parse(content, static_cast<int32_t>(content.size()));
  }
  size_t enter_a_lines() const {
    const std::string log = read_file(dir_.path() + "/logcat");
    const std::string line =
        "E/(" + std::to_string(getpid()) + "): SPSENSOR_Initialize_from_T_Flash:524 enter a\n";
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      ++count;
    }
    EXPECT_EQ(log.size(), count * line.size()) << log;
    return count;
  }

  TempDir dir_;
  char* data_buff_ = nullptr;
  int32_t* file_size_ = nullptr;
  int32_t* num_sd_ = nullptr;
  char** curr_ptr_ = nullptr;
  reg_write* entries_ = nullptr;
  int32_t (*parse_)() = nullptr;
};

TEST_F(OverrideParserTest, EntriesAndComments) {
  struct Case {
    const char* content;
    const char* entries;
    size_t enter_a;  // characters from a block comment's "*/" to its line end
  };
  const Case cases[] = {
      {"REG(0x03,0x01);", "03=01", 0},
      {"REG(0x03,0x01);REG(0x04,0x02);\n\t  REG(0xfd,0x01);\n", "03=01 04=02 fd=01", 0},
      {"// REG(0x03,0x01);\nREG(0x04,0x02);", "04=02", 0},
      {"REG(0x03,0x01); // trailing note\n", "03=01", 0},
      {"/* page 1 */\nREG(0xfd,0x01);\n/* exposure\n lines */\nREG(0x03,0x02);\n", "fd=01 03=02",
       4},
      {"/* c */ REG(0x03,0x01);\nREG(0x04,0x02);\n", "04=02", 18},  // same line as "*/"
      {"/*/ REG(0x03,0x01);\nREG(0x04,0x02);\n", "04=02", 18},      // "/*/" is whole
      {"/* a */", "", 2},                                           // no line feed
      {"REG(0x03, 0x01);\n", "03=00", 0},                           // a space shifts the value
      {"REG(0x003,0x01);\n", "03=00", 0},                           // so does a third address digit
      {"REG(0x03,0x1234);\n", "03=1234", 0},                        // longer values are read whole
      {"REG(0x03,0x1ffff);\n", "03=ffff", 0},                       // and kept in 16 bits
      {"reg(0x03,0x01);\nRE G(0x03,0x01);\n", "", 0},
      {"xxREG(0x0a,0x0b);yy", "0a=0b", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(dir_.path() + "/logcat", "");
    EXPECT_EQ(parse(c.content), c.entries);
    EXPECT_EQ(enter_a_lines(), c.enter_a);
  }
}

// The content ends the parse: an unclosed comment, a comment line without a line
// feed and an entry cut short read nothing beyond it.
TEST_F(OverrideParserTest, StopsAtTheEndOfTheContent) {
  struct Case {
    std::string content;
    int32_t size;
    const char* entries;
  };
  const std::string entry = "REG(0x03,0x01);";
  constexpr int32_t kWhole = INT32_MIN;  // the whole content
  const Case cases[] = {
      {"REG(0x03,0x01);\n/* never closed\nREG(0x04,0x02);\n", kWhole, "03=01"},
      {"REG(0x03,0x01);\n/* closed after the end */", 30, "03=01"},
      {"REG(0x03,0x01);\n// REG(0x04,0x02);", kWhole, "03=01"},
      {entry, 12, "03=00"},  // the value lies past the content
      {entry, 3, "00=00"},
      {entry, 2, ""},
      {entry, 0, ""},
      {entry, -5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content + " / " + std::to_string(c.size));
    const int32_t size = c.size == kWhole ? static_cast<int32_t>(c.content.size()) : c.size;
    EXPECT_EQ(parse(c.content, size), c.entries);
    EXPECT_EQ(*curr_ptr_, data_buff_ + std::max(size, 0));
  }
}

// A buffer full of digits: the number reader stops at the end of the buffer.
TEST_F(OverrideParserTest, NeverReadsPastTheBuffer) {
  std::string content = "REG(0x" + std::string(kBufferSize - 6, 'f');
  EXPECT_EQ(parse(content), "ffff=ffff");
  EXPECT_EQ(*curr_ptr_, data_buff_ + kBufferSize);

  // A reported size beyond the buffer is parsed only as far as the buffer goes.
  content = std::string(kBufferSize - 10, ' ') + "REG(0x03,0x";
  EXPECT_EQ(parse(content, 100000), "03=00");
  EXPECT_EQ(*curr_ptr_, data_buff_ + kBufferSize);

  content = std::string(kBufferSize - 2, ' ') + "/*";
  EXPECT_EQ(parse(content, 100000), "");
  EXPECT_EQ(*curr_ptr_, data_buff_ + kBufferSize);
}

// The table holds 100 entries; later ones are dropped.
TEST_F(OverrideParserTest, KeepsTheFirstHundredEntries) {
  std::string content;
  std::string first_hundred;
  for (int i = 0; i < 120; ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "REG(0x%02x,0x%02x);", i, 255 - i);
    content += entry;
    if (i < 100) {
      std::snprintf(entry, sizeof entry, "%s%02x=%02x", i ? " " : "", i, 255 - i);
      first_hundred += entry;
    }
  }
  ASSERT_LE(content.size(), kBufferSize);
  EXPECT_EQ(parse(content), first_hundred);
  EXPECT_EQ(*num_sd_, 100);
  EXPECT_EQ(*curr_ptr_, data_buff_ + content.size());
}

// Each parse counts its own entries.
TEST_F(OverrideParserTest, CountStartsAfreshOnEachParse) {
  EXPECT_EQ(parse("REG(0x03,0x01);REG(0x04,0x02);"), "03=01 04=02");
  EXPECT_EQ(parse("// nothing\n"), "");
  EXPECT_EQ(*num_sd_, 0);
}

TEST(SpStrtol, ReadsDigitsOfTheBase) {
  auto sp_strtol =
      reinterpret_cast<int32_t (*)(const char*, int32_t)>(find_symbol<void>("sp250a", "sp_strtol"));
  ASSERT_NE(sp_strtol, nullptr);
  struct Case {
    const char* text;
    int32_t base;
    int32_t value;
  };
  const Case cases[] = {
      {nullptr, 16, -1},    {"12", 2, -1},         {"12", 0, -1},        {"x1", 16, 0},
      {"ff", 16, 255},      {"FF", 16, 255},       {"10", 8, 8},         {"0x12", 16, 0},
      {"89", 8, 0},         {"129", 10, 129},      {"12a", 10, 12},      {"7f,0x", 16, 127},
      {" 12", 10, 0},       {"-5", 10, 0},         {"", 16, 0},          {"ffffffff", 16, -1},
      {"100000001", 16, 1}, {"4294967297", 10, 1}, {"aBcD", 16, 0xabcd}, {"g", 16, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sp_strtol(c.text, c.base), c.value)
        << (c.text ? c.text : "(null)") << " base " << c.base;
  }
}

}  // namespace
}  // namespace mfx::test::sensors
