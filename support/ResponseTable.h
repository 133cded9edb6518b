// The response table: the responses the client thread holds, laid out in one
// block of shared memory that one writer fills and any number of readers in
// other processes copy from without a lock. The layout has fixed-width fields
// and offsets only (no pointers), so 32- and 64-bit readers share one table.
//
// CResponseTableWriter owns nothing but its bookkeeping (its own copy of every
// slot, the free blocks of the data area); the memory belongs to whoever
// mapped it. One thread writes (the client thread). The writer never reads a
// slot back from shared memory: it goes by its own copy, so what another
// process scribbles there never steers where it writes. CResponseTableReader functions may run on any thread,
// over any bytes at all: every field a reader takes from the table is checked
// against the mapping before use, probing and retries are bounded, and a slot
// copied while its writer changed it is never handed out.
//
// Layout (little-endian; offsets from the start of the block):
//   header, 128 bytes:
//     0 u32 magic "KRT1"      4 u32 layout version     8 u32 header size
//    12 u32 slot size        16 u64 block size        24 u32 slot count (a power of two)
//    28 u32 probe limit      32 u64 slots offset      40 u64 data offset
//    48 u64 data size        56 u32 generation (odd while the writer lays the table out afresh)
//    60 u32 published (1 while the publisher serves the table)
//    64 u32 withdrawals (raised whenever a caller withdraws from a URL)
//    68 u32 publisher's process id  72 u32 publisher's local API port
//   slots, slot count x 64 bytes, each:
//     0 u32 sequence (odd while the writer changes the slot)  4 u32 state (0 empty, 1 used)
//     8 u64 hash of the URL  16 u64 record offset (in the data area)
//    24 u32 URL length       28 u32 response length  32 u32 record capacity
//   data: records, each the URL's bytes followed by the response's bytes.
//
// A URL lives in the slot its hash picks or one of the next (probe limit - 1)
// slots; removal shifts later slots of the run back, so there are no
// tombstones and a reader stops at the first empty slot.
//
// Readers copy under the slot's sequence counter: read it (acquire), copy,
// fence (acquire), read it again; a change or an odd value means the copy may
// mix two versions and is thrown away. The writer makes the counter odd,
// fences (release), writes, and makes it even (release). The copies are plain
// memcpy in normal builds, the classic sequence-lock pattern, and relaxed
// atomic loads and stores in ThreadSanitizer builds (same ordering, and the
// form the tool can check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ResponseTable
{

const uint32_t kMagic = 0x3154524Bu; // "KRT1"
const uint32_t kVersion = 1;
const uint32_t kHeaderSize = 128;
const uint32_t kSlotSize = 64;
const uint32_t kMaxProbe = 32;
// A reader gives up after this many tries at a slot that keeps changing.
const int kMaxTries = 4;
// The smallest record block; blocks are powers of two from here.
const uint32_t kMinBlock = 64;

// The 64-bit hash of a URL, the same in every build of the library.
uint64_t HashURL(const char* url, size_t length);

// How a block of bytes divides into slots and data for a given capacity
// (the block's whole size).
struct SGeometry
{
    uint64_t m_nBlockSize = 0;
    uint32_t m_nSlots = 0;
    uint64_t m_nSlotsOffset = 0;
    uint64_t m_nDataOffset = 0;
    uint64_t m_nDataSize = 0;
};
// Slots: one per 512 bytes of capacity, a power of two from 64 to 1 Mi. False
// when the capacity is too small to hold a header, 64 slots and some data.
bool GeometryFor(uint64_t capacity, SGeometry* pOut);

} // namespace ResponseTable

class CResponseTableWriter
{
public:
    // Lays a table of the given geometry out in view (size bytes, writable,
    // at least geometry.m_nBlockSize), empty and not published. Whatever the
    // memory held before is overwritten; readers that map it see the
    // generation change.
    CResponseTableWriter(void* view, size_t size, const ResponseTable::SGeometry& geometry,
                         uint32_t processId, uint32_t port);

    CResponseTableWriter(const CResponseTableWriter&) = delete;
    CResponseTableWriter& operator=(const CResponseTableWriter&) = delete;

    // Whether the layout could be made (view large enough).
    bool IsValid() const { return m_pBase != nullptr; }

    // Stores the response of url, replacing what the table held for it. False
    // (and nothing of url left in the table) when it does not fit: no free
    // block large enough, or its probe run is full.
    // pHint (may be null) is the caller's note of where url was put last time
    // (0: none) and receives where it is now (0 when it is not in the table).
    // A note that still names url's slot spares the probe and the URL's
    // comparison; any other note (the slot moved, was emptied or holds another
    // URL since) is found out from the writer's own copy and ignored.
    bool Put(const std::string& url, const std::string& response, uint64_t* pHint = nullptr);
    // Starts bringing in what a Put with this note will touch first (the
    // writer's copy of the slot and the slot's line); only a hint to the
    // processor, whatever the note holds.
    void Prefetch(uint64_t hint) const;
    // Forgets url; nothing happens if it is not there.
    void Remove(const std::string& url);
    // Forgets every URL.
    void Clear();
    // Readers stop and start answering from the table.
    void SetPublished(bool bPublished);
    // Tells readers that some caller withdrew from some URL.
    void NoteWithdrawal();

    size_t GetEntries() const { return m_nEntries; }
    uint64_t GetBytesUsed() const { return m_nBytesUsed; } // record blocks handed out
    const ResponseTable::SGeometry& GetGeometry() const { return m_geometry; }

private:
    // What a slot holds, as the writer last wrote it. A ticket of 0 marks an
    // empty slot; each URL put into an empty slot gets a new one, which moves
    // with it when removal shifts it back, so a caller's note names the URL's
    // stay in the table, not just a slot.
    struct SSlotCopy
    {
        uint64_t m_nHash = 0;
        uint64_t m_nRecord = 0;
        uint64_t m_nTicket = 0;
        uint32_t m_nCapacity = 0;
        uint32_t m_nURLLength = 0;
        uint32_t m_nResponseLength = 0;
        uint32_t m_nSeq = 0; // the slot's sequence counter
    };

    unsigned char* Slot(uint32_t index) const;
    // The slot holding url (its index in *pIndex), or false.
    bool Find(const std::string& url, uint64_t hash, uint32_t* pIndex) const;
    // The slot a caller's note names, if it still holds url (hash, length).
    bool FromHint(uint64_t hint, const std::string& url, uint64_t hash, uint32_t* pIndex) const;
    uint64_t HintFor(uint32_t index) const;
    bool Allocate(uint64_t bytes, uint64_t* pOffset, uint32_t* pCapacity);
    void Free(uint64_t offset, uint32_t capacity);
    // Writes the writer's copy of the slot into shared memory under its counter.
    void PublishSlot(uint32_t index);
    // The response bytes only, under the counter.
    void PublishResponse(uint32_t index, const std::string& url, const std::string& response);
    void ClearSlot(uint32_t index);

    unsigned char* m_pBase = nullptr; // not owned
    ResponseTable::SGeometry m_geometry;
    std::vector<SSlotCopy> m_vecSlots; // one per slot of the table
    uint64_t m_nNextTicket = 1;
    uint64_t m_nBump = 0;                         // data bytes never handed out start here
    std::vector<std::vector<uint64_t>> m_vecFree; // free block offsets by size class
    size_t m_nEntries = 0;
    uint64_t m_nBytesUsed = 0;
};

// Lookups over a mapped table. No state: each call checks what it reads.
class CResponseTableReader
{
public:
    enum Result
    {
        HIT,     // *pOut holds the response
        MISS,    // the table does not hold the URL
        BUSY,    // the slot kept changing; ask the local API
        INVALID, // not a published table of this layout, or not one that fits its mapping
    };

    // Looks url up in the table mapped at view (size bytes). On HIT, *pOut
    // is the response; otherwise its contents are unspecified. Never reads
    // outside [view, view + size). *pWithdrawals (when given) receives the
    // table's withdrawal count as it stood during a HIT.
    static Result Lookup(const void* view, size_t size, const char* url, size_t length, std::string* pOut,
                         uint32_t* pWithdrawals = nullptr);
    // The same with the URL's hash (ResponseTable::HashURL) given.
    static Result LookupHashed(const void* view, size_t size, const char* url, size_t length, uint64_t hash,
                               std::string* pOut, uint32_t* pWithdrawals = nullptr);

    // Whether view holds a published table of this layout that fits size.
    static bool IsPublishedTable(const void* view, size_t size);
    // The table's withdrawal count, or 0 when it is no valid table.
    static uint32_t Withdrawals(const void* view, size_t size);
};
