// Cancellation of host threads while they run inside the library (POSIX thread
// cancellation; a platform without it gets no-ops). Each export defers
// cancellation for its whole call and accepts it only at a few blocking waits,
// where the unwind passes through nothing but the library's own frames, whose
// locks and objects release themselves. Any thread may use these; the state is
// the calling thread's own.
#pragma once

namespace platform
{

// Defers cancellation of the calling thread from construction to destruction,
// which restores the thread's own setting. Nests.
class CDeferCancellation
{
public:
    CDeferCancellation();
    ~CDeferCancellation();

    CDeferCancellation(const CDeferCancellation&) = delete;
    CDeferCancellation& operator=(const CDeferCancellation&) = delete;

private:
    int m_nPreviousState;
};

// Inside an outermost deferral: lets a cancellation request act while it
// exists, if the thread accepted cancellation before that deferral. A blocking
// wait of the library (sleep, join) inside it ends by unwinding the thread.
class CCancellationWindow
{
public:
    CCancellationWindow();
    ~CCancellationWindow();

    CCancellationWindow(const CCancellationWindow&) = delete;
    CCancellationWindow& operator=(const CCancellationWindow&) = delete;

private:
    bool m_bOpened;
};

// A pending cancellation request acts here (through a window), if at all.
void CancellationPoint();

} // namespace platform
