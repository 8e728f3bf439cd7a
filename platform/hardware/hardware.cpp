// Hardware module stand-in: dlopen of the module library under /system/lib/hw.
#include <hardware/hardware.h>

#include <android/log.h>
#include <dlfcn.h>

#include <cerrno>
#include <string>

extern "C" int hw_get_module(const char* id, const struct hw_module_t** module) {
  if (id == nullptr || module == nullptr) return -EINVAL;
  std::string path = std::string("/system/lib/hw/") + id + ".default.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, "HAL", "load: module=%s\n%s", path.c_str(), dlerror());
    return -ENOENT;
  }
  auto* record = static_cast<hw_module_t*>(dlsym(handle, HAL_MODULE_INFO_SYM_AS_STR));
  if (record == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, "HAL", "load: couldn't find symbol %s in %s",
                        HAL_MODULE_INFO_SYM_AS_STR, path.c_str());
    dlclose(handle);
    return -ENOENT;
  }
  // The module stays loaded for the life of the process, as on the handset.
  record->dso = handle;
  *module = record;
  return 0;
}
