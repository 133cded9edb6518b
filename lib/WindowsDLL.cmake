# KestrumClient.dll: the exports over the static layers. Its export table is
# KestrumClient.def alone (RequestURL and StopKestrumClient, undecorated
# cdecl); beside it a mingw import library (libKestrumClient.dll.a, written by
# the linker) and an MSVC-style one (KestrumClient.lib, written from the .def
# file by llvm-dlltool). Included by lib/CMakeLists.txt for Windows targets.
add_library(KestrumClient SHARED ${PROJECT_SOURCE_DIR}/api/Exports.cpp ${KESTRUM_PLATFORM_ENTRY_SOURCE}
                                 ${KESTRUM_DEF_FILE})
target_include_directories(KestrumClient PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:include>)
target_link_libraries(KestrumClient PRIVATE kestrum_core)
set_target_properties(KestrumClient PROPERTIES
    PREFIX ""
    IMPORT_PREFIX "lib"
    IMPORT_SUFFIX ".dll.a"
    PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/include/KestrumClient.h
    LINK_DEPENDS ${KESTRUM_DEF_FILE})

add_custom_command(OUTPUT ${KESTRUM_MSVC_IMPORT_LIB}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
    COMMAND ${KESTRUM_LLVM_DLLTOOL} -m ${KESTRUM_DLLTOOL_MACHINE} -d ${KESTRUM_DEF_FILE} -D KestrumClient.dll
            -l ${KESTRUM_MSVC_IMPORT_LIB}
    DEPENDS ${KESTRUM_DEF_FILE}
    COMMENT "MSVC-style import library KestrumClient.lib"
    VERBATIM)
add_custom_target(KestrumClient_msvc_import_lib ALL DEPENDS ${KESTRUM_MSVC_IMPORT_LIB})

if(KESTRUM_BUILD_TESTS)
    # A host written in C, linked with the mingw import library, run under wine.
    add_executable(kestrum_c_host ${PROJECT_SOURCE_DIR}/tests/api/c_host.c)
    set_target_properties(kestrum_c_host PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
    target_link_libraries(kestrum_c_host PRIVATE KestrumClient)
    # The project's C++-only options do not apply to C.
    get_target_property(_c_host_options kestrum_c_host COMPILE_OPTIONS)
    list(REMOVE_ITEM _c_host_options -fvisibility-inlines-hidden)
    list(APPEND _c_host_options -pedantic)
    set_target_properties(kestrum_c_host PROPERTIES COMPILE_OPTIONS "${_c_host_options}")
    add_test(NAME lib_CHost COMMAND kestrum_c_host)
    set_tests_properties(lib_CHost PROPERTIES PASS_REGULAR_EXPRESSION "^ok\r?\n$")

    # The export table, the imports (system DLLs only) and both import libraries.
    add_test(NAME lib_WindowsExports
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check-windows-exports.sh ${KESTRUM_WIN_BITS}
                     $<TARGET_FILE:KestrumClient> $<TARGET_LINKER_FILE:KestrumClient> ${KESTRUM_MSVC_IMPORT_LIB})
    set_tests_properties(lib_WindowsExports PROPERTIES
        ENVIRONMENT "OBJDUMP=${CMAKE_OBJDUMP};LLVM_NM=${KESTRUM_LLVM_NM};LLVM_READOBJ=${KESTRUM_LLVM_READOBJ}")

    # A host built the way MSVC builds one: clang for the MSVC ABI, linked by
    # lld-link against KestrumClient.lib alone, without a C run-time; its exit
    # code 42 says that both calls came back as they should.
    if(KESTRUM_CLANG AND KESTRUM_LLD_LINK)
        set(_host ${CMAKE_CURRENT_BINARY_DIR}/msvc_host)
        add_custom_command(OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/kestrum_msvc_host.exe
            COMMAND ${KESTRUM_CLANG} --target=${KESTRUM_MSVC_TARGET} -ffreestanding -fno-stack-protector -O1 -Wall
                    -Wextra -Werror -I${PROJECT_SOURCE_DIR}/include -c ${PROJECT_SOURCE_DIR}/tests/api/msvc_host.c
                    -o ${_host}.obj
            COMMAND ${KESTRUM_LLD_LINK} /nologo /entry:HostEntry /subsystem:console /nodefaultlib
                    /machine:${KESTRUM_MSVC_MACHINE} ${_host}.obj ${KESTRUM_MSVC_IMPORT_LIB}
                    /out:${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/kestrum_msvc_host.exe
            DEPENDS ${PROJECT_SOURCE_DIR}/tests/api/msvc_host.c ${PROJECT_SOURCE_DIR}/include/KestrumClient.h
                    ${KESTRUM_MSVC_IMPORT_LIB}
            COMMENT "MSVC-ABI host linked against KestrumClient.lib"
            VERBATIM)
        add_custom_target(kestrum_msvc_host ALL DEPENDS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/kestrum_msvc_host.exe)
        add_dependencies(kestrum_msvc_host KestrumClient)
        add_test(NAME lib_MsvcHost
                 COMMAND sh -c "\"$@\"; test $? -eq 42" sh ${CMAKE_CROSSCOMPILING_EMULATOR}
                         ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/kestrum_msvc_host.exe)
    endif()
endif()
