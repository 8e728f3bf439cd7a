# Third-party libraries, found the same way for the host and the armhf cross build
# (Debian multiarch puts the armhf ones under /usr/lib/arm-linux-gnueabihf).

find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

# fmt header-only: no handset ships libfmt, and the image must not need it.
add_library(mfx_fmt INTERFACE)
target_link_libraries(mfx_fmt INTERFACE fmt::fmt-header-only)

# fast_float (header-only): correctly rounded text to double; libc++ has no
# floating-point std::from_chars.
find_path(FAST_FLOAT_INCLUDE_DIR fast_float/fast_float.h REQUIRED)
add_library(mfx_fast_float INTERFACE)
target_include_directories(mfx_fast_float SYSTEM INTERFACE ${FAST_FLOAT_INCLUDE_DIR})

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
  if(MFX_GTEST_FROM_SOURCE)
    # Built here with this build's compiler and C++ library (libc++ in host-asan):
    # Debian's prebuilt GoogleTest is built against libstdc++.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(${MFX_GTEST_FROM_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(name gtest gtest_main gmock gmock_main)
      if(NOT TARGET GTest::${name})
        add_library(GTest::${name} ALIAS ${name})
      endif()
    endforeach()
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
if(MFX_BUILD_BENCH AND NOT CMAKE_CROSSCOMPILING AND MFX_SANITIZE STREQUAL "")
  find_package(benchmark REQUIRED)
endif()
