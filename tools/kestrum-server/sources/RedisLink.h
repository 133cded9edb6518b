// One connection to Redis on an event loop (the server's main loop): hiredis's
// asynchronous context attached to the loop through hiredis's libevent
// adapter. Owns the context; used on the loop's thread only.
//
// hiredis calls back from inside its own read handling and frees a context
// only once its callback returns, so a link is never destroyed from one of its
// callbacks: Close() it there and destroy it later. Callbacks of a closed or
// replaced connection are dropped, never called.
//
// Given credentials, each connection sends AUTH first and counts as up only
// once Redis accepted them; a refusal is a loss whose reason says so
// (AuthRefused()), and the password never appears in a reason.
#pragma once

#include <cstdint>
#include <event2/event.h>
#include <functional>
#include <string>
#include <vector>

struct redisAsyncContext;
struct redisReply;

class CRedisLink
{
public:
    // The reply, or null when the connection went down before it came.
    using ReplyFn = std::function<void(const redisReply*)>;

    // fnLost runs once when an open or opening connection fails (with hiredis's
    // reason), never after Close().
    CRedisLink(event_base* pBase, std::function<void(const std::string&)> fnLost);
    ~CRedisLink();
    CRedisLink(const CRedisLink&) = delete;
    CRedisLink& operator=(const CRedisLink&) = delete;

    // The credentials of every later connection (an empty password: no AUTH).
    // With bIfNeeded a refusal is checked with a PING without them: a server
    // that answers it needs none (a Sentinel without a password, while the
    // credentials are Redis's), and the connection goes on without.
    void SetAuth(std::string user, std::string password, bool bIfNeeded = false);

    // Whether the last loss was Redis refusing the credentials.
    bool AuthRefused() const { return m_bAuthRefused; }

    // Starts connecting (the host name is resolved on the spot, blocking);
    // fnUp runs once connected. False with the reason when it cannot start.
    bool Connect(const std::string& host, uint16_t port, std::function<void()> fnUp, std::string* pError);

    // Sends one command; fn runs once with its reply. False when not connected.
    bool Command(const std::vector<std::string>& args, ReplyFn fn);

    // SUBSCRIBE: fn runs for the confirmation and for every message after it.
    bool Subscribe(const std::string& channel, ReplyFn fn);

    // Drops the connection and every callback waiting on it. Safe in a callback.
    void Close();

    bool IsOpen() const { return m_pContext != nullptr; }
    bool IsUp() const { return m_pContext != nullptr && m_bUp; }

private:
    struct CPending
    {
        CRedisLink* m_pLink;
        uint64_t m_nGeneration;
        ReplyFn m_fn;
    };

    void Authenticate();
    void Authenticated();
    void Refused(const std::string& error);
    static void OnConnect(const redisAsyncContext* pContext, int status);
    static void OnDisconnect(const redisAsyncContext* pContext, int status);
    static void OnReply(redisAsyncContext* pContext, void* pReply, void* pPrivate);
    static void OnSubscribeReply(redisAsyncContext* pContext, void* pReply, void* pPrivate);
    bool Send(const std::vector<std::string>& args, void (*fnCallback)(redisAsyncContext*, void*, void*),
              void* pPrivate);
    void Lost(const std::string& why);

    event_base* m_pBase;
    std::function<void(const std::string&)> m_fnLost;
    std::function<void()> m_fnUp;
    redisAsyncContext* m_pContext = nullptr; // owned until hiredis frees it after a failure
    bool m_bUp = false;
    bool m_bAuthRefused = false;
    bool m_bAuthIfNeeded = false;
    std::string m_strUser;
    std::string m_strPassword;
    uint64_t m_nGeneration = 0; // one per connection; older callbacks are dropped
    ReplyFn m_fnSubscribed;
    CPending m_subscription{nullptr, 0, {}};
};
