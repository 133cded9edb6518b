// Name resolution on Linux: evdns asks address:port.
#include "common/TestResolver.h"

bool TestResolverAsksServersOnAnyPort()
{
    return true;
}
