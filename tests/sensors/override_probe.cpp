// Test helper run inside a device root: loads the SP250A library from the
// device path, opens it N times (argument, default 1) and prints the
// initialisation table the camera service would then write.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "sensor_record.h"

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1;
  void* library = dlopen("/system/vendor/lib/libimager_sp250a.so", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  auto open_lib = reinterpret_cast<void* (*)()>(dlsym(library, "sp250a_open_lib"));
  if (open_lib == nullptr) return 3;

  const void* first = open_lib();
  bool same = first != nullptr;
  for (int i = 1; i < calls; ++i) same = same && open_lib() == first;
  std::printf("calls=%d same=%d\n", calls, same ? 1 : 0);
  if (first == nullptr) return 4;

  const auto* record = static_cast<const sensor_record*>(first);
  const reg_table_list* tables = record->init_tables;
  std::printf("tables=%u\n", tables->count);
  const reg_table& init = tables->tables[0];
  std::printf("count=%u addr_width=%u data_width=%u delay=%u\n", init.count, init.addr_width,
              init.data_width, init.delay);
  for (unsigned i = 0; i < init.count; ++i) {
    const reg_write& w = init.writes[i];
    std::printf("%s%02x=%02x", i ? " " : "", w.addr, w.data);
    if (w.delay != 0) std::printf("+%u", static_cast<unsigned>(w.delay));
  }
  std::printf("\n");
  return 0;
}
