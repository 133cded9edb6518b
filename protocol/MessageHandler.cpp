#include "protocol/MessageHandler.h"

#include "support/DebugLog.h"
#include "transport/KwMessage.h"

#include <cstring>
#include <exception>
#include <string>

CMessageHandler::CMessageHandler(event_base* base)
    : CEasyTimerHolder(base, "CMessageHandler"), m_pSocket(nullptr)
{
}

CMessageHandler::~CMessageHandler() = default;

bool CMessageHandler::OnReceive(CKwMessage* msg)
{
    m_threadChecker.Check();
    if (!msg || !msg->GetBuffer())
        return true;
    const unsigned char* buf = reinterpret_cast<const unsigned char*>(msg->GetBuffer());
    const unsigned type = buf[1] & 0x0F;

    if (type == MSG_Heartbeat)
    {
        uint32_t clientId = 0;
        std::memcpy(&clientId, buf + 2, sizeof(clientId)); // already host order
        OnHeartbeat(clientId, msg->GetAddr());
        return true;
    }
    if (type != MSG_Json)
        return false;

    uint32_t bodyLen = 0;
    std::memcpy(&bodyLen, buf + 10, sizeof(bodyLen));
    if (bodyLen == 0)
        return true;

    // The body text ends at its first zero byte, and in any case at the end
    // of the buffer: a datagram may fill it with no zero after the body.
    const unsigned recvSize = msg->GetRecvSize();
    if (recvSize <= KW_HEADER_SIZE)
        return true;
    const char* body = msg->GetBuffer() + KW_HEADER_SIZE;
    const size_t room = recvSize - KW_HEADER_SIZE;
    const void* zero = std::memchr(body, '\0', room);
    const std::string text(body, zero ? static_cast<const char*>(zero) - body : room);

    Json::Value root;
    bool parsed = false;
    try
    {
        Json::Reader reader;
        parsed = reader.parse(text, root, true);
    }
    catch (const std::exception& e)
    {
        // The reader refuses very deep nesting by throwing; nothing may
        // escape into the event loop.
        DebugLog("Dropped a MSG_Json body the JSON reader refused: %s\n", e.what());
        return true;
    }
    if (!parsed)
    {
        DebugLog("Dropped a MSG_Json body that is not JSON (%u bytes)\n", static_cast<unsigned>(text.size()));
        return true;
    }
    if (root.size() == 0)
        return true;
    try
    {
        OnJsonMessage(msg, root);
    }
    catch (const std::exception& e)
    {
        DebugLog("Dropped a MSG_Json message its handler could not read: %s\n", e.what());
    }
    return true;
}

void CMessageHandler::OnHeartbeat(uint32_t, const platform::SocketAddress*) {}

void CMessageHandler::OnJsonMessage(CKwMessage*, const Json::Value&) {}

void CMessageHandler::OnSendTimeout(CKwTxMessage*) {}

void CMessageHandler::OnAcked(CKwTxMessage*) {}
