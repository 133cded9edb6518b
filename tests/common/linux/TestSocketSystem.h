// The system's socket declarations for the tests' own peers on Linux: the
// BSD names (sockaddr_in, htons, INADDR_LOOPBACK, ...) that the tests and
// tests/common/TestSocket.h use. Found through the include folder the test
// support library gives on this system.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
