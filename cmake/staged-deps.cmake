# The third-party libraries as headers only, for a build that compiles and never links (the
# macOS compile check): each target the real lookups would define, pointing at one folder of
# staged headers.
function(tarvinel_staged_target name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${TARVINEL_STAGED_INCLUDE}")
endfunction()
foreach(target nlohmann_json::nlohmann_json CLI11::CLI11 fmt::fmt fmt::fmt-header-only PkgConfig::UTF8PROC PkgConfig::RE2
               PkgConfig::CURL PkgConfig::MHD PkgConfig::LIBARCHIVE OpenSSL::Crypto PkgConfig::HTTPLIB
               GTest::gtest GTest::gtest_main GTest::gmock benchmark::benchmark Boost::headers)
  tarvinel_staged_target(${target})
endforeach()
set(TL_EXPECTED_INCLUDE "${TARVINEL_STAGED_INCLUDE}")
set(FAST_FLOAT_INCLUDE "${TARVINEL_STAGED_INCLUDE}")
find_package(Threads REQUIRED)
# Such a build stops each compile before code generation, so there are no object files to
# archive: a static library stands as an empty file, as the toolchain's programs do.
foreach(lang C CXX ASM)
  set(CMAKE_${lang}_ARCHIVE_CREATE "${CMAKE_COMMAND} -E touch <TARGET>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "${CMAKE_COMMAND} -E touch <TARGET>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
endforeach()
