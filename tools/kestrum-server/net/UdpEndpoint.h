// One UDP socket of the server: reads datagrams in batches (recvmmsg) with the
// local address each came to and the kernel's count of datagrams it dropped,
// and sends in batches (sendmmsg) from that same local address. Several
// endpoints may share one address and port (SO_REUSEPORT), one per worker.
// Owns the descriptor and its read event. Runs on its worker's thread only;
// its counters may be read from any thread.
#pragma once

#include "ServerCore.h"
#include "ServerCounters.h"

#include <event2/event.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

class CUdpEndpoint : public IDatagramSink
{
public:
    static constexpr unsigned kBatch = 32;         // datagrams per system call
    static constexpr unsigned kBatchesPerWake = 8; // then timers get their turn
    static constexpr std::size_t kMaxReceive = 65536;

    using DatagramFn = std::function<void(const uint8_t* pData, std::size_t nLen, const CPeer& from)>;

    // fnDatagram runs for each datagram read; fnBatchDone after each batch, so
    // the owner can send what the batch produced (Flush).
    CUdpEndpoint(event_base* pBase, DatagramFn fnDatagram, std::function<void()> fnBatchDone);
    ~CUdpEndpoint() override;
    CUdpEndpoint(const CUdpEndpoint&) = delete;
    CUdpEndpoint& operator=(const CUdpEndpoint&) = delete;

    // Binds to addr (sharing it with the other endpoints of this process when
    // bReusePort) with a receive buffer of nReceiveBuffer bytes, and starts
    // reading. False with *pError set when it cannot.
    bool Open(const sockaddr_in& addr, bool bReusePort, int nReceiveBuffer, std::string* pError);

    // Queues one datagram; the queue is sent by Flush, or at once when it holds a batch.
    void SendDatagram(const CPeer& peer, const std::string& bytes) override;

    // Writes out the log, then sends every queued datagram.
    void Flush();

    // Whether the receive buffer was set past the system's limit (SO_RCVBUFFORCE,
    // which needs CAP_NET_ADMIN).
    bool BufferForced() const { return m_bBufferForced; }

    const CEndpointCounters& Counters() const { return m_counters; }

private:
    struct COutgoing
    {
        CPeer m_peer;
        std::string m_strBytes;
    };

    static void OnReadable(evutil_socket_t fd, short what, void* arg);
    void ReadSome();
    void SetBuffers(int nReceiveBuffer);

    event_base* m_pBase;
    DatagramFn m_fnDatagram;
    std::function<void()> m_fnBatchDone;
    int m_nFd = -1;
    event* m_pReadEvent = nullptr;
    bool m_bBufferForced = false;
    CEndpointCounters m_counters;

    // Receive batch: one buffer, address and control block per datagram.
    std::unique_ptr<uint8_t[]> m_pRecvData; // kBatch buffers of kMaxReceive bytes, touched only as used
    std::vector<mmsghdr> m_vecRecvMsgs;
    std::vector<iovec> m_vecRecvIov;
    std::vector<sockaddr_in> m_vecRecvAddrs;
    std::vector<std::vector<char>> m_vecRecvControl;

    std::vector<COutgoing> m_vecOut;
    // Send batch, kept from batch to batch so that a flush allocates nothing.
    std::vector<mmsghdr> m_vecSendMsgs;
    std::vector<iovec> m_vecSendIov;
    std::vector<char> m_vecSendControl;
};
