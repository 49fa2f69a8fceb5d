# Cross build for 64-bit Windows with Debian's MinGW-w64 toolchain (the posix thread model,
# which std::thread and std::mutex need). Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TH_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TH_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TH_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TH_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TH_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run from the build tree under Wine (try_run, gtest_discover_tests).
find_program(TH_WINE wine)
if(TH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TH_WINE})
endif()
