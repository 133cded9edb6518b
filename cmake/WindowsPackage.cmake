# The Windows zip (cpack in a Windows build tree): KestrumClient.dll and
# kestrum-get.exe in bin/, both import libraries and the .def file in lib/,
# the header in include/, README.txt on top. Included for Windows targets only.
install(TARGETS KestrumClient
    RUNTIME DESTINATION bin
    ARCHIVE DESTINATION lib
    PUBLIC_HEADER DESTINATION include)
install(FILES ${KESTRUM_MSVC_IMPORT_LIB} ${KESTRUM_DEF_FILE} DESTINATION lib)
install(TARGETS kestrum-get RUNTIME DESTINATION bin)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows-readme.txt.in ${CMAKE_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME KestrumClient)
set(CPACK_PACKAGE_VENDOR "Kestrum")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME KestrumClient-${PROJECT_VERSION}-win${KESTRUM_WIN_BITS})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
include(CPack)
