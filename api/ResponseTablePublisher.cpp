/*
 * Copies the responses of a URL cache into a named shared memory section, from which host threads
 * in other processes answer without asking the local API. Publish opens and claims the section,
 * maps it, and only then registers with the cache, which from there on drives the table through
 * the On... callbacks and Expect. Withdraw undoes this in reverse and also runs from the
 * destructor. The callbacks do nothing while there is no writer.
 */
#include "api/ResponseTablePublisher.h"

#include "api/SharedMemInt.h"
#include "platform/PlatformSharedMem.h"
#include "platform/PlatformThread.h"
#include "protocol/URLCache.h"
#include "support/DebugLog.h"
#include "support/ResponseTable.h"

// The reading side builds its global and local names from this same constant, so both sides change
// together.
const char kResponseTableName[] = "KestrumClientResponses";

// The cache is not owned. It must outlive a published table, because Withdraw, and so the
// destructor, still calls it.
CResponseTablePublisher::CResponseTablePublisher(CURLCache* cache, uint64_t capacity, unsigned short port)
    : m_pCache(cache), m_nCapacity(capacity), m_nPort(port)
{
}

CResponseTablePublisher::~CResponseTablePublisher()
{
    Withdraw();
}

// Returns a section already claimed, which the caller must close, or null with nothing left open.
platform::ShmSection* CResponseTablePublisher::OpenSection(const std::string& name, bool bMachineWide)
{
    const platform::ShmScope scope = bMachineWide ? platform::SHM_SCOPE_MACHINE : platform::SHM_SCOPE_USER;
    platform::ShmSection* section =
        platform::ShmCreate(name.c_str(), scope, static_cast<size_t>(m_nCapacity));
    if (section == nullptr)
    {
        // A table left by an earlier client (or one that is still running).
        int error = 0;
        section = platform::ShmOpenExisting(name.c_str(), scope, &error);
        if (section == nullptr)
        {
            DebugLog("Response table: cannot open %s, not published\n", name.c_str());
            return nullptr;
        }
    }
    std::string why;
    if (!platform::ShmIsWritable(section) || !platform::ShmIsTrusted(section, &why))
    {
        // The write test comes first and gives no reason, so an empty text here means that test
        // failed.
        DebugLog("Response table: refused %s, %s is not trusted; not published\n", name.c_str(),
                 why.empty() ? "read-only access" : why.c_str());
        platform::ShmClose(section);
        return nullptr;
    }
    if (!platform::ShmIsClaimTrusted(section, &why) || !platform::ShmClaim(section))
    {
        DebugLog("Response table: %s is held by another publisher; not published\n", name.c_str());
        platform::ShmClose(section);
        return nullptr;
    }
    return section;
}

bool CResponseTablePublisher::Publish(bool bMachineWide)
{
    // A second call keeps the table as it is, even if it asks for the other scope.
    if (m_pWriter)
        return true;
    ResponseTable::SGeometry geometry;
    if (!ResponseTable::GeometryFor(m_nCapacity, &geometry))
        return false;
    const std::string name = bMachineWide ? CSharedMemInt::GlobalName(kResponseTableName)
                                          : CSharedMemInt::LocalName(kResponseTableName);
    platform::ShmSection* section = OpenSection(name, bMachineWide);
    if (section == nullptr)
        return false;
    // A section an earlier client made smaller than this capacity grows
    // (Linux) or is refused (a Windows section keeps its size).
    void* view = platform::ShmMap(section, static_cast<size_t>(m_nCapacity));
    if (view == nullptr)
    {
        DebugLog("Response table: cannot map %llu bytes of %s; not published\n",
                 static_cast<unsigned long long>(m_nCapacity), name.c_str());
        platform::ShmClose(section);
        return false;
    }
    std::unique_ptr<CResponseTableWriter> writer(new CResponseTableWriter(
        view, static_cast<size_t>(m_nCapacity), geometry, platform::CurrentProcessId(), m_nPort));
    if (!writer->IsValid())
    {
        platform::ShmClose(section);
        return false;
    }
    // The writer must be in place before SetSink: OnResponse drops whatever arrives without one,
    // and the first fill would be lost.
    m_pSection = section;
    m_pWriter = std::move(writer);
    m_strObjectName = name;
    m_pCache->SetSink(this); // fills the table with what the store holds
    m_pCache->SetIdleGrace(kMemoryHitWindow);
    // Last, since readers refuse a table that is not marked published and so never start on a
    // half-filled one.
    m_pWriter->SetPublished(true);
    DebugLog("Response table published in %s: %llu bytes, %u slots\n", name.c_str(),
             static_cast<unsigned long long>(m_nCapacity), static_cast<unsigned>(geometry.m_nSlots));
    return true;
}

void CResponseTablePublisher::Withdraw()
{
    if (!m_pWriter)
        return;
    // Readers are turned away first, then the cache stops calling, and the writer goes before the
    // section whose mapping it uses.
    m_pWriter->SetPublished(false);
    m_pCache->SetSink(nullptr);
    // Hosts whose last exchange is up to a minute old still answered from
    // the table until now; the grace stays, so none of them is swept early.
    m_pWriter.reset();
    platform::ShmClose(m_pSection); // also gives up the claim
    m_pSection = nullptr;
    m_strObjectName.clear();
}

uint64_t CResponseTablePublisher::GetBytesUsed() const
{
    return m_pWriter ? m_pWriter->GetBytesUsed() : 0;
}

uint64_t CResponseTablePublisher::GetEntries() const
{
    return m_pWriter ? m_pWriter->GetEntries() : 0;
}

void CResponseTablePublisher::OnResponse(const std::string& url, const std::string& response, uint64_t* pHint)
{
    // A response that does not fit is only counted; the cache is not told.
    if (m_pWriter && !m_pWriter->Put(url, response, pHint))
        ++m_nNotFitted;
}

void CResponseTablePublisher::Expect(uint64_t hint)
{
    if (m_pWriter)
        m_pWriter->Prefetch(hint);
}

void CResponseTablePublisher::OnURLGone(const std::string& url)
{
    if (m_pWriter)
        m_pWriter->Remove(url);
}

void CResponseTablePublisher::OnCallerLeft()
{
    // Hosts compare this count with their notes: one taken at 4 fails once the count is 5, so that
    // URL's next request goes to the local API.
    if (m_pWriter)
        m_pWriter->NoteWithdrawal();
}
