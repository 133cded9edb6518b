// The system's socket declarations for the tests' own peers on Windows:
// Winsock 2 carries the same BSD names (sockaddr_in, htons, INADDR_LOOPBACK,
// socklen_t, ...). Found through the include folder the test support library
// gives on this system. Before any windows.h, which would bring in the old
// winsock.h.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
