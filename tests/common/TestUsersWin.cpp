// Users on Windows: none that the tests may act as (wine runs everything as
// one user), and no set-user-id programs.
#include "common/TestUsers.h"

bool TestCanActAsOtherUsers()
{
    return false;
}

bool TestCanStartPrivileged()
{
    return false;
}

bool TestProcessIsPrivileged()
{
    return false;
}

unsigned TestEffectiveUserId()
{
    return 0;
}

int TestRunAsUser(unsigned, const std::function<int()>&, unsigned)
{
    return -1;
}

bool TestSystemForks()
{
    return false;
}

bool TestGiveToUser(const std::string&, unsigned)
{
    return false;
}
