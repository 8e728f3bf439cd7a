# Where each deliverable lands in the handset image laid out by `cmake --install`
# (component "image"), and the relative run paths that let a staged program find the
# platform stand-ins in system/lib, also when the tree is mounted at /system.

# The image and the developer tools are installed stripped (`strip --strip-unneeded`:
# the dynamic symbols stay); the build keeps each file's debug information beside it,
# in <binary dir>/debug/<installed path>.debug, which the file names in its
# .gnu_debuglink section. Sanitizer and fuzz builds keep their symbols for the reports.

set(MFX_IMAGE_BIN system/bin)
set(MFX_IMAGE_LIB system/lib)
set(MFX_IMAGE_VENDOR_LIB system/vendor/lib)

set(MFX_DEBUG_DIR ${CMAKE_BINARY_DIR}/debug)
if(MFX_SANITIZE STREQUAL "" AND NOT MFX_BUILD_FUZZ AND CMAKE_STRIP AND CMAKE_OBJCOPY)
  set(MFX_INSTALL_STRIPPED ON)
else()
  set(MFX_INSTALL_STRIPPED OFF)
endif()

# Debug file of `target` kept in the build, stripped copy installed in `destination`;
# further arguments are the install(CODE) options (COMPONENT ...).
function(mfx_install_stripped target destination)
  if(NOT MFX_INSTALL_STRIPPED)
    return()
  endif()
  set(debug_file ${MFX_DEBUG_DIR}/${destination}/$<TARGET_FILE_NAME:${target}>.debug)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MFX_DEBUG_DIR}/${destination}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
    COMMAND ${CMAKE_OBJCOPY} --remove-section=.gnu_debuglink --add-gnu-debuglink=${debug_file}
            $<TARGET_FILE:${target}>
    VERBATIM)
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  install(CODE "
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"${installed}\"
                    RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR \"strip ${installed} failed: \${stripped}\")
    endif()" ${ARGN})
endfunction()

# A program of the image: system/bin, finds system/lib through $ORIGIN/../lib.
function(mfx_image_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS ${target} RUNTIME DESTINATION ${MFX_IMAGE_BIN} COMPONENT image)
  mfx_install_stripped(${target} ${MFX_IMAGE_BIN} COMPONENT image)
endfunction()

# A platform stand-in library: system/lib.
function(mfx_image_platform_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${MFX_IMAGE_LIB} COMPONENT image)
  mfx_install_stripped(${target} ${MFX_IMAGE_LIB} COMPONENT image)
endfunction()

# A vendor library: system/vendor/lib, finds system/lib through $ORIGIN/../../lib.
function(mfx_image_vendor_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../../lib")
  install(TARGETS ${target} LIBRARY DESTINATION ${MFX_IMAGE_VENDOR_LIB} COMPONENT image)
  mfx_install_stripped(${target} ${MFX_IMAGE_VENDOR_LIB} COMPONENT image)
endfunction()

# A data file of the image, for example an init service file: DESTINATION under the
# image root (system/etc, or . for the ramdisk root).
function(mfx_image_file source destination)
  install(FILES ${source} DESTINATION ${destination} COMPONENT image)
endfunction()

# A developer tool: DIR/bin with `cmake --install BUILD --component tools`; the
# default install (the image) leaves it out.
function(mfx_developer_tool target)
  install(TARGETS ${target} RUNTIME DESTINATION bin COMPONENT tools EXCLUDE_FROM_ALL)
  mfx_install_stripped(${target} bin COMPONENT tools EXCLUDE_FROM_ALL)
endfunction()
