// Stop requests on Windows: the console's Ctrl+C (SIGINT) and Ctrl+Break
// (SIGTERM) events. The host's handlers are console control handlers: one
// added when this program starts (for handlers "from the start"), and one
// added at construction for a handler "added now". A request is sent the way
// the console delivers one: a new thread of the process runs the system's
// control routine (kernelbase's CtrlRoutine) with the event, which calls the
// process's handlers, newest first.
#include "common/TestSignals.h"

#include <atomic>
#include <csignal>
#include <windows.h>

namespace
{

struct SHostHandlerSlot
{
    std::atomic<bool> bActive{false};
    std::atomic<bool> bAddedNow{false};
    std::atomic<int> nCount{0};
    std::atomic<const volatile uint32_t*> pWord{nullptr};
    std::atomic<uint32_t> nNoted{0xFFFFFFFFu};
};

SHostHandlerSlot g_slots[2];

SHostHandlerSlot* SlotOfEvent(DWORD type)
{
    return type == CTRL_C_EVENT ? &g_slots[0] : type == CTRL_BREAK_EVENT ? &g_slots[1] : nullptr;
}

SHostHandlerSlot* SlotOf(int sig)
{
    return SlotOfEvent(sig == SIGINT ? CTRL_C_EVENT : sig == SIGTERM ? CTRL_BREAK_EVENT : 0xFFFFFFFFu);
}

// Counts a request for an active handler of that place; TRUE: handled.
BOOL Take(DWORD type, bool addedNow)
{
    SHostHandlerSlot* slot = SlotOfEvent(type);
    if (slot == nullptr || !slot->bActive.load() || slot->bAddedNow.load() != addedNow)
        return FALSE;
    const volatile uint32_t* word = slot->pWord.load();
    uint32_t none = 0xFFFFFFFFu;
    if (word != nullptr)
        slot->nNoted.compare_exchange_strong(none, *word);
    slot->nCount.fetch_add(1);
    return TRUE;
}

BOOL WINAPI OnControlFromTheStart(DWORD type)
{
    return Take(type, false);
}

BOOL WINAPI OnControlAddedNow(DWORD type)
{
    return Take(type, true);
}

// Added before main, so before anything the library adds.
[[maybe_unused]] const bool g_bFromTheStartAdded =
    SetConsoleCtrlHandler(OnControlFromTheStart, TRUE) != FALSE;

typedef DWORD(WINAPI* ControlRoutine)(void*);

ControlRoutine SystemControlRoutine()
{
    HMODULE module = GetModuleHandleW(L"kernelbase.dll");
    FARPROC found = module != nullptr ? GetProcAddress(module, "CtrlRoutine") : nullptr;
    if (found == nullptr && (module = GetModuleHandleW(L"kernel32.dll")) != nullptr)
        found = GetProcAddress(module, "CtrlRoutine");
    return reinterpret_cast<ControlRoutine>(reinterpret_cast<void*>(found));
}

// Whether this program runs under wine (its ntdll says so).
bool UnderWine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace

CTestHostStopHandler::CTestHostStopHandler(int sig, ETestHandlerPlace place) : m_nSignal(sig), m_place(place)
{
    SHostHandlerSlot* slot = SlotOf(sig);
    if (slot == nullptr)
        return;
    slot->nCount.store(0);
    slot->pWord.store(nullptr);
    slot->nNoted.store(0xFFFFFFFFu);
    slot->bAddedNow.store(place == ETestHandlerPlace::kAddedNow);
    slot->bActive.store(true);
    if (place == ETestHandlerPlace::kAddedNow)
        SetConsoleCtrlHandler(OnControlAddedNow, TRUE);
}

CTestHostStopHandler::~CTestHostStopHandler()
{
    SHostHandlerSlot* slot = SlotOf(m_nSignal);
    if (slot == nullptr)
        return;
    slot->bActive.store(false);
    slot->pWord.store(nullptr);
    if (m_place == ETestHandlerPlace::kAddedNow)
        SetConsoleCtrlHandler(OnControlAddedNow, FALSE);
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
    if (sig == SIGINT)
        SetConsoleCtrlHandler(nullptr, FALSE);
}

bool TestCanIgnoreStopRequest(int sig)
{
    return sig == SIGINT;
}

void TestIgnoreStopRequest(int sig)
{
    if (sig == SIGINT)
        SetConsoleCtrlHandler(nullptr, TRUE);
}

bool TestCanBlockStopRequest(int)
{
    return false;
}

void TestBlockStopRequest(int) {}

bool TestTakeBlockedStopRequest(int, int)
{
    return false;
}

bool TestSendStopRequestToSelf(int sig)
{
    ControlRoutine routine = SystemControlRoutine();
    if (routine == nullptr || (sig != SIGINT && sig != SIGTERM))
        return false;
    const ULONG_PTR type = sig == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
    HANDLE thread = CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(type), 0, nullptr);
    if (thread == nullptr)
        return false;
    CloseHandle(thread);
    return true;
}

int TestLibeventSignalOf(int sig)
{
    return sig == SIGTERM ? SIGBREAK : sig;
}

bool TestLibeventSeesStopRequest(int sig)
{
    return sig == SIGINT || !UnderWine();
}

bool TestSecondStopRequestReachesABusyHandler()
{
    return false;
}

int TestSpareSignal()
{
    return SIGFPE;
}
