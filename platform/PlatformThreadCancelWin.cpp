// Windows has no cancellation of threads that unwinds them (TerminateThread
// runs nothing of theirs), so the deferrals and windows here do nothing and a
// host thread inside the library is never cancelled there.
#include "platform/PlatformThreadCancel.h"

namespace platform
{

CDeferCancellation::CDeferCancellation() : m_nPreviousState(0) {}

CDeferCancellation::~CDeferCancellation() {}

CCancellationWindow::CCancellationWindow() : m_bOpened(false) {}

CCancellationWindow::~CCancellationWindow() {}

void CancellationPoint() {}

} // namespace platform
