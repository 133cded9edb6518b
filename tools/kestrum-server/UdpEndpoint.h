// The server's UDP socket: reads datagrams with the local address they came to,
// and sends replies from that same address. Owns the descriptor and its read
// event. Event-loop thread only.
#pragma once

#include "ServerCore.h"

#include <event2/event.h>
#include <functional>
#include <string>

class CUdpEndpoint : public IDatagramSink
{
public:
    using DatagramFn = std::function<void(const uint8_t* pData, std::size_t nLen, const CPeer& from)>;

    CUdpEndpoint(event_base* pBase, DatagramFn fnDatagram);
    ~CUdpEndpoint() override;
    CUdpEndpoint(const CUdpEndpoint&) = delete;
    CUdpEndpoint& operator=(const CUdpEndpoint&) = delete;

    // Binds to addr and starts reading. False with *pError set when it cannot.
    bool Open(const sockaddr_in& addr, std::string* pError);

    void SendDatagram(const CPeer& peer, const std::string& bytes) override;

private:
    static void OnReadable(evutil_socket_t fd, short what, void* arg);
    void ReadSome();

    event_base* m_pBase;
    DatagramFn m_fnDatagram;
    int m_nFd = -1;
    event* m_pReadEvent = nullptr;
};
