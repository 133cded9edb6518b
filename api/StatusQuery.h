// Asking the machine's running client for its status from another process,
// without starting a client: the published local API port, then one GET of
// "/Status". Any thread; each call makes its own HTTP exchange.
#pragma once

#include <string>

enum StatusQuery_t
{
    STATUSQ_Answered = 0,  // the document is in the text
    STATUSQ_NoClient,      // no port published, or nobody answers on it
    STATUSQ_NotUnderstood, // a client answered, but without a status document
};

// The status document of the client whose port is published, as it came
// after "APIResult;00;".
StatusQuery_t QueryClientStatus(std::string& document);
