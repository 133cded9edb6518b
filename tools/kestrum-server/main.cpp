// kestrum-server: the reference Kestrum cache server.
#include "ServerApp.h"
#include "ServerOptions.h"
#include "support/Settings.h"

#include <cstdio>

int main(int argc, char** argv)
{
    CServerOptions options;
    std::string error;
    switch (ParseServerOptions(argc, argv, GetSettingSigninAddend(), &options, &error))
    {
    case EParseResult::Help:
        std::fputs(ServerUsage(), stdout);
        return 0;
    case EParseResult::Version:
        std::fputs(ServerVersion(), stdout);
        return 0;
    case EParseResult::Error:
        std::fprintf(stderr, "kestrum-server: %s\nTry 'kestrum-server --help'.\n", error.c_str());
        return 2;
    case EParseResult::Run:
        break;
    }
    CServerApp app(options);
    return app.Run();
}
