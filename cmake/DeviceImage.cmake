# Where each deliverable lands in the handset image laid out by `cmake --install`
# (component "image"), and the relative run paths that let a staged program find the
# platform stand-ins in system/lib, also when the tree is mounted at /system.

set(MFX_IMAGE_BIN system/bin)
set(MFX_IMAGE_LIB system/lib)
set(MFX_IMAGE_VENDOR_LIB system/vendor/lib)

# A program of the image: system/bin, finds system/lib through $ORIGIN/../lib.
function(mfx_image_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS ${target} RUNTIME DESTINATION ${MFX_IMAGE_BIN} COMPONENT image)
endfunction()

# A platform stand-in library: system/lib.
function(mfx_image_platform_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${MFX_IMAGE_LIB} COMPONENT image)
endfunction()

# A vendor library: system/vendor/lib, finds system/lib through $ORIGIN/../../lib.
function(mfx_image_vendor_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../../lib")
  install(TARGETS ${target} LIBRARY DESTINATION ${MFX_IMAGE_VENDOR_LIB} COMPONENT image)
endfunction()

# A data file of the image, for example an init service file: DESTINATION under the
# image root (system/etc/init).
function(mfx_image_file source destination)
  install(FILES ${source} DESTINATION ${destination} COMPONENT image)
endfunction()

# A developer tool: DIR/bin with `cmake --install BUILD --component tools`; the
# default install (the image) leaves it out.
function(mfx_developer_tool target)
  install(TARGETS ${target} RUNTIME DESTINATION bin COMPONENT tools EXCLUDE_FROM_ALL)
endfunction()
