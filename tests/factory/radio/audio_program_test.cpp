// audio_test in a device root: command lines from the front end, scripts that
// record the arguments they received.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "device_root.h"
#include "radio_fixtures.h"

namespace mfx::test {
namespace {

const char kProgram[] = "/system/bin/audio_test";
const char kCommandFile[] = "/data/audio_test_cmd.txt";
// Each fake script writes its $0 and arguments here, each followed by '|', which shows how the
// shell split the command line.
const char kScriptArgs[] = "/data/script_args";

// All seven scripts are installed, so whichever one a case selects exists.
const char* const kScripts[] = {"play_spk.sh",        "play_earpiece.sh",   "play_headphone.sh",
                                "headmic2headset.sh", "mainmic2headset.sh", "rec_headset.sh",
                                "rec_mainmic.sh"};

struct AudioCase {
  const char* name;
  std::optional<std::string> command_file;  // nullopt: no file
  int exit_code;
  std::string output;
  std::string script_args;  // "$0|$1|...|", empty when no script ran
};

// The "start test" lines and the command line of a run that reaches the script.
std::string started(int id, const std::string& source, const std::string& volume,
                    const std::string& channel, const std::string& command) {
  // Values are echoed raw, so a line break left in the last parsed field becomes an extra line, as
  // in channel "left\n"; note the two blanks after "test".
  return "start test  id " + std::to_string(id) + "\nstart test  source: " + source +
         "\nstart test  volume: " + volume + "\nstart test  channel: " + channel +
         "\nstart audio test, cmd line: " + command + "\n";
}

TEST(AudioTest, CommandFileToScript) {
  // 59 'w' plus ".wav" makes 63 characters, the longest accepted; 64 is refused with "audio source
  // too long".
  const std::string wave63 = std::string(59, 'w') + ".wav";
  const std::string wave64 = std::string(60, 'w') + ".wav";
  // Over 600 characters, longer than the program's line buffer, so it is refused before any field
  // is parsed.
  const std::string long_name = "play_spaker" + std::string(600, 'x');
  // Holds ';' and ${IFS}; the case expects refusal, and /data/pwned must never appear.
  const std::string unsafe_wave = "tone.wav;touch${IFS}/data/pwned";

  // The id in "start test  id" follows the test name found in the line, e.g. play_receiver gives
  // id 1 and play_earpiece.sh; a "(null)" channel gives the three-field command without it, and
  // the expected script_args show trailing line breaks dropped by word splitting.
  const std::vector<AudioCase> cases = {
      {"no channel: three-field form, first line only",
       "play_receiver tone.wav 5 (null)\nplay_spaker other.wav 1 left\n", 0,
       "test_source: tone.wav\n" +
           started(1, "tone.wav", "5", "(null)\n",
                   "sh /system/xbin/play_earpiece.sh /system/etc/wave/tone.wav 5"),
       "/system/xbin/play_earpiece.sh|/system/etc/wave/tone.wav|5|"},
      {"channel: four-field form, line break stays with it", "play_receiver tone.wav 5 left\n", 0,
       "test_source: tone.wav\n" +
           started(1, "tone.wav", "5", "left\n",
                   "sh /system/xbin/play_earpiece.sh /system/etc/wave/tone.wav 5 left\n"),
       "/system/xbin/play_earpiece.sh|/system/etc/wave/tone.wav|5|left|"},
      {"name prefix and runs of blanks", "rec_mainmic_x  a.wav   3 right\n", 0,
       "test_source: a.wav\n" +
           started(4, "a.wav", "3", "right\n",
                   "sh /system/xbin/mainmic2headset.sh /system/etc/wave/a.wav 3 right\n"),
       "/system/xbin/mainmic2headset.sh|/system/etc/wave/a.wav|3|right|"},
      {"longer name wins in table order, no channel", "nl_rec_mainmic b.wav 7\n", 0,
       "test_source: b.wav\nerror while parase channel\n" +
           started(6, "b.wav", "7\n", "",
                   "sh /system/xbin/rec_mainmic.sh /system/etc/wave/b.wav 7\n "),
       "/system/xbin/rec_mainmic.sh|/system/etc/wave/b.wav|7|"},
      {"63-character wave name, last line without a break", "play_spaker " + wave63 + " 9 (null)",
       0,
       "test_source: " + wave63 + "\n" +
           started(0, wave63, "9", "(null)",
                   "sh /system/xbin/play_spk.sh /system/etc/wave/" + wave63 + " 9"),
       "/system/xbin/play_spk.sh|/system/etc/wave/" + wave63 + "|9|"},
      {"no volume and no channel", "play_headset song.wav\n", 0,
       "test_source: song.wav\n\nerror while parase volume\nerror while parase channel\n" +
           started(2, "song.wav\n", "", "",
                   "sh /system/xbin/play_headphone.sh /system/etc/wave/song.wav\n  "),
       "/system/xbin/play_headphone.sh|/system/etc/wave/song.wav|"},

      {"no command file", std::nullopt, 255, "error while open cmd file\n", ""},
      {"empty command file", "", 255, "get cmd failed\n", ""},
      {"no field at all", "   ", 255, "error while parase cmd\n", ""},
      {"unknown test", "play_spake tone.wav 5 left\n", 255, "error test id \n", ""},
      {"no wave field", "play_spaker\n", 255, "error while parase wave source\n", ""},
      {"64-character wave name", "play_spaker " + wave64 + " 5 left\n", 255,
       "test_source: " + wave64 + "\naudio source too long\n", ""},
      {"volume longer than its field", "play_spaker tone.wav 1234567890123456 left\n", 255,
       "test_source: tone.wav\nerror volume too long\n", ""},
      {"channel longer than its field", "play_spaker tone.wav 5 left-and-right-\n", 255,
       "test_source: tone.wav\nerror channel too long\n", ""},
      {"command longer than its buffer",
       "rec_headmic " + wave63 + " 123456789012345 12345678901234\n", 255,
       "test_source: " + wave63 + "\nstart test  id 3\nstart test  source: " + wave63 +
           "\nstart test  volume: 123456789012345\nstart test  channel: 12345678901234\n\n"
           "error cmd line too long\n",
       ""},
      {"line longer than the read buffer", long_name + " tone.wav 5 left\n", 255,
       "error cmd file line too long\n", ""},
      {"wave name the shell would run", "play_spaker " + unsafe_wave + " 5 left\n", 255,
       "test_source: " + unsafe_wave +
           "\nerror audio source holds characters the shell would act on\n",
       ""},
      {"channel the shell would run", "play_spaker tone.wav 5 `reboot`\n", 255,
       "test_source: tone.wav\nerror channel holds characters the shell would act on\n", ""},
  };

  // One root serves every case; only the args file and command file change, and both are removed
  // at the top of each pass so nothing left over can match.
  DeviceRoot root;
  for (const char* script : kScripts) {
    root.write(std::string("/system/xbin/") + script,
               "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > /data/script_args\n", 0755);
  }
  for (const AudioCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root.host(kScriptArgs));
    std::filesystem::remove(root.host(kCommandFile));
    if (c.command_file) root.write(kCommandFile, *c.command_file);

    Child child = root.start(kProgram);
    // The 60-second bound makes a program that hangs fail the case instead of stalling the suite.
    std::optional<ExitStatus> status = child.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, c.exit_code);
    EXPECT_EQ(child.stdout_text(), c.output);
    // A missing args file stands for "no script ran" and compares with the empty expectation.
    EXPECT_EQ(root.exists(kScriptArgs) ? root.read(kScriptArgs) : "", c.script_args);
    // Checked in every case, not only the unsafe-name ones, so no input anywhere ran the embedded
    // touch.
    EXPECT_FALSE(root.exists("/data/pwned"));
  }
}

// A FIFO without a writer must not hold the test up, and neither it nor a directory is
// read as the command file: both are a file that cannot be opened.
TEST(AudioTest, ACommandFileThatIsNotARegularFileIsNotOpened) {
  DeviceRoot root;
  const std::string path = root.host(kCommandFile);
  // FIFO and directory take turns at the same path; remove first clears what the previous pass
  // made.
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "directory");
    std::filesystem::remove(path);
    if (fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else {
      ASSERT_TRUE(std::filesystem::create_directory(path));
    }
    Child child = root.start(kProgram);
    std::optional<ExitStatus> status = child.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 255);
    EXPECT_EQ(child.stdout_text(), "error while open cmd file\n");
  }
}

}  // namespace
}  // namespace mfx::test
