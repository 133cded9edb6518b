# The Windows cross build (mingw-w64 toolchain files in cmake/toolchains/):
# the libraries that scripts/install-windows-deps built for the target, under
# the target names the Linux build gets from pkg-config, so that every layer
# links the same way on both systems; and wine as the emulator that runs the
# test programs.
if(NOT CMAKE_CROSSCOMPILING OR NOT MINGW)
    message(FATAL_ERROR "The Windows build is a mingw-w64 cross build: "
                        "-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake (or x86_64-w64-mingw32.cmake)")
endif()

# libevent's CMake package (its pkg-config file from the CMake build lists the
# system libraries as -L options, so the static link would miss them).
find_package(Libevent 2.1 CONFIG REQUIRED COMPONENTS core extra)
find_package(jsoncpp CONFIG REQUIRED)
add_library(PkgConfig::LIBEVENT INTERFACE IMPORTED)
target_link_libraries(PkgConfig::LIBEVENT INTERFACE libevent::core libevent::extra)
add_library(PkgConfig::JSONCPP INTERFACE IMPORTED)
target_link_libraries(PkgConfig::JSONCPP INTERFACE jsoncpp_static)

# Programs and the DLL side by side, where Windows' loader looks first.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Test programs run under wine, in a prefix of this build tree. Their tests are
# listed when ctest starts rather than after each link, so building needs no
# wine and the prefix is made once, by the first listing.
set(KESTRUM_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix in which the tests run")
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run --prefix ${KESTRUM_WINEPREFIX})
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# The DLL's export list, and the MSVC-style import library written from it.
set(KESTRUM_DEF_FILE ${PROJECT_SOURCE_DIR}/lib/KestrumClient.def)
set(KESTRUM_MSVC_IMPORT_LIB ${CMAKE_BINARY_DIR}/lib/KestrumClient.lib)

# The import library tools: llvm-dlltool writes the MSVC-style KestrumClient.lib
# from the .def file; llvm-nm and llvm-readobj check both import libraries.
find_program(KESTRUM_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
find_program(KESTRUM_LLVM_NM NAMES llvm-nm llvm-nm-14 REQUIRED)
find_program(KESTRUM_LLVM_READOBJ NAMES llvm-readobj llvm-readobj-14 REQUIRED)
# An MSVC-ABI host linked against KestrumClient.lib (clang and lld-link), when they are there.
find_program(KESTRUM_CLANG NAMES clang clang-14)
find_program(KESTRUM_LLD_LINK NAMES lld-link lld-link-14)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KESTRUM_WIN_BITS 64)
    set(KESTRUM_DLLTOOL_MACHINE i386:x86-64)
    set(KESTRUM_MSVC_TARGET x86_64-pc-windows-msvc)
    set(KESTRUM_MSVC_MACHINE X64)
else()
    set(KESTRUM_WIN_BITS 32)
    set(KESTRUM_DLLTOOL_MACHINE i386)
    set(KESTRUM_MSVC_TARGET i686-pc-windows-msvc)
    set(KESTRUM_MSVC_MACHINE X86)
endif()
