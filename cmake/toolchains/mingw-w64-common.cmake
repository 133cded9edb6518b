# Shared part of the mingw-w64 toolchain files: Debian's cross compilers for
# KESTRUM_WIN_TRIPLET, with the libraries that scripts/install-windows-deps
# built for that triplet. Read by CMake before the project (and again by every
# try_compile), so it only sets variables.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10)

# The -posix compilers: the default win32 thread model of GCC 12 has no
# std::mutex or std::thread.
set(CMAKE_C_COMPILER ${KESTRUM_WIN_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRUM_WIN_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRUM_WIN_TRIPLET}-windres)

# A 64-bit time_t on both targets, in the dependencies and in our code alike:
# 32-bit mingw otherwise has a 32-bit time_t, and libevent's HTTP Date code
# hands it to _gmtime64_s, which ends the process on the first reply.
set(CMAKE_C_FLAGS_INIT "-D__MINGW_USE_VC2005_COMPAT")
set(CMAKE_CXX_FLAGS_INIT "-D__MINGW_USE_VC2005_COMPAT")
# The GCC runtime, libstdc++ and winpthreads linked in, so that the DLL and the
# programs import only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The prefixes of the current dependency builds, one per library and source
# version, listed by scripts/install-windows-deps.
if(NOT KESTRUM_WIN_DEPS_ROOT)
    if(DEFINED ENV{KESTRUM_WIN_DEPS_ROOT})
        set(KESTRUM_WIN_DEPS_ROOT "$ENV{KESTRUM_WIN_DEPS_ROOT}")
    else()
        set(KESTRUM_WIN_DEPS_ROOT /opt/kestrum-win-deps)
    endif()
endif()
set(KESTRUM_WIN_DEPS_PREFIXES "")
if(EXISTS ${KESTRUM_WIN_DEPS_ROOT}/${KESTRUM_WIN_TRIPLET}/prefixes.cmake)
    include(${KESTRUM_WIN_DEPS_ROOT}/${KESTRUM_WIN_TRIPLET}/prefixes.cmake)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUM_WIN_TRIPLET} ${KESTRUM_WIN_DEPS_PREFIXES})
set(CMAKE_PREFIX_PATH ${KESTRUM_WIN_DEPS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
