// Stop requests on Windows: the console's Ctrl+C (SIGINT) and Ctrl+Break
// (SIGTERM) events through one console control handler of the process. The
// console calls the process's handlers on a thread of its own, newest first,
// until one returns TRUE; the last is the system's default, which ends the
// process. Our handler, while a catch holds the event, wakes the catch's
// loop and waits (at most kPassOnWaitMs) until the catch ends, then returns
// FALSE: the handlers the host added before ours run next, or the default.
// Handlers the host adds after ours come first, as the console orders them.
//
// The handler is added once per process and stays while the library is
// loaded: the console holds its own lock while it calls handlers, so adding
// or removing one waits for an event being delivered, and the loop's thread,
// which a host's handler may wait for, must never wait there.
#include "platform/PlatformLock.h"
#include "platform/PlatformSignal.h"

#include <atomic>
#include <csignal>
#include <event2/util.h>
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

namespace platform
{

namespace
{

// How long a Ctrl+C or Ctrl+Break waits for the loop's clean end before the
// host's handlers (or the default end) get it all the same: the loop may be
// held by a callback (a name lookup) for a while.
const DWORD kPassOnWaitMs = 10000;

// Guards the slots between the catches and the console's thread. Never held
// while calling into the console.
StaticLock g_lock = {};

struct SEventSlot
{
    const int nSignal;
    const DWORD dwEvent;
    bool bActive KESTRUM_GUARDED_BY(g_lock) = false;
    SOCKET sender KESTRUM_GUARDED_BY(g_lock) = INVALID_SOCKET;
    // Manual-reset, set when the catch ends.
    HANDLE hPassedOn KESTRUM_GUARDED_BY(g_lock) = nullptr;
    std::atomic<bool> bCaught{false};
};

SEventSlot g_slots[] = {{SIGINT, CTRL_C_EVENT}, {SIGTERM, CTRL_BREAK_EVENT}};

INIT_ONCE g_registerOnce = INIT_ONCE_STATIC_INIT;
std::atomic<bool> g_bRegistered{false};

SEventSlot* SlotOfSignal(int signum)
{
    for (SEventSlot& slot : g_slots)
        if (slot.nSignal == signum)
            return &slot;
    return nullptr;
}

SEventSlot* SlotOfEvent(DWORD dwEvent)
{
    for (SEventSlot& slot : g_slots)
        if (slot.dwEvent == dwEvent)
            return &slot;
    return nullptr;
}

BOOL WINAPI OnConsoleControl(DWORD dwEvent)
{
    SEventSlot* slot = SlotOfEvent(dwEvent);
    if (slot == nullptr)
        return FALSE;
    HANDLE hWait = nullptr;
    {
        CStaticLockGuard guard(g_lock);
        if (slot->bActive)
        {
            slot->bCaught.store(true);
            const char byte = 1;
            send(slot->sender, &byte, 1, 0);
            // Our own handle on the event, which outlives the catch's.
            if (!DuplicateHandle(GetCurrentProcess(), slot->hPassedOn, GetCurrentProcess(), &hWait,
                                 SYNCHRONIZE, FALSE, 0))
                hWait = nullptr;
        }
    }
    if (hWait != nullptr)
    {
        WaitForSingleObject(hWait, kPassOnWaitMs);
        CloseHandle(hWait);
    }
    return FALSE;
}

BOOL CALLBACK RegisterOnce(PINIT_ONCE, PVOID, PVOID*)
{
    g_bRegistered.store(SetConsoleCtrlHandler(OnConsoleControl, TRUE) != FALSE);
    return TRUE;
}

void EnsureRegistered()
{
    InitOnceExecuteOnce(&g_registerOnce, RegisterOnce, nullptr, nullptr);
}

void CloseSocketQuietly(SOCKET s)
{
    if (s != INVALID_SOCKET)
        closesocket(s);
}

} // namespace

struct CStopSignalCatch::SState
{
    EStopSignalCatch state = EStopSignalCatch::kFailed;
    SEventSlot* pSlot = nullptr;
    SOCKET reader = INVALID_SOCKET;
};

CStopSignalCatch::CStopSignalCatch(int signum) : m_pState(new SState)
{
    SEventSlot* slot = SlotOfSignal(signum);
    if (slot == nullptr || !StartSocketLibrary())
        return;
    // Normally added already by the host thread that started this one
    // (PrepareStopSignalCatch).
    EnsureRegistered();
    if (!g_bRegistered.load())
        return;
    {
        CStaticLockGuard guard(g_lock);
        if (slot->bActive)
        {
            m_pState->state = EStopSignalCatch::kHeldByAnother;
            return;
        }
    }
    evutil_socket_t pair[2];
    if (evutil_socketpair(AF_INET, SOCK_STREAM, 0, pair) != 0)
        return;
    const SOCKET reader = static_cast<SOCKET>(pair[0]);
    const SOCKET sender = static_cast<SOCKET>(pair[1]);
    u_long nonBlocking = 1;
    HANDLE hPassedOn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hPassedOn == nullptr || ioctlsocket(reader, FIONBIO, &nonBlocking) != 0 ||
        ioctlsocket(sender, FIONBIO, &nonBlocking) != 0)
    {
        if (hPassedOn != nullptr)
            CloseHandle(hPassedOn);
        CloseSocketQuietly(reader);
        CloseSocketQuietly(sender);
        return;
    }
    // Programs the host starts inherit none of them.
    SetHandleInformation(reinterpret_cast<HANDLE>(reader), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(reinterpret_cast<HANDLE>(sender), HANDLE_FLAG_INHERIT, 0);

    bool bHeld;
    {
        CStaticLockGuard guard(g_lock);
        bHeld = slot->bActive;
        if (!bHeld)
        {
            slot->sender = sender;
            slot->hPassedOn = hPassedOn;
            slot->bCaught.store(false);
            slot->bActive = true;
        }
    }
    if (bHeld)
    {
        CloseHandle(hPassedOn);
        CloseSocketQuietly(reader);
        CloseSocketQuietly(sender);
        m_pState->state = EStopSignalCatch::kHeldByAnother;
        return;
    }
    m_pState->pSlot = slot;
    m_pState->reader = reader;
    m_pState->state = EStopSignalCatch::kCatching;
}

CStopSignalCatch::~CStopSignalCatch()
{
    SEventSlot* slot = m_pState->pSlot;
    if (slot != nullptr)
    {
        // A handler waiting for this end now returns, and the event goes on
        // to the host's handlers or the default.
        CStaticLockGuard guard(g_lock);
        slot->bActive = false;
        SetEvent(slot->hPassedOn);
        CloseHandle(slot->hPassedOn);
        slot->hPassedOn = nullptr;
        CloseSocketQuietly(slot->sender);
        slot->sender = INVALID_SOCKET;
    }
    CloseSocketQuietly(m_pState->reader);
}

EStopSignalCatch CStopSignalCatch::State() const
{
    return m_pState->state;
}

SocketHandle CStopSignalCatch::WakeSocket() const
{
    return m_pState->state == EStopSignalCatch::kCatching ? static_cast<SocketHandle>(m_pState->reader)
                                                          : kInvalidSocket;
}

bool CStopSignalCatch::TakeWake()
{
    if (m_pState->state != EStopSignalCatch::kCatching)
        return false;
    bool bWoken = false;
    char buffer[64];
    while (recv(m_pState->reader, buffer, sizeof(buffer), 0) > 0)
        bWoken = true;
    return bWoken;
}

bool CStopSignalCatch::Caught() const
{
    return m_pState->state == EStopSignalCatch::kCatching && m_pState->pSlot->bCaught.load();
}

void KeepStopSignalsOffThisThread() {}

void PrepareStopSignalCatch()
{
    EnsureRegistered();
}

void ReleaseStopSignalHandlers()
{
    if (g_bRegistered.exchange(false))
        SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

} // namespace platform
