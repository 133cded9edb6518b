// Name resolution on Windows: DnsQuery_W asks port 53 only.
#include "common/TestResolver.h"

bool TestResolverAsksServersOnAnyPort()
{
    return false;
}
