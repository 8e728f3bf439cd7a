// FM radio factory test: switches the radio on, tunes or seeks, sets up FM audio
// playback and reports every step in /data/fm.txt for the front end.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cutils/properties.h>

#include "fm_text.h"
#include "result_file.h"

namespace {

struct FmAudioConfig {
  char tune[16];         // printed only
  int duration;          // seconds, after "-d"
  int volume;            // after "-v"
  int test_case;         // after "-tc"
  const char* app_path;  // the audio tool
};

const char kResultPath[] = "/data/fm.txt";
const char kAudioToolConfig[] = "/etc/ftm_test_config";
const size_t kResultSize = 4096;
const size_t kToolLineSize = 1024;  // one read of the tool's output
const size_t kCommandCopySize = 1024;
const unsigned kStepPauseS = 2;

// Written by the main thread only while no audio thread runs; both threads then
// write through it, each line with one call.
FILE* g_result_file = nullptr;
int g_exit_status = 0;
sem_t g_wait_sem;
FmAudioConfig g_audio_config;

void close_result_file() {
  if (g_result_file == nullptr) return;
  fclose(g_result_file);
  g_result_file = nullptr;
}

void load_audio_defaults() {
  snprintf(g_audio_config.tune, sizeof g_audio_config.tune, "97.7");
  g_audio_config.duration = 10;
  g_audio_config.volume = 60;
  g_audio_config.test_case = 50;
  g_audio_config.app_path = "/system/bin/mm-audio-ftm";
  result_line(g_result_file, "input.play_tc %d, t:%s, d:%d, v:%d  app_path:%s\n",
              g_audio_config.test_case, g_audio_config.tune, g_audio_config.duration,
              g_audio_config.volume, g_audio_config.app_path);
}

// Leading decimal digits of `text` (an optional sign allowed); anything else reads as 0.
int parse_test_id(const char* text) {
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Runs `command` through the shell and reads its output protocol; the value of the
// first "result..." key lands in `result` (cut to `result_size`).
void run_fm_command(const char* command, char* result, size_t result_size) {
  char command_line[kCommandCopySize];
  snprintf(command_line, sizeof command_line, "%s", command);
  FILE* pipe = popen(command_line, "re");
  if (pipe == nullptr) {
    result_line(g_result_file, "popen %s error\n", command_line);
    return;
  }
  char line[kToolLineSize];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char* key;
    char* value;
    if (!split_key_value(line, &key, &value)) continue;
    result_line(g_result_file, "getline: %s = %s\n", key, value);
    if (strncmp(key, "result", 6) == 0) {
      snprintf(result, result_size, "%s", value);
      break;
    }
  }
  result_line(g_result_file, "close the pipe \n");
  pclose(pipe);
}

// One step of the FM tool: its command line, then, where the step has a label, the
// line "<label> result:<value>" with the value the tool reported (empty when none).
struct FmStep {
  FmCommand command;
  const char* result_label;
};
const FmStep kFmEnable{FM_CMD_ENABLE, "enable"};
const FmStep kFmSeekNext{FM_CMD_SEEK_NEXT, "fm_seeknext"};
const FmStep kFmTune{FM_CMD_TUNE, nullptr};

void run_fm_step(const FmStep& step, const char* frequency) {
  char command[FM_COMMAND_SIZE];
  char result[kResultSize];
  memset(result, 0, sizeof result);
  if (build_fm_command(step.command, frequency, command, sizeof command) == 0) {
    result_line(g_result_file, "cmd:%s \n", command);
    run_fm_command(command, result, sizeof result);
  } else if (step.command == FM_CMD_TUNE) {
    // Anything but a plain word would be run by the shell as more than a frequency.
    result_line(g_result_file, "tune frequency refused:%s \n", frequency);
    return;
  }
  if (step.result_label != nullptr)
    result_line(g_result_file, "%s result:%s \n", step.result_label, result);
  sleep(kStepPauseS);
}

void on_sigusr1(int) { pthread_exit(nullptr); }

void* audio_config_thread(void*) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_sigusr1;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);

  result_line(g_result_file, "start to config audio \n");

  // Everything the child needs is prepared before the fork.
  char path[PATH_MAX];
  char test_case[16];
  char duration[16];
  char volume[16];
  char tc_flag[] = "-tc";
  char c_flag[] = "-c";
  char d_flag[] = "-d";
  char v_flag[] = "-v";
  char config[sizeof kAudioToolConfig];
  snprintf(path, sizeof path, "%s", g_audio_config.app_path);
  snprintf(test_case, sizeof test_case, "%d", g_audio_config.test_case);
  snprintf(duration, sizeof duration, "%d", g_audio_config.duration);
  snprintf(volume, sizeof volume, "%d", g_audio_config.volume);
  memcpy(config, kAudioToolConfig, sizeof config);
  char* const args[] = {path,   tc_flag,  test_case, c_flag, config,
                        d_flag, duration, v_flag,    volume, nullptr};
  int result_fd = fileno(g_result_file);

  pid_t child = fork();
  if (child == 0) {
    execv(path, args);
    // The stream's lock may be held by the parent's other thread: write to the
    // descriptor directly.
    char line[256];
    int length = snprintf(line, sizeof line, "execv fail exit: %s\n", strerror(errno));
    if (length > 0) {
      ssize_t ignored = write(result_fd, line, static_cast<size_t>(length));
      (void)ignored;
    }
    _exit(100);
  }
  if (child < 0) {
    perror("fork fail");
  } else {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result_line(g_result_file, "FM module: wait mm audio setting finished\n");
  }
  result_line(g_result_file, "end to config audio \n");
  sleep(kStepPauseS);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Inherited by neither the FM tool's shell nor the audio tool.
  g_result_file = open_result_file(kResultPath);
  if (g_result_file == nullptr) {
    printf("open file error\n");
    return -1;
  }
  g_exit_status = -1;
  sem_init(&g_wait_sem, 0, 0);
  load_audio_defaults();

  if (argc < 2) {
    result_line(g_result_file, "error no test id: %d\n", argc);
    close_result_file();
    return -1;
  }
  int test_id = parse_test_id(argv[1]);

  pthread_t audio_thread;
  int error = pthread_create(&audio_thread, nullptr, audio_config_thread, nullptr);
  if (error != 0) {
    result_line(g_result_file, "can't create pthread: %s\n", strerror(error));
  } else {
    run_fm_step(kFmEnable, nullptr);
    if (test_id == 0) {
      char frequency[PROPERTY_VALUE_MAX];
      property_get("mfx.test.fmreq", frequency, "103.9");
      run_fm_step(kFmTune, frequency);
    } else {
      run_fm_step(kFmSeekNext, nullptr);
    }
    result_line(g_result_file, "exit 0\n");
    pthread_join(audio_thread, nullptr);
  }
  result_line(g_result_file, "exit 1\n");
  close_result_file();

  // Nothing posts the semaphore: the front end ends the process.
  while (sem_wait(&g_wait_sem) != 0 && errno == EINTR) {
  }
  return g_exit_status;
}
