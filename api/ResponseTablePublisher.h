// CResponseTablePublisher owns the client's shared response table: the named
// section beside the listen-port record (same scope, same trust rule), the
// publisher's claim on it, and the writer that mirrors the URL cache store
// into it as the store's sink. The store is not owned and must outlive it.
// Client thread only (the store calls it inside its own operations).
#pragma once

#include "protocol/URLCacheSink.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform
{
struct ShmSection;
}
class CResponseTableWriter;
class CURLCache;

// The base name of the table's section, beside kListenPortRecordName.
extern const char kResponseTableName[];

class CResponseTablePublisher final : public CURLCacheSink
{
public:
    // Seconds a host thread may answer a URL from the table after its last
    // exchange with the local API for that URL; the store keeps idle callers
    // this much longer while the table is published.
    static constexpr int64_t kMemoryHitWindow = 60;

    // capacity: the section's size in bytes (see GetSettingResponseTableBytes).
    CResponseTablePublisher(CURLCache* cache, uint64_t capacity, unsigned short port);
    ~CResponseTablePublisher();

    CResponseTablePublisher(const CResponseTablePublisher&) = delete;
    CResponseTablePublisher& operator=(const CResponseTablePublisher&) = delete;

    // Publishes the table in the machine-wide scope or this user's, filled
    // with what the store holds now; from then on every change of the store
    // reaches it before the store's operation returns. False (logged) when no
    // trusted section can be had or another live publisher holds it.
    bool Publish(bool bMachineWide);
    // Readers stop answering from the table at once; the claim is given up.
    void Withdraw();

    bool IsPublished() const { return m_pWriter != nullptr; }
    uint64_t GetCapacity() const { return m_nCapacity; }
    uint64_t GetBytesUsed() const;
    uint64_t GetEntries() const;
    // Responses that were served by the local API alone because they did
    // not fit (since this client started).
    uint64_t GetNotFitted() const { return m_nNotFitted; }
    // The section's system name while published, else empty.
    const std::string& GetObjectName() const { return m_strObjectName; }

    // CURLCacheSink
    void OnResponse(const std::string& url, const std::string& response, uint64_t* pHint) override;
    void Expect(uint64_t hint) override;
    void OnURLGone(const std::string& url) override;
    void OnCallerLeft() override;

private:
    platform::ShmSection* OpenSection(const std::string& name, bool bMachineWide);

    CURLCache* m_pCache; // not owned
    uint64_t m_nCapacity;
    unsigned short m_nPort;
    platform::ShmSection* m_pSection = nullptr; // owned, with the claim, while published
    std::unique_ptr<CResponseTableWriter> m_pWriter;
    std::string m_strObjectName;
    uint64_t m_nNotFitted = 0;
};
