// Stop requests on Linux: SIGINT and SIGTERM, the host's handler installed
// with sigaction, the request sent with kill.
#include "common/TestSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace
{

// The state of the host handler of one signal: plain atomics, read and
// written in the handler itself.
struct SHostHandlerSlot
{
    std::atomic<int> nCount{0};
    // Null while no word is to be noted.
    std::atomic<const volatile uint32_t*> pWord{nullptr};
    // 0xFFFFFFFF means that nothing has been noted yet.
    std::atomic<uint32_t> nNoted{0xFFFFFFFFu};
    // Filled by the constructor's sigaction and put back by the destructor.
    struct sigaction previous;
};

// Global, because a signal handler gets only the signal number and no object; index 0 is SIGINT, 1
// is SIGTERM.
SHostHandlerSlot g_slots[2];

SHostHandlerSlot* SlotOf(int sig)
{
    return sig == SIGINT ? &g_slots[0] : sig == SIGTERM ? &g_slots[1] : nullptr;
}

void OnHostStopRequest(int sig)
{
    SHostHandlerSlot* slot = SlotOf(sig);
    if (slot == nullptr)
        return;
    const volatile uint32_t* word = slot->pWord.load();
    // The exchange succeeds only while nNoted still holds this value, so once a value such as 8080
    // is noted, later requests leave it alone.
    uint32_t none = 0xFFFFFFFFu;
    if (word != nullptr)
        slot->nNoted.compare_exchange_strong(none, *word);
    // Counted after the noting, so whoever sees a Count of 1 also finds the noted word.
    slot->nCount.fetch_add(1);
}

} // namespace

CTestHostStopHandler::CTestHostStopHandler(int sig, ETestHandlerPlace place) : m_nSignal(sig), m_place(place)
{
    SHostHandlerSlot* slot = SlotOf(sig);
    if (slot == nullptr)
        return;
    // Reset before sigaction, since a request may arrive as soon as the handler is installed.
    slot->nCount.store(0);
    slot->pWord.store(nullptr);
    slot->nNoted.store(0xFFFFFFFFu);
    struct sigaction action
    {
    };
    action.sa_handler = OnHostStopRequest;
    sigemptyset(&action.sa_mask);
    // Restartable system calls interrupted by the handler are resumed and do not fail with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, &slot->previous);
}

CTestHostStopHandler::~CTestHostStopHandler()
{
    SHostHandlerSlot* slot = SlotOf(m_nSignal);
    if (slot == nullptr)
        return;
    // The former action goes back first; only then is the word dropped.
    sigaction(m_nSignal, &slot->previous, nullptr);
    slot->pWord.store(nullptr);
}

int CTestHostStopHandler::Count() const
{
    SHostHandlerSlot* slot = SlotOf(m_nSignal);
    return slot != nullptr ? slot->nCount.load() : 0;
}

void CTestHostStopHandler::NoteWordWhenCalled(const volatile uint32_t* word)
{
    SHostHandlerSlot* slot = SlotOf(m_nSignal);
    if (slot != nullptr)
        slot->pWord.store(word);
}

uint32_t CTestHostStopHandler::NotedWord() const
{
    SHostHandlerSlot* slot = SlotOf(m_nSignal);
    return slot != nullptr ? slot->nNoted.load() : 0xFFFFFFFFu;
}

void TestUseDefaultForStopRequest(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // Changes the calling thread's mask only; other threads keep theirs.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool TestCanIgnoreStopRequest(int)
{
    return true;
}

void TestIgnoreStopRequest(int sig)
{
    signal(sig, SIG_IGN);
}

bool TestCanBlockStopRequest(int)
{
    return true;
}

void TestBlockStopRequest(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // Threads created by this one afterwards inherit the block. A thread that leaves sig unblocked
    // could still receive it in place of sigtimedwait.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool TestTakeBlockedStopRequest(int sig, int ms)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // Split into seconds and nanoseconds: 1500 ms gives 1 and 500000000.
    timespec timeout{ms / 1000, (ms % 1000) * 1000000L};
    int got;
    // EINTR means that another signal's handler ran, so the wait is taken up again. A timeout
    // leaves got at -1 and the result false.
    while ((got = sigtimedwait(&set, nullptr, &timeout)) < 0 && errno == EINTR)
    {
    }
    return got == sig;
}

bool TestSendStopRequestToSelf(int sig)
{
    return kill(getpid(), sig) == 0;
}

int TestLibeventSignalOf(int sig)
{
    return sig;
}

bool TestLibeventSeesStopRequest(int)
{
    return true;
}

bool TestSecondStopRequestReachesABusyHandler()
{
    return true;
}

int TestSpareSignal()
{
    return SIGUSR1;
}
