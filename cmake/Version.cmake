# The package version (the project's VERSION) as a generated header that every
# tool prints for --version: target mfx_version, header "mfx_version.h".
configure_file(${PROJECT_SOURCE_DIR}/cmake/mfx_version.h.in
               ${PROJECT_BINARY_DIR}/generated/mfx_version.h @ONLY)
add_library(mfx_version INTERFACE)
target_include_directories(mfx_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
