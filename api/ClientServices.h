// RunClientServices is the whole life of the client on the client thread: it
// builds every service on the thread's event base, publishes the local API
// port, runs the loop, withdraws the port and tears down in reverse order.
// Client thread only.
#pragma once

struct event_base;

// The listen-port record's name, shared by the publisher and FindListenPort.
extern const char kListenPortRecordName[];

// Returns when the loop has ended and every object it made has been destroyed.
// A null base returns at once.
void RunClientServices(event_base* base);
