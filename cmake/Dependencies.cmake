# Third-party libraries, found the same way for the host and the armhf cross build
# (Debian multiarch puts the armhf ones under /usr/lib/arm-linux-gnueabihf).

find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

find_path(RAPIDJSON_INCLUDE_DIR rapidjson/reader.h REQUIRED)
add_library(mfx_rapidjson INTERFACE)
target_include_directories(mfx_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
# The SAX reader's SIMD paths are picked per target inside the library headers.
target_compile_definitions(mfx_rapidjson INTERFACE RAPIDJSON_HAS_STDSTRING=1)

find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(mfx_libyuv INTERFACE)
target_include_directories(mfx_libyuv SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(mfx_libyuv INTERFACE ${LIBYUV_LIBRARY})

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
endif()
if(MFX_BUILD_BENCH AND NOT CMAKE_CROSSCOMPILING AND MFX_SANITIZE STREQUAL "")
  find_package(benchmark REQUIRED)
endif()
