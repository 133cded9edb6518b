// CKestrumClientMsgHandler: the client's one protocol handler. Adds the URL
// subscription to sign-in and heartbeat: owns the URL response cache store
// and the subscription timer; lists the wanted URLs to the server and stores
// the responses it pushes. Client thread only.
#pragma once

#include "protocol/PushOrder.h"
#include "protocol/UDPClientMsgHandler.h"
#include "protocol/URLCache.h"

#include <cstddef>
#include <memory>

class CKestrumClientMsgHandler : public CUDPClientMsgHandler
{
public:
    // Largest UDP payload of one IPv4 datagram: no "URLSubReq" goes out larger.
    static constexpr size_t kMaxDatagram = 65507;

    // The store sweeps on base; with a null base nothing expires.
    explicit CKestrumClientMsgHandler(event_base* base);
    ~CKestrumClientMsgHandler() override;

    // Stores the responses of a "URLSubResp" (but not those of a late copy of
    // an older push, see PushOrder.h); every other document is ignored.
    void OnJsonMessage(CKwMessage* msg, const Json::Value& body) override;
    void Start() override;
    // Also forgets the last listing, so the next online period lists
    // everything again, and the order of the previous session's pushes.
    void OnReset(const FSMEvent_t* ev) override;
    // Starts the subscription timer with the heartbeat interval in force.
    void OnOnline(const FSMEvent_t* ev) override;
    void OnOffline(const FSMEvent_t* ev) override;
    // The server took the URL list last sent: the store forgets what it kept
    // of the URLs withdrawn before it.
    void OnAcked(CKwTxMessage* msg) override;

    // The store the local API server reads and fills; owned here.
    CURLCache* GetURLCache() const { return m_pCache.get(); }

    // The subscription timer: while online, sends the URL list when the URL
    // set changed since it was last listed. arg is the handler.
    static void SubscribeTimerCallback(void* arg);

    // The "URLSubReq" document for the cache's URLs: as many as fit one
    // datagram, in ascending byte order (the rest left out with a log line,
    // and counted in *pLeftOut when given). Stamps the listing time.
    static Json::Value BuildURLSubReq(CURLCache& cache, unsigned* pLeftOut = nullptr);

    // What the client's status tells of the subscription.
    uint64_t GetPushesReceived() const { return m_nPushes; }
    uint64_t GetResponsesStored() const { return m_nResponsesStored; }
    // The last "URLSubReq" sent: false before the first one; otherwise its
    // age in seconds, the URLs it listed and those left out.
    bool GetLastList(uint32_t& seconds, unsigned& listed, unsigned& leftOut) const;

    // Whether msg is a "URLSubReq" this handler built.
    static bool IsURLSubReq(const CKwTxMessage& msg);

private:
    void SendURLList();

    CEasyTimer* m_hSubscribeTimer;
    std::unique_ptr<CURLCache> m_pCache;
    CPushOrder m_pushOrder;          // the pushes of this session's last seconds
    uint64_t m_nPushes = 0;          // "URLSubResp" messages handled
    uint64_t m_nResponsesStored = 0; // their elements that reached a URL of the store
    bool m_bListSent = false;
    uint32_t m_nListSentTick = 0; // tick of the timer table
    unsigned m_nListURLs = 0;
    unsigned m_nListLeftOut = 0;
    // The list waiting for its acknowledgement: its sequence number and its
    // listing count in the store.
    bool m_bListPending = false;
    uint16_t m_wListSeq = 0;
    uint64_t m_nListListing = 0;
};
