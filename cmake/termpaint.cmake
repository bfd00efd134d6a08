# termpaint, the terminal library. Debian ships it; Homebrew does not, so where pkg-config cannot
# find it (or TARVINEL_BUNDLED_TERMPAINT is ON) the pinned release is built from source as part
# of this build. The release tarball is the one Debian's source package carries, checked by its
# SHA-256 whether it comes from a local file (TERMPAINT_SOURCE) or from the release page.
set(TARVINEL_BUNDLED_TERMPAINT AUTO CACHE STRING "Build termpaint from its pinned release: AUTO (when not installed), ON or OFF")
set_property(CACHE TARVINEL_BUNDLED_TERMPAINT PROPERTY STRINGS AUTO ON OFF)
set(TERMPAINT_SOURCE "" CACHE FILEPATH "termpaint_0.3.0.orig.tar.gz to build from, instead of downloading it")
set(TERMPAINT_URL "https://github.com/termpaint/termpaint/archive/refs/tags/0.3.0.tar.gz")
set(TERMPAINT_SHA256 30f4355629bd3999a2b3bd4c6d241e3165f625509832aa40e399d511ddf1ec98)

if(NOT TARVINEL_BUNDLED_TERMPAINT STREQUAL "ON")
  if(TARVINEL_BUNDLED_TERMPAINT STREQUAL "OFF")
    pkg_check_modules(TERMPAINT REQUIRED IMPORTED_TARGET termpaint)
  else()
    pkg_check_modules(TERMPAINT QUIET IMPORTED_TARGET termpaint)
  endif()
  # The installed library is opened when the dashboard starts (cmake/runtime-libraries.cmake);
  # only the bundled build below is linked in.
  if(TARGET PkgConfig::TERMPAINT)
    return()
  endif()
endif()

include(FetchContent)
if(TERMPAINT_SOURCE)
  set(termpaint_location URL "${TERMPAINT_SOURCE}")
else()
  set(termpaint_location URL "${TERMPAINT_URL}")
endif()
# Files unpacked from the archive take the time of unpacking (CMake 3.24's default), so that a
# new archive rebuilds what depends on them.
if(POLICY CMP0135)
  cmake_policy(SET CMP0135 NEW)
endif()
FetchContent_Declare(termpaint_release ${termpaint_location} URL_HASH SHA256=${TERMPAINT_SHA256})
FetchContent_GetProperties(termpaint_release)
if(NOT termpaint_release_POPULATED)
  # Populated only: termpaint builds with meson, so its library is described here instead.
  FetchContent_Populate(termpaint_release)
endif()
message(STATUS "termpaint: building the pinned 0.3.0 release from ${termpaint_release_SOURCE_DIR}")

set(tp ${termpaint_release_SOURCE_DIR})
add_library(tarvinel_termpaint STATIC
  ${tp}/termpaint.c ${tp}/termpaint_event.c ${tp}/termpaint_input.c
  ${tp}/termpaintx.c ${tp}/termpaintx_ttyrescue.c ${tp}/ttyrescue.c)
set_target_properties(tarvinel_termpaint PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
# The settings termpaint's own build uses by default (valgrind compatibility included; its
# headers ship in the release and also bring <stdarg.h> where macOS does not), without the
# Linux-only pre-built rescue helper: the tty rescue runs embedded in a forked process.
target_compile_definitions(tarvinel_termpaint PRIVATE
  TERMPAINT_EXPORT_SYMBOLS TERMPAINT_RESCUE_EMBEDDED TERMPAINT_RESCUE_PATH="/usr/libexec" TERMPAINTP_VALGRIND)
# Third-party C, built as its packagers build it: without warnings, and without the sanitizers
# that a sanitizer build of this project adds.
target_compile_options(tarvinel_termpaint PRIVATE -w)
if(TARVINEL_SANITIZE OR TARVINEL_FUZZ)
  target_compile_options(tarvinel_termpaint PRIVATE -fno-sanitize=all)
endif()
target_include_directories(tarvinel_termpaint SYSTEM INTERFACE ${tp})
target_include_directories(tarvinel_termpaint PRIVATE ${tp})
