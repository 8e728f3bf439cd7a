// Detached, named threads with an explicit stack size.
#include "runtime/thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>

namespace tally {
namespace {

// Heap bundle passed through pthread_create's single pointer argument.
struct Start {
  std::string name;
  std::function<void()> body;
};

void* run(void* argument) {
  // The new thread takes ownership; the bundle is freed before the body runs, so it is not held
  // while the body runs.
  std::unique_ptr<Start> start(static_cast<Start*>(argument));
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.c_str());
  std::function<void()> body = std::move(start->body);
  start.reset();
  body();
  return nullptr;
}

}  // namespace

int start_detached_thread(const char* name, std::size_t stack_bytes, std::function<void()> body) {
  auto start = std::make_unique<Start>();
  // Linux limits thread names to 15 bytes plus the terminator; a longer name would make
  // pthread_setname_np fail.
  if (name != nullptr) start->name.assign(name, strnlen(name, 15));
  start->body = std::move(body);

  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) return rc;
  rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // A stack size of 0 keeps the default stack.
  if (rc == 0 && stack_bytes != 0) rc = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attributes, run, start.get());
  pthread_attr_destroy(&attributes);
  // On any earlier failure the unique_ptr still owns the bundle and frees it, so the body is
  // dropped without running.
  if (rc == 0) (void)start.release();  // owned by the new thread now
  return rc;
}

}  // namespace tally
