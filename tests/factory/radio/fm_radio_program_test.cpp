// fm_radio_test in a device root, with fake FM and audio tools written by the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_root.h"
#include "radio_fixtures.h"

namespace mfx::test {
namespace {

using namespace std::chrono_literals;

const char kProgram[] = "/system/bin/fm_radio_test";
// Expected as the first line of /data/fm.txt in every case, including the run without an id.
const char kSettingsLine[] =
    "input.play_tc 50, t:97.7, d:10, v:60  app_path:/system/bin/mm-audio-ftm";

// Prints the tool's protocol: padded keys and values, lines without a colon, empty
// parts, a carriage return, an empty result before the real one, output after it.
const char kFmTool[] = R"(#!/bin/sh
echo "$*" >> /data/fm_tool_calls
case "$1" in
  enable)
    printf '  freq :  98.1  \n'
    printf 'no colon here\n'
    printf 'status:\n'
    printf ' \t: orphan value\n'
    printf 'result:\n'
    printf '\tvolume\t:\t5\t\n'
    printf 'cr: x\r\n'
    printf 'result: 1\n'
    printf 'after: result\n'
    ;;
  tune) printf 'tuned: %s\n' "$2" ;;
  seeknext) printf 'freq: 101.7\nresultcode: 0\n' ;;
esac
)";

// Writes each argument on its own line and overwrites the file on each call, so the file shows the
// argv of the last call.
const char kAudioTool[] = "#!/bin/sh\nprintf '%s\\n' \"$@\" > /data/audio_tool_args\n";

// Only lines with both a key and a value survive trimming, and they appear in the tool's order.
// "result:" with no value and the orphan value give no line, while the carriage return stays in
// cr's value. Once "result: 1" has been read, the following "after: result" gives no line.
const std::vector<std::string> kEnableLines = {
    "cmd:/system/bin/fmfactorytest  enable ",
    "getline: freq = 98.1",
    "getline: volume = 5",
    "getline: cr = x\r",
    "getline: result = 1",
    "close the pipe ",
    "enable result:1 ",
};

// The frequency appears twice: in the command and in the tool's echoed reply.
std::vector<std::string> tune_lines(const std::string& frequency) {
  return {"cmd:/system/bin/fmfactorytest  tune " + frequency + " ", "getline: tuned = " + frequency,
          "close the pipe "};
}

// Both reply lines are echoed, and the closing result line carries the value of resultcode, here
// 0.
const std::vector<std::string> kSeekLines = {
    "cmd:/system/bin/fmfactorytest  seeknext ",
    "getline: freq = 101.7",
    "getline: resultcode = 0",
    "close the pipe ",
    "fm_seeknext result:0 ",
};

// The execv line is matched by prefix because its text ends with the system error message.
bool is_audio_thread_line(const std::string& line) {
  return line == "start to config audio " || line.rfind("execv fail exit: ", 0) == 0 ||
         line == "FM module: wait mm audio setting finished" || line == "end to config audio ";
}

// tool_calls is the exact expected content of /data/fm_tool_calls. end_with_sigusr1 chooses ending
// by SIGUSR1, which must give exit code 0, over SIGKILL.
struct FmCase {
  const char* name;
  std::string id;
  std::optional<std::string> frequency_property;
  bool audio_tool_present;
  std::vector<std::string> fm_steps;  // main-thread lines between the enable step and "exit 0"
  std::string tool_calls;
  bool end_with_sigusr1;
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FmRadioTest, ResultFileLineByLine) {
  // Ids 1 and 7 both take the seek path, and an empty property falls back to 103.9. In the last
  // case the refused frequency stops before the tune call, so only "enable" is recorded and
  // /data/pwned must not exist.
  const std::vector<FmCase> cases = {
      {"id 0, default frequency", "0", std::nullopt, true, tune_lines("103.9"),
       "enable\ntune 103.9\n", false},
      {"id 0, frequency property", "0", "88.5", true, tune_lines("88.5"), "enable\ntune 88.5\n",
       false},
      {"id 0, empty frequency property gives the default", "0", "", true, tune_lines("103.9"),
       "enable\ntune 103.9\n", false},
      {"non-numeric id reads as 0", "x1", std::nullopt, true, tune_lines("103.9"),
       "enable\ntune 103.9\n", false},
      {"id 1 seeks, SIGUSR1 ends it", "1", std::nullopt, true, kSeekLines, "enable\nseeknext\n",
       true},
      {"audio tool missing", "7", std::nullopt, false, kSeekLines, "enable\nseeknext\n", false},
      {"frequency that the shell would run",
       "0",
       "98.1;touch${IFS}/data/pwned",
       true,
       {"tune frequency refused:98.1;touch${IFS}/data/pwned "},
       "enable\n",
       false},
  };

  // All programs start before any is checked, so their waits of up to 90 s each overlap instead of
  // adding up.
  std::vector<std::unique_ptr<DeviceRoot>> roots;
  std::vector<Child> children;
  for (const FmCase& c : cases) {
    auto root = std::make_unique<DeviceRoot>();
    root->write("/system/bin/fmfactorytest", kFmTool, 0755);
    if (c.audio_tool_present) root->write("/system/bin/mm-audio-ftm", kAudioTool, 0755);
    if (c.frequency_property) root->set_property("mfx.test.fmreq", *c.frequency_property);
    children.push_back(root->start(kProgram, {c.id}));
    roots.push_back(std::move(root));
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    const FmCase& c = cases[i];
    SCOPED_TRACE(c.name);
    DeviceRoot& root = *roots[i];
    Child& child = children[i];
    // "exit 1" is the program's last line, so its presence means the whole file has been written.
    ASSERT_TRUE(eventually(
        [&] { return root.read("/data/fm.txt").find("exit 1\n") != std::string::npos; }, 90s))
        << root.read("/data/fm.txt") << child.stderr_text();
    EXPECT_TRUE(child.running()) << "the program waits after its last line";

    if (c.end_with_sigusr1) {
      // The signal goes to the program found by name in the child's process group, not to the
      // child's pid, since that pid can belong to an emulator running the program.
      std::vector<pid_t> program = processes_named(child.pid(), kProgram);
      ASSERT_EQ(program.size(), 1u);
      kill(program[0], SIGUSR1);
      std::optional<ExitStatus> status = child.wait_for(30s);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->exited);
      EXPECT_EQ(status->code, 0);
    } else {
      child.signal(SIGKILL);
      ASSERT_TRUE(child.wait_for(30s).has_value());
    }

    std::vector<std::string> lines = lines_of(root.read("/data/fm.txt"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), kSettingsLine);
    EXPECT_EQ(lines.back(), "exit 1");

    // The two threads' lines interleave freely; each thread's own order is fixed.
    std::vector<std::string> audio_lines;
    std::vector<std::string> main_lines;
    // Only the lines strictly between the settings line and the final "exit 1" are split between
    // the threads.
    for (size_t n = 1; n + 1 < lines.size(); ++n) {
      (is_audio_thread_line(lines[n]) ? audio_lines : main_lines).push_back(lines[n]);
    }
    std::vector<std::string> expected_audio = {"start to config audio "};
    if (!c.audio_tool_present)
      expected_audio.push_back("execv fail exit: No such file or directory");
    expected_audio.push_back("FM module: wait mm audio setting finished");
    expected_audio.push_back("end to config audio ");
    EXPECT_EQ(audio_lines, expected_audio);
    // The main thread writes "exit 0" before the final "exit 1".
    EXPECT_EQ(main_lines, concat(concat(kEnableLines, c.fm_steps), {"exit 0"}));

    EXPECT_EQ(root.read("/data/fm_tool_calls"), c.tool_calls);
    // The arguments come from the settings line: tc 50, d 10 and v 60, plus -c with the config
    // path. The t:97.7 field does not appear.
    EXPECT_EQ(root.read("/data/audio_tool_args"),
              c.audio_tool_present ? "-tc\n50\n-c\n/etc/ftm_test_config\n-d\n10\n-v\n60\n" : "");
    EXPECT_FALSE(root.exists("/data/pwned"));
    // The result file must have mode 0666 in every case.
    EXPECT_EQ(mode_of(root.host("/data/fm.txt")), 0666);
  }
}

TEST(FmRadioTest, EndsWithFailureWithoutIdOrResultFile) {
  DeviceRoot root;
  root.write("/data/fm.txt", "stale line\n", 0600);
  // Without an id the program exits with 255. The stale line is replaced and the file's mode
  // changes from 0600 to 0666.
  ExitStatus status = root.run(kProgram);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 255);
  EXPECT_EQ(root.read("/data/fm.txt"), std::string(kSettingsLine) + "\nerror no test id: 1\n");
  EXPECT_EQ(mode_of(root.host("/data/fm.txt")), 0666);

  // A directory in its place: the file cannot be recreated.
  DeviceRoot blocked;
  // A file inside the directory keeps the directory in place at the result file's path. The
  // program then exits with 255 and reports "open file error" on stdout.
  blocked.write("/data/fm.txt/keep", "");
  Child child = blocked.start(kProgram, {"0"});
  std::optional<ExitStatus> ended = child.wait_for(60s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->code, 255);
  EXPECT_EQ(child.stdout_text(), "open file error\n");
}

}  // namespace
}  // namespace mfx::test
