// CStatusSource: what the local API's "/Status" path asks for the client's
// status document. The service assembly implements it over the objects it
// built; the local API neither owns it nor knows what is inside. Client
// thread only.
#pragma once

#include <string>

class CStatusSource
{
public:
    // The status as one compact JSON document ending in a line feed.
    virtual void WriteStatus(std::string& out) = 0;

protected:
    // Never destroyed through this interface.
    ~CStatusSource() = default;
};
