// Reads the "url" and "clientid" parameters of a local API request target under the strict
// URI grammar. Stateless; any thread.
//
// A request is usable only when the whole target is a well-formed URI, every parameter of its
// query has a key and "=", both parameters are present (keys matched without regard to case,
// the first of each wins) with non-empty values, and the query holds no escaped NUL ("%00"),
// which would otherwise silently cut a value short and name another URL. Values are decoded
// ("+" is a space, "%XX" a byte); keys are compared as sent.
#pragma once

#include <string>

// True with both values decoded into url and clientId; false leaves both empty. Targets in
// origin form ("/path?query#fragment") are read in one pass here; any other form is handed to
// ReadLocalApiParamsWithLibevent.
bool ReadLocalApiParams(const char* target, std::string& url, std::string& clientId);

// The same reading done by libevent's strict query parser (evhttp_parse_query): slower, since it
// parses the URI again and builds a list of every parameter, and the reference the one-pass
// reader is checked against.
bool ReadLocalApiParamsWithLibevent(const char* target, std::string& url, std::string& clientId);
