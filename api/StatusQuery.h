// Asking the machine's running client for its status from another process,
// without starting a client: the published local API port, then one GET of
// "/Status" with a short time-out of its own and no retries, so a health
// check of a hung client ends in seconds. Any thread; each call makes its own
// HTTP exchange.
#pragma once

#include <string>

enum StatusQuery_t
{
    STATUSQ_Answered = 0,  // the document is in the text
    STATUSQ_NoClient,      // no port published, or nobody answers on it
    STATUSQ_NotUnderstood, // a client answered, but without a status document
    STATUSQ_TimedOut,      // a port is published, but no answer came within the time-out
};

// How long a status query waits for its answer unless told otherwise.
const long kStatusQueryTimeoutMs = 5000;

// The status document of the client whose port is published, as it came
// after "APIResult;00;", asked once and waited for at most timeoutMs.
StatusQuery_t QueryClientStatus(std::string& document, long timeoutMs = kStatusQueryTimeoutMs);
