/*
 * Runs one asynchronous hiredis connection, from connecting through an optional AUTH to commands
 * and a subscription. A generation number ties the steps together: it goes up on each connect,
 * close and loss, and a pending callback carries the number it was made under, so an answer that
 * belongs to an earlier connection no longer matches and is discarded. Command and Subscribe
 * refuse until the link is up; the AUTH and PING of the login go through Send directly, because
 * they run before that. hiredis enters through the static functions, which find the link in the
 * context's data or in the pending record.
 */
#include "RedisLink.h"

#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

CRedisLink::CRedisLink(event_base* pBase, std::function<void(const std::string&)> fnLost)
    : m_pBase(pBase), m_fnLost(std::move(fnLost))
{
}

CRedisLink::~CRedisLink()
{
    // Freeing a context makes hiredis run its pending callbacks, which read this link's
    // generation, so it has to happen while the members still exist.
    Close();
}

void CRedisLink::SetAuth(std::string user, std::string password, bool bIfNeeded)
{
    m_strUser = std::move(user);
    m_strPassword = std::move(password);
    m_bAuthIfNeeded = bIfNeeded;
}

bool CRedisLink::Connect(const std::string& host, uint16_t port, std::function<void()> fnUp,
                         std::string* pError)
{
    Close();
    redisAsyncContext* pContext = redisAsyncConnect(host.c_str(), port);
    if (pContext == nullptr)
    {
        *pError = "out of memory";
        return false;
    }
    // hiredis can return a context that already holds an error. It is freed here, and the failure
    // is told by the return value alone: fnLost does not run.
    if (pContext->err != 0)
    {
        *pError = pContext->errstr;
        redisAsyncFree(pContext);
        return false;
    }
    // OnConnect and OnDisconnect find the link through this pointer.
    pContext->data = this;
    if (redisLibeventAttach(pContext, m_pBase) != REDIS_OK)
    {
        *pError = "cannot attach to the event loop";
        redisAsyncFree(pContext);
        return false;
    }
    // A peer that vanishes without closing is noticed by the kernel's probes.
    redisEnableKeepAlive(&pContext->c);
    // Set after the attach: hiredis asks for the first write event here, which is how it notices
    // that the connect ended, and it needs the adapter's hooks for that.
    redisAsyncSetConnectCallback(pContext, &CRedisLink::OnConnect);
    redisAsyncSetDisconnectCallback(pContext, &CRedisLink::OnDisconnect);
    ++m_nGeneration;
    m_pContext = pContext;
    m_bUp = false;
    m_bAuthRefused = false;
    m_fnUp = std::move(fnUp);
    return true;
}

void CRedisLink::Close()
{
    if (m_pContext == nullptr)
        return;
    redisAsyncContext* pContext = m_pContext;
    // Cleared before the free, so that an OnDisconnect that hiredis runs during it sees a foreign
    // context and reports no loss.
    m_pContext = nullptr;
    m_bUp = false;
    ++m_nGeneration;
    m_fnSubscribed = nullptr;
    // Inside one of its callbacks hiredis defers the free until the callback
    // returns; the callbacks it still runs then see an old generation.
    redisAsyncFree(pContext);
}

void CRedisLink::Lost(const std::string& why)
{
    // hiredis frees the context itself after this callback.
    m_pContext = nullptr;
    // All state is reset before fnLost runs, so the handler finds the link closed and may call
    // Connect again.
    m_bUp = false;
    ++m_nGeneration;
    m_fnSubscribed = nullptr;
    if (m_fnLost)
        m_fnLost(why);
}

void CRedisLink::OnConnect(const redisAsyncContext* pContext, int status)
{
    auto pLink = static_cast<CRedisLink*>(pContext->data);
    if (pLink->m_pContext != pContext)
        return;
    if (status != REDIS_OK)
    {
        pLink->Lost(pContext->errstr != nullptr ? pContext->errstr : "cannot connect");
        return;
    }
    // The password alone decides: a user name without one sends no AUTH.
    if (!pLink->m_strPassword.empty())
    {
        pLink->Authenticate();
        return;
    }
    pLink->m_bUp = true;
    if (pLink->m_fnUp)
        pLink->m_fnUp();
}

void CRedisLink::Authenticate()
{
    std::vector<std::string> args{"AUTH"};
    if (!m_strUser.empty())
        args.push_back(m_strUser);
    args.push_back(m_strPassword);
    // Sent with Send, as Command refuses while the link is not up. Once sent, OnReply deletes the
    // record.
    auto pPending = new CPending{this, m_nGeneration,
                                 [this](const redisReply* pReply)
                                 {
                                     if (pReply == nullptr)
                                         return; // the loss is told by the disconnection
                                     if (pReply->type != REDIS_REPLY_ERROR)
                                         Authenticated();
                                     else
                                         Refused(std::string(pReply->str, pReply->len));
                                 }};
    if (!Send(args, &CRedisLink::OnReply, pPending))
    {
        // hiredis did not take the callback, so the record is still ours to delete. Close reports
        // nothing, hence the call of fnLost after it.
        delete pPending;
        Close();
        if (m_fnLost)
            m_fnLost("cannot send AUTH");
    }
}

void CRedisLink::Authenticated()
{
    m_bUp = true;
    if (m_fnUp)
        m_fnUp();
}

void CRedisLink::Refused(const std::string& error)
{
    // Holds the error by value, since it may run only after the PING's answer. The flag survives
    // Close and is cleared by the next Connect, so fnLost can still read it.
    auto refuse = [this, error]()
    {
        Close();
        m_bAuthRefused = true;
        if (m_fnLost)
            m_fnLost("AUTH refused: " + error);
    };
    if (!m_bAuthIfNeeded)
    {
        refuse();
        return;
    }
    auto pPending = new CPending{this, m_nGeneration,
                                 [this, refuse](const redisReply* pReply)
                                 {
                                     if (pReply == nullptr)
                                         return;
                                     if (pReply->type == REDIS_REPLY_ERROR)
                                         refuse();
                                     else
                                         Authenticated();
                                 }};
    if (!Send({"PING"}, &CRedisLink::OnReply, pPending))
    {
        delete pPending;
        refuse();
    }
}

void CRedisLink::OnDisconnect(const redisAsyncContext* pContext, int)
{
    auto pLink = static_cast<CRedisLink*>(pContext->data);
    if (pLink->m_pContext != pContext)
        return; // closed by us
    pLink->Lost(pContext->errstr != nullptr && pContext->err != 0 ? pContext->errstr
                                                                  : "the connection was closed");
}

void CRedisLink::OnReply(redisAsyncContext*, void* pReply, void* pPrivate)
{
    auto pPending = static_cast<CPending*>(pPrivate);
    CRedisLink* pLink = pPending->m_pLink;
    // When a connection fails by itself, hiredis answers its commands with null before it tells
    // the disconnection: the generation still matches and fn gets the null. After Close the number
    // has moved on and fn is dropped.
    ReplyFn fn = pPending->m_nGeneration == pLink->m_nGeneration ? std::move(pPending->m_fn) : nullptr;
    delete pPending;
    if (fn)
        fn(static_cast<const redisReply*>(pReply));
}

void CRedisLink::OnSubscribeReply(redisAsyncContext*, void* pReply, void* pPrivate)
{
    auto pPending = static_cast<CPending*>(pPrivate);
    CRedisLink* pLink = pPending->m_pLink;
    if (pPending->m_nGeneration != pLink->m_nGeneration || pReply == nullptr || !pLink->m_fnSubscribed)
        return;
    // A copy: the function may close the link, which clears the original.
    ReplyFn fn = pLink->m_fnSubscribed;
    fn(static_cast<const redisReply*>(pReply));
}

bool CRedisLink::Send(const std::vector<std::string>& args,
                      void (*fnCallback)(redisAsyncContext*, void*, void*), void* pPrivate)
{
    // Pointers with lengths keep arguments with zero bytes or spaces whole. hiredis copies them
    // into its output buffer, so the vectors need to live only for the call.
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    argv.reserve(args.size());
    lengths.reserve(args.size());
    for (const std::string& arg : args)
    {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    return redisAsyncCommandArgv(m_pContext, fnCallback, pPrivate, static_cast<int>(argv.size()), argv.data(),
                                 lengths.data()) == REDIS_OK;
}

bool CRedisLink::Command(const std::vector<std::string>& args, ReplyFn fn)
{
    if (!IsUp())
        return false;
    auto pPending = new CPending{this, m_nGeneration, std::move(fn)};
    if (!Send(args, &CRedisLink::OnReply, pPending))
    {
        delete pPending;
        return false;
    }
    return true;
}

bool CRedisLink::Subscribe(const std::string& channel, ReplyFn fn)
{
    if (!IsUp())
        return false;
    m_fnSubscribed = std::move(fn);
    // A member and not a heap record: hiredis passes the same pointer with each message, so no
    // single reply could delete it. A second Subscribe replaces the first one's function.
    m_subscription = CPending{this, m_nGeneration, nullptr};
    return Send({"SUBSCRIBE", channel}, &CRedisLink::OnSubscribeReply, &m_subscription);
}
