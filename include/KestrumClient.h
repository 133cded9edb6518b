/* The Kestrum URL cache client library (libKestrumClient.so on Linux,
 * KestrumClient.dll on Windows): the two calls a host makes. Usable from C and
 * C++; any host thread may call both. */
#ifndef KESTRUM_CLIENT_H
#define KESTRUM_CLIENT_H

#if defined(_WIN32)
/* The DLL's exports come from its .def file; both are cdecl whatever the
 * host's default calling convention. */
#define KESTRUM_CLIENT_EXPORT
#define KESTRUM_CLIENT_CALL __cdecl
#elif defined(__GNUC__) || defined(__clang__)
#define KESTRUM_CLIENT_EXPORT __attribute__((visibility("default")))
#define KESTRUM_CLIENT_CALL
#else
#define KESTRUM_CLIENT_EXPORT
#define KESTRUM_CLIENT_CALL
#endif

#ifdef __cplusplus
extern "C"
{
#endif

    /* Returns the response text that the client holds for url, or an empty text;
     * never null. A URL the client does not know yet is registered and answered
     * empty; later calls return the server's response once it has arrived. The
     * first call of a process may take about half a second (it starts the client).
     * The text belongs to the calling thread and stays valid until that thread
     * calls RequestURL again, ends, or the library is unloaded. */
    KESTRUM_CLIENT_EXPORT const char* KESTRUM_CLIENT_CALL RequestURL(const char* url);

    /* Stops the library's background client and waits for it; returns at once
     * when none runs. Call it before unloading the library.
     * On Windows never call it while the loader lock is held: not from a DllMain
     * (a host DLL's DLL_PROCESS_DETACH, say), nor from a destructor of a static
     * object or an atexit function of a DLL, which run inside DllMain. The client
     * thread's exit needs that lock, so the wait would never end. Call it from
     * the host's own code before FreeLibrary. */
    KESTRUM_CLIENT_EXPORT void KESTRUM_CLIENT_CALL StopKestrumClient(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_CLIENT_H */
