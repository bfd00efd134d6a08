# Cross toolchain for the macOS compile check: zig's clang with the Mac's C library and libc++
# headers, targeting arm64 macOS 13. tools/check-macos.sh writes the two compiler wrappers.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_DEPLOYMENT_TARGET 13.0)
set(CMAKE_C_COMPILER "${TARVINEL_ZIG_WRAPPERS}/zig-cc")
set(CMAKE_CXX_COMPILER "${TARVINEL_ZIG_WRAPPERS}/zig-c++")
set(CMAKE_ASM_COMPILER "${TARVINEL_ZIG_WRAPPERS}/zig-cc")
# Only objects are built, so the compiler checks compile a library instead of linking a program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Nothing is linked either: a target that others wait for (the program, the stand-in engine)
# stands as an empty file, so that every object file of every target gets compiled.
set(CMAKE_C_LINK_EXECUTABLE "${CMAKE_COMMAND} -E touch <TARGET>")
set(CMAKE_CXX_LINK_EXECUTABLE "${CMAKE_COMMAND} -E touch <TARGET>")
