// Stop requests on Linux: SIGINT and SIGTERM through one handler of the
// process, installed with sigaction while a catch lives. The handler runs on
// whichever thread the kernel picks and does only async-signal-safe work:
// lock-free atomics, send on the wake socket, and (for a request it must not
// take) what the disposition it found would have done. The catch's thread
// restores that disposition when the catch ends and sends a caught request
// to the process again with kill, so the kernel applies the host's own
// disposition (its handler with its flags and mask, or the default end).
#include "platform/PlatformSignal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform
{

namespace
{

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free,
              "the handler uses only lock-free atomics");

// One stop signal's state, shared by its catch (on the catch's thread) and
// the handler (on any thread).
struct SSignalSlot
{
    explicit SSignalSlot(int signum) : nSignal(signum), previous() {}

    const int nSignal;
    // A catch of the process nOwner holds the signal. A child forked while
    // one did inherits this state, but no catch: its requests are its own.
    std::atomic<bool> bActive{false};
    std::atomic<pid_t> nOwner{0};
    // The sending end of the wake socket while active, else -1.
    std::atomic<int> nWakeFd{-1};
    // Handlers between their look at nWakeFd and their send on it: the catch
    // closes the socket only once there are none.
    std::atomic<int> nInHandler{0};
    std::atomic<bool> bCaught{false};
    // The disposition the handler found when it was installed: what a
    // request goes on to. Written by the catch's thread before the handler
    // is installed over it.
    std::atomic<bool> bPreviousKnown{false};
    struct sigaction previous;
};

SSignalSlot g_slots[] = {SSignalSlot(SIGINT), SSignalSlot(SIGTERM)};

SSignalSlot* SlotOf(int signum)
{
    for (SSignalSlot& slot : g_slots)
        if (slot.nSignal == signum)
            return &slot;
    return nullptr;
}

void OnStopSignal(int signum, siginfo_t* info, void* context);

bool IsOurs(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == OnStopSignal;
}

bool IsIgnored(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// Does what the disposition found would have done with the request, inside
// the handler: a request of a process without a catch (a forked child), or
// one that reached our handler after its catch ended (someone put it back).
void ActAsPrevious(int signum, siginfo_t* info, void* context, const struct sigaction& previous)
{
    if ((previous.sa_flags & SA_SIGINFO) != 0)
    {
        if (previous.sa_sigaction != nullptr && previous.sa_sigaction != OnStopSignal)
            previous.sa_sigaction(signum, info, context);
        return;
    }
    if (previous.sa_handler == SIG_IGN)
        return;
    if (previous.sa_handler == SIG_DFL)
    {
        // The default, with the signal raised again: blocked while this
        // handler runs, it ends the process as soon as the handler returns.
        struct sigaction fallback
        {
        };
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signum, &fallback, nullptr);
        raise(signum);
        return;
    }
    previous.sa_handler(signum);
}

void OnStopSignal(int signum, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    SSignalSlot* slot = SlotOf(signum);
    if (slot != nullptr)
    {
        slot->nInHandler.fetch_add(1);
        const int fd = slot->nWakeFd.load();
        if (slot->bActive.load() && slot->nOwner.load() == getpid() && fd >= 0)
        {
            slot->bCaught.store(true);
            const char byte = 1;
            // A full socket already holds a wake; nothing else can fail here.
            (void)send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            slot->nInHandler.fetch_sub(1);
            errno = savedErrno;
            return;
        }
        slot->nInHandler.fetch_sub(1);
        if (slot->bPreviousKnown.load())
            ActAsPrevious(signum, info, context, slot->previous);
    }
    errno = savedErrno;
}

} // namespace

struct CStopSignalCatch::SState
{
    EStopSignalCatch state = EStopSignalCatch::kFailed;
    SSignalSlot* pSlot = nullptr;
    int nReader = -1;
    int nSender = -1;
};

CStopSignalCatch::CStopSignalCatch(int signum) : m_pState(new SState)
{
    SSignalSlot* slot = SlotOf(signum);
    if (slot == nullptr)
        return;
    if (slot->bActive.load() && slot->nOwner.load() == getpid())
    {
        m_pState->state = EStopSignalCatch::kHeldByAnother;
        return;
    }
    struct sigaction current;
    if (sigaction(signum, nullptr, &current) != 0)
        return;
    // Our handler may be in place already: inherited through fork, or put
    // back by a handler that had replaced it. The disposition it found then
    // is still the one to keep.
    const bool bOursInPlace = IsOurs(current);
    if (!bOursInPlace && IsIgnored(current))
    {
        m_pState->state = EStopSignalCatch::kIgnoredByHost;
        return;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    m_pState->nReader = pair[0];
    m_pState->nSender = pair[1];
    m_pState->pSlot = slot;
    if (!bOursInPlace)
    {
        slot->previous = current;
        slot->bPreviousKnown.store(true);
    }
    slot->bCaught.store(false);
    slot->nOwner.store(getpid());
    slot->nWakeFd.store(m_pState->nSender);
    slot->bActive.store(true);
    m_pState->state = EStopSignalCatch::kCatching;
    if (bOursInPlace)
        return;

    struct sigaction action
    {
    };
    action.sa_sigaction = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    struct sigaction replaced;
    if (sigaction(signum, &action, &replaced) != 0)
    {
        slot->bActive.store(false);
        slot->nWakeFd.store(-1);
        m_pState->state = EStopSignalCatch::kFailed;
        return;
    }
    // Another thread of the host changed the disposition between the look
    // and the install: what it set is the host's choice.
    if (!IsOurs(replaced) && IsIgnored(replaced))
    {
        sigaction(signum, &replaced, nullptr);
        slot->bActive.store(false);
        slot->nWakeFd.store(-1);
        m_pState->state = EStopSignalCatch::kIgnoredByHost;
        return;
    }
    if (!IsOurs(replaced))
        slot->previous = replaced;
}

CStopSignalCatch::~CStopSignalCatch()
{
    SSignalSlot* slot = m_pState->pSlot;
    if (slot != nullptr && m_pState->state == EStopSignalCatch::kCatching)
    {
        // Put back what the handler found, unless the host has put a handler
        // of its own in place of ours meanwhile: that one stays.
        struct sigaction current;
        if (sigaction(slot->nSignal, nullptr, &current) == 0 && IsOurs(current))
            sigaction(slot->nSignal, &slot->previous, nullptr);
        slot->bActive.store(false);
        slot->nWakeFd.store(-1);
        while (slot->nInHandler.load() != 0)
            sched_yield();
        // The caught request, to the disposition now in place: the host's
        // handler runs on one of its threads (never this one, see
        // KeepStopSignalsOffThisThread), or the default ends the process.
        if (slot->bCaught.exchange(false))
            kill(getpid(), slot->nSignal);
    }
    if (m_pState->nSender >= 0)
        close(m_pState->nSender);
    if (m_pState->nReader >= 0)
        close(m_pState->nReader);
}

EStopSignalCatch CStopSignalCatch::State() const
{
    return m_pState->state;
}

SocketHandle CStopSignalCatch::WakeSocket() const
{
    return m_pState->state == EStopSignalCatch::kCatching ? static_cast<SocketHandle>(m_pState->nReader)
                                                          : kInvalidSocket;
}

bool CStopSignalCatch::TakeWake()
{
    if (m_pState->state != EStopSignalCatch::kCatching)
        return false;
    bool bWoken = false;
    char buffer[64];
    for (;;)
    {
        const ssize_t n = recv(m_pState->nReader, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
        {
            bWoken = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return bWoken;
    }
}

bool CStopSignalCatch::Caught() const
{
    return m_pState->state == EStopSignalCatch::kCatching && m_pState->pSlot->bCaught.load();
}

void KeepStopSignalsOffThisThread()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void PrepareStopSignalCatch() {}

void ReleaseStopSignalHandlers()
{
    for (SSignalSlot& slot : g_slots)
    {
        struct sigaction current;
        if (slot.bPreviousKnown.load() && sigaction(slot.nSignal, nullptr, &current) == 0 && IsOurs(current))
            sigaction(slot.nSignal, &slot.previous, nullptr);
    }
}

} // namespace platform
