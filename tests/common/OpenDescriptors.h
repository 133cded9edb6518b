// Counts the descriptors a test process has open, to show that something
// closed everything it opened. On Windows the process's handles take the
// place of descriptors and its sockets are found among them.
// OpenDescriptorsLinux.cpp and OpenDescriptorsWin.cpp beside it.
#pragma once

// Open descriptors (handles) of this process; only its sockets when
// socketsOnly. -1 when they cannot be listed.
int OpenDescriptors(bool socketsOnly = false);

// Sockets of this process connected to 127.0.0.1:port (the client ends of
// connections to a server on that port).
int ConnectionsTo(unsigned short port);
