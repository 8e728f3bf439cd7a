# Where each deliverable lands in the handset image laid out by `cmake --install`,
# and the relative run paths that let a staged program find the platform stand-ins
# in system/lib, also when the tree is mounted at /system.

set(MFX_IMAGE_BIN system/bin)
set(MFX_IMAGE_LIB system/lib)
set(MFX_IMAGE_VENDOR_LIB system/vendor/lib)

# A program of the image: system/bin, finds system/lib through $ORIGIN/../lib.
function(mfx_image_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS ${target} RUNTIME DESTINATION ${MFX_IMAGE_BIN})
endfunction()

# A platform stand-in library: system/lib.
function(mfx_image_platform_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${MFX_IMAGE_LIB})
endfunction()

# A vendor library: system/vendor/lib, finds system/lib through $ORIGIN/../../lib.
function(mfx_image_vendor_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../../lib")
  install(TARGETS ${target} LIBRARY DESTINATION ${MFX_IMAGE_VENDOR_LIB})
endfunction()
