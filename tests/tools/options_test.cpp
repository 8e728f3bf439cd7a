// Options of every developer tool: --help, --version, and one-line usage errors
// naming the option or value (status 2); tally_daemon takes any other first argument
// as its configuration path.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mfx_version.h"
#include "tool_runner.h"

namespace {

using mfx::test::Outcome;

// Maps a tool name to its command line: device_root_run goes through runner_command, the three
// named tools through their build paths, and the last branch covers "tally_daemon" along with any
// name not listed before it.
std::vector<std::string> command_of(const std::string& tool, const std::vector<std::string>& args) {
  if (tool == "device_root_run") return mfx::test::runner_command(args);
  const char* path = tool == "tally_client"      ? TALLY_CLIENT_PATH
                     : tool == "tally_collector" ? TALLY_COLLECTOR_PATH
                     : tool == "fb_page_to_png"  ? FB_PAGE_TO_PNG_PATH
                                                 : TALLY_DAEMON_PATH;
  return mfx::test::target_command(path, args);
}

// Each name is also the expected start of the tool's usage text, version line and usage-error
// line.
const char* const kTools[] = {"tally_client", "tally_collector", "fb_page_to_png",
                              "device_root_run", "tally_daemon"};

// Every tool is checked both ways in turn: --help and then --version.
TEST(ToolOptions, HelpOnStandardOutputAndVersionOfThePackage) {
  for (const char* tool : kTools) {
    Outcome help = mfx::test::run_to_end(command_of(tool, {"--help"}));
    EXPECT_TRUE(help.status.exited && help.status.code == 0) << tool << ": " << help.err;
    // rfind(x, 0) returns 0 only when the text starts with x, so this checks the prefix, for
    // example "Usage: tally_client".
    EXPECT_EQ(help.out.rfind(std::string("Usage: ") + tool, 0), 0u) << tool << ": " << help.out;
    EXPECT_EQ(help.err, "") << tool;

    Outcome version = mfx::test::run_to_end(command_of(tool, {"--version"}));
    EXPECT_EQ(version.status.code, 0) << tool;
    // The version line must be exact, for example "fb_page_to_png " followed by the package
    // version and one newline.
    EXPECT_EQ(version.out, std::string(tool) + " " + MFX_PACKAGE_VERSION + "\n") << tool;
  }
}

// One wrong command line and the fragments its error must contain.
struct UsageCase {
  const char* tool;
  std::vector<std::string> args;
  std::vector<std::string> named;  // each appears in the one line on standard error
};

// Options take both "--opt VALUE" and "--opt=VALUE", so both are tried; an unknown "--bogus=1"
// must be named as '--bogus' alone, and positional mistakes name the argument's place, such as
// WIDTH or PAGE.
TEST(ToolOptions, UsageErrorsAreOneLineNamingTheProblem) {
  const UsageCase cases[] = {
      {"tally_client", {"--bogus"}, {"'--bogus'"}},
      {"tally_client", {"--bogus=1"}, {"'--bogus'"}},  // named without its value
      {"tally_client", {"-x", "{}"}, {"'-x'"}},
      {"tally_client", {"--batch", "0"}, {"'--batch'", "'0'"}},
      {"tally_client", {"--batch=0"}, {"'--batch'", "'0'"}},
      {"tally_client", {"--batch=3x"}, {"'--batch'", "'3x'"}},
      {"tally_client", {"--wait", "soon"}, {"'--wait'", "'soon'"}},
      {"tally_client", {"--listen=-2"}, {"'--listen'", "'-2'"}},
      {"tally_client", {"{}", "--listen"}, {"'--listen'", "needs a value"}},
      {"tally_client", {"--source="}, {"'--source'"}},
      {"tally_collector", {"--bogus", "7878"}, {"'--bogus'"}},
      {"tally_collector", {"--bogus=1", "7878"}, {"'--bogus'"}},
      {"tally_collector", {}, {"PORT"}},
      {"tally_collector", {"65536"}, {"'65536'"}},
      {"tally_collector", {"78x"}, {"'78x'"}},
      {"tally_collector", {"1", "2"}, {"too many"}},
      {"fb_page_to_png", {"--bogus"}, {"'--bogus'"}},
      {"fb_page_to_png", {"--bogus=1"}, {"'--bogus'"}},
      {"fb_page_to_png", {"fb0", "720x1280", "1280", "1440", "out.png"}, {"WIDTH", "'720x1280'"}},
      {"fb_page_to_png", {"fb0", "720", "1280", "1000", "out.png"}, {"LINE_LENGTH", "'1000'"}},
      {"fb_page_to_png", {"fb0", "720", "1280", "1440", "out.png", "one"}, {"PAGE", "'one'"}},
      {"fb_page_to_png", {"fb0", "720", "1280"}, {"missing"}},
      {"device_root_run", {"--bogus"}, {"'--bogus'"}},
      {"device_root_run", {"--emulator"}, {"'--emulator'"}},
      {"device_root_run", {"--emulator="}, {"'--emulator'"}},
      {"device_root_run", {"--chdir=data", "/", "/bin/true"}, {"'data'"}},
      {"device_root_run", {"/"}, {"PROGRAM"}},
      {"device_root_run", {"/nonexistent-root", "/bin/true"}, {"'/nonexistent-root'"}},
  };
  for (const UsageCase& c : cases) {
    Outcome run = mfx::test::run_to_end(command_of(c.tool, c.args));
    // Only the first argument goes into the label, so a failure may need the full case table to
    // tell which row it came from.
    std::string label = std::string(c.tool) + " " + (c.args.empty() ? "" : c.args.front());
    EXPECT_TRUE(run.status.exited && run.status.code == 2) << label << ": " << run.status.code;
    // A count of exactly one newline means the error is a single line; with the check below, ";
    // see --help\n" then holds that only newline and so ends the text.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << label << ": " << run.err;
    // The line must begin with the tool's name and ": ", for example "tally_collector: ".
    EXPECT_EQ(run.err.rfind(std::string(c.tool) + ": ", 0), 0u) << label << ": " << run.err;
    EXPECT_NE(run.err.find("; see --help\n"), std::string::npos) << label << ": " << run.err;
    for (const std::string& name : c.named)
      EXPECT_NE(run.err.find(name), std::string::npos) << label << ": " << run.err;
    // A usage error writes nothing to standard output.
    EXPECT_EQ(run.out, "") << label;
  }
}

// Both spellings of --socket must reach the connection attempt: the run ends with status 1 and
// names the nonexistent path.
TEST(ToolOptions, BothValueFormsReachTheTool) {
  // --socket=PATH and --socket PATH name the same socket.
  for (auto args : {std::vector<std::string>{"--socket=/nonexistent/tally.sock", "{}"},
                    std::vector<std::string>{"--socket", "/nonexistent/tally.sock", "{}"}}) {
    Outcome run = mfx::test::run_to_end(command_of("tally_client", args));
    EXPECT_EQ(run.status.code, 1);
    EXPECT_NE(run.err.find("cannot connect to /nonexistent/tally.sock"), std::string::npos)
        << run.err;
  }
  // -V is the short form of --version.
  Outcome short_version = mfx::test::run_to_end(command_of("tally_client", {"-V"}));
  EXPECT_EQ(short_version.out, std::string("tally_client ") + MFX_PACKAGE_VERSION + "\n");
}

TEST(ToolOptions, FramebufferToolRefusesWhatItCannotRead) {
  // A directory, and a file too short for the page asked for.
  mfx::test::TempDir dir;
  // The file is 2 * 4 * 3 = 24 bytes, equal to LINE_LENGTH 8 times HEIGHT 3, so page 0 fits
  // exactly while page 1 starts at byte 24 and finds nothing.
  mfx::test::write_file(dir.path() + "/fb0", std::string(2 * 4 * 3, '\0'));
  const std::vector<std::vector<std::string>> cases = {
      {dir.path(), "4", "3", "8", dir.path() + "/out.png"},
      {dir.path() + "/fb0", "4", "3", "8", dir.path() + "/out.png", "1"},
      {dir.path() + "/missing", "4", "3", "8", dir.path() + "/out.png"},
  };
  for (const auto& args : cases) {
    Outcome run = mfx::test::run_to_end(command_of("fb_page_to_png", args));
    // These arguments are well formed, so the status is 1, not the usage status 2, and the message
    // names the input path.
    EXPECT_TRUE(run.status.exited && run.status.code == 1) << args[0] << ": " << run.err;
    EXPECT_NE(run.err.find(args[0]), std::string::npos) << run.err;
  }
  Outcome page0 = mfx::test::run_to_end(
      command_of("fb_page_to_png", {dir.path() + "/fb0", "4", "3", "8", dir.path() + "/out.png"}));
  EXPECT_EQ(page0.status.code, 0) << page0.err;
  // Bytes 1 to 3 of a PNG signature spell "PNG".
  EXPECT_EQ(mfx::test::read_file(dir.path() + "/out.png").substr(1, 3), "PNG");
}

// Strings that look like options are still taken as the daemon's configuration path: each fails to
// open with status 101, and the error begins with that path.
TEST(ToolOptions, DaemonTakesAnyOtherFirstArgumentAsItsConfiguration) {
  for (const char* path : {"-h", "--bogus", "--help=x"}) {
    Outcome run = mfx::test::run_to_end(command_of("tally_daemon", {path}));
    EXPECT_EQ(run.status.code, 101) << path;
    EXPECT_EQ(run.err.rfind(std::string("Can't open config file: ") + path + ": ", 0), 0u)
        << run.err;
  }
}

}  // namespace
