/*
 * Implements a hash table in shared memory, open-addressed with linear probing, whose writer keeps
 * a private copy of every slot and whose readers validate everything they copy. Put and Remove
 * decide from the private copy, place record bytes through Allocate, and then expose the result
 * with PublishSlot or PublishResponse. Two levels of sequence counters guard readers: one per
 * slot, and one for the whole table (the generation) that covers laying out and clearing. A lookup
 * runs LookupOnce up to kMaxTries times, starting again from the header each time. A new writer
 * leaves the table unpublished, so lookups are refused until SetPublished(true).
 */
#include "support/ResponseTable.h"

#include <atomic>
#include <cstring>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define KESTRUM_TABLE_ATOMIC_COPIES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Nested rather than joined with && because a preprocessor that lacks __has_feature could not
// parse the call, even behind a defined() test.
#define KESTRUM_TABLE_ATOMIC_COPIES 1
#endif
#endif

namespace
{

using namespace ResponseTable;

// Header fields.
const size_t kOffMagic = 0;
const size_t kOffVersion = 4;
const size_t kOffHeaderSize = 8;
const size_t kOffSlotSize = 12;
const size_t kOffBlockSize = 16;
const size_t kOffSlots = 24;
const size_t kOffProbe = 28;
const size_t kOffSlotsOffset = 32;
const size_t kOffDataOffset = 40;
const size_t kOffDataSize = 48;
const size_t kOffGeneration = 56;
const size_t kOffPublished = 60;
const size_t kOffWithdrawals = 64;
const size_t kOffProcessId = 68;
const size_t kOffPort = 72;

// Slot fields.
const size_t kSlotSeq = 0;
const size_t kSlotState = 4;
const size_t kSlotHash = 8;
const size_t kSlotRecord = 16;
const size_t kSlotURLLength = 24;
const size_t kSlotResponseLength = 28;
const size_t kSlotCapacity = 32;

const uint32_t kStateEmpty = 0;
const uint32_t kStateUsed = 1;

// Also the number of indexes that fit the 20 low bits of a caller's note (kHintIndexBits below),
// so the two must change together.
const uint32_t kMaxSlots = 1u << 20;

// Every field is read and written as aligned 32-bit atomics: 64-bit values
// as two halves (low first), which the sequence counters keep consistent,
// so a 32-bit build needs no 64-bit atomic instructions.
uint32_t* Word(const void* base, size_t offset)
{
    // The const_cast lets loads and stores share one address computation; readers only ever pass
    // the result to Load. The offset must be a multiple of 4 from an aligned base.
    return reinterpret_cast<uint32_t*>(static_cast<unsigned char*>(const_cast<void*>(base)) + offset);
}

uint32_t Load(const void* base, size_t offset, int order = __ATOMIC_RELAXED)
{
    return __atomic_load_n(Word(base, offset), order);
}

void Store(void* base, size_t offset, uint32_t value, int order = __ATOMIC_RELAXED)
{
    __atomic_store_n(Word(base, offset), value, order);
}

uint64_t Load64(const void* base, size_t offset)
{
    // The halves are two separate loads, so a concurrent Store64 can yield a low half from one
    // value and a high half from another. The result counts only once the surrounding counter is
    // found unchanged, or, as in CheckHeader, after it has been range-checked.
    const uint64_t low = Load(base, offset);
    const uint64_t high = Load(base, offset + 4);
    return low | (high << 32);
}

void Store64(void* base, size_t offset, uint64_t value)
{
    Store(base, offset, static_cast<uint32_t>(value));
    Store(base, offset + 4, static_cast<uint32_t>(value >> 32));
}

// The bytes of a record, copied while its writer may be changing them: the
// sequence check afterwards decides whether the copy counts.
void CopyOut(char* dst, const unsigned char* src, size_t n)
{
#ifdef KESTRUM_TABLE_ATOMIC_COPIES
    for (size_t i = 0; i < n; ++i)
        dst[i] = static_cast<char>(__atomic_load_n(src + i, __ATOMIC_RELAXED));
#else
    std::memcpy(dst, src, n);
#endif
}

bool SameBytes(const unsigned char* shared, const char* mine, size_t n)
{
#ifdef KESTRUM_TABLE_ATOMIC_COPIES
    for (size_t i = 0; i < n; ++i)
        if (__atomic_load_n(shared + i, __ATOMIC_RELAXED) != static_cast<unsigned char>(mine[i]))
            return false;
    return true;
#else
    return std::memcmp(shared, mine, n) == 0;
#endif
}

void CopyIn(unsigned char* dst, const char* src, size_t n)
{
#ifdef KESTRUM_TABLE_ATOMIC_COPIES
    for (size_t i = 0; i < n; ++i)
        __atomic_store_n(dst + i, static_cast<unsigned char>(src[i]), __ATOMIC_RELAXED);
#else
    std::memcpy(dst, src, n);
#endif
}

// The start of a change that readers must not mix with what was there.
uint32_t BeginChange(void* base, size_t offset)
{
    const uint32_t seq = Load(base, offset);
    // A writer that stopped midway leaves an odd counter; adding 2 still gives a fresh odd value,
    // so a change always moves the counter. For example 8 becomes 9, and a leftover 7 also becomes
    // 9, which EndChange then turns into 10.
    const uint32_t odd = (seq & 1u) != 0 ? seq + 2u : seq + 1u;
    Store(base, offset, odd);
    // Keeps the odd value ahead of the relaxed stores that follow: a reader that picked up any of
    // the new bytes and then passes its acquire fence must also see that the counter moved.
    std::atomic_thread_fence(std::memory_order_release);
    return odd;
}

void EndChange(void* base, size_t offset, uint32_t odd)
{
    Store(base, offset, odd + 1u, __ATOMIC_RELEASE);
}

bool IsPowerOfTwo(uint32_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

// The geometry a header states, checked against the mapping it lies in.
struct SChecked
{
    uint32_t nSlots;
    uint32_t nProbe;
    uint64_t nSlotsOffset;
    uint64_t nDataOffset;
    uint64_t nDataSize;
};

bool CheckHeader(const void* view, size_t size, SChecked* pOut)
{
    if (view == nullptr || size < kHeaderSize)
        return false;
    if (Load(view, kOffMagic) != kMagic || Load(view, kOffVersion) != kVersion ||
        Load(view, kOffHeaderSize) != kHeaderSize || Load(view, kOffSlotSize) != kSlotSize)
        return false;
    // Each field is loaded once into a local and the checks run on that local, so the values
    // handed back are the very ones tested even if the memory changes meanwhile. *pOut is written
    // only on success.
    SChecked c;
    c.nSlots = Load(view, kOffSlots);
    c.nProbe = Load(view, kOffProbe);
    c.nSlotsOffset = Load64(view, kOffSlotsOffset);
    c.nDataOffset = Load64(view, kOffDataOffset);
    c.nDataSize = Load64(view, kOffDataSize);
    if (!IsPowerOfTwo(c.nSlots) || c.nSlots > kMaxSlots || c.nProbe == 0 || c.nProbe > kMaxProbe)
        return false;
    // With fewer slots than the probe limit, a longer run would wrap round and visit slots twice:
    // 16 slots with a limit of 32 are probed 16 times.
    if (c.nProbe > c.nSlots)
        c.nProbe = c.nSlots;
    // Each offset is first compared with the total and only then subtracted from it, so no sum of
    // values taken from the table can wrap past 64 bits and slip through.
    const uint64_t total = size;
    if (c.nSlotsOffset < kHeaderSize || c.nSlotsOffset > total ||
        static_cast<uint64_t>(c.nSlots) * kSlotSize > total - c.nSlotsOffset)
        return false;
    if (c.nDataOffset > total || c.nDataSize > total - c.nDataOffset)
        return false;
    *pOut = c;
    return true;
}

} // namespace

uint64_t ResponseTable::HashURL(const char* url, size_t length)
{
    // The length goes into the seed, so texts that differ only in trailing zero bytes start from
    // different states.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(length) * 0xC2B2AE3D27D4EB4Full);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(url);
    size_t n = length;
    auto mix = [&h](uint64_t w)
    {
        h ^= w;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
    };
    while (n >= 8)
    {
        uint64_t w = 0;
        // Assembling the word from its bytes, lowest address in the lowest bits, gives the same
        // hash whatever the host's byte order and needs no alignment of url.
        for (int i = 7; i >= 0; --i)
            w = (w << 8) | p[i];
        mix(w);
        p += 8;
        n -= 8;
    }
    if (n > 0)
    {
        uint64_t w = 0;
        for (size_t i = n; i > 0; --i)
            w = (w << 8) | p[i - 1];
        // The shift binds tighter than the XOR, so this sets the top bit. A tail has at most 7
        // bytes and fills at most the low 56 bits of w, so the mark never collides with URL bytes.
        mix(w ^ 0x80ull << 56);
    }
    h ^= h >> 29;
    h *= 0xC4CEB9FE1A85EC53ull;
    // Folds the high half into the low half, because the home slot is taken from the lowest bits
    // of the hash alone.
    h ^= h >> 32;
    return h;
}

bool ResponseTable::GeometryFor(uint64_t capacity, SGeometry* pOut)
{
    // Doubles while twice as many slots would still leave 512 bytes of capacity for each. A
    // capacity of 1048576 gives 2048 slots, a data offset of 128 + 2048 * 64 = 131200 and 917376
    // data bytes. The smallest capacity accepted is 128 + 4096 + 4096 = 8320 bytes, and *pOut
    // stays untouched below that.
    uint32_t slots = 64;
    while (slots < kMaxSlots && static_cast<uint64_t>(slots) * 2 * 512 <= capacity)
        slots *= 2;
    const uint64_t slotsEnd = kHeaderSize + static_cast<uint64_t>(slots) * kSlotSize;
    if (capacity < slotsEnd + 4096)
        return false;
    pOut->m_nBlockSize = capacity;
    pOut->m_nSlots = slots;
    pOut->m_nSlotsOffset = kHeaderSize;
    pOut->m_nDataOffset = slotsEnd;
    pOut->m_nDataSize = capacity - slotsEnd;
    return true;
}

CResponseTableWriter::CResponseTableWriter(void* view, size_t size, const ResponseTable::SGeometry& geometry,
                                           uint32_t processId, uint32_t port)
    : m_geometry(geometry)
{
    // A refused geometry leaves m_pBase null, which IsValid reports and which the public methods
    // that touch the table test before doing anything.
    if (view == nullptr || geometry.m_nBlockSize > size || !IsPowerOfTwo(geometry.m_nSlots) ||
        geometry.m_nSlots > kMaxSlots ||
        geometry.m_nDataOffset + geometry.m_nDataSize > geometry.m_nBlockSize ||
        geometry.m_nSlotsOffset + static_cast<uint64_t>(geometry.m_nSlots) * kSlotSize >
            geometry.m_nDataOffset ||
        geometry.m_nSlotsOffset < kHeaderSize)
        return;
    m_pBase = static_cast<unsigned char*>(view);
    m_vecSlots.resize(m_geometry.m_nSlots);
    const uint32_t odd = BeginChange(m_pBase, kOffGeneration);
    // Stays 0 after construction as well; the owner calls SetPublished(true) once readers may use
    // the table.
    Store(m_pBase, kOffPublished, 0);
    // A new publisher knows none of the callers the old one saw: readers'
    // notes of their exchanges with the old one no longer count.
    Store(m_pBase, kOffWithdrawals, Load(m_pBase, kOffWithdrawals) + 1u);
    Store(m_pBase, kOffMagic, kMagic);
    Store(m_pBase, kOffVersion, kVersion);
    Store(m_pBase, kOffHeaderSize, kHeaderSize);
    Store(m_pBase, kOffSlotSize, kSlotSize);
    Store64(m_pBase, kOffBlockSize, geometry.m_nBlockSize);
    Store(m_pBase, kOffSlots, geometry.m_nSlots);
    Store(m_pBase, kOffProbe, kMaxProbe);
    Store64(m_pBase, kOffSlotsOffset, geometry.m_nSlotsOffset);
    Store64(m_pBase, kOffDataOffset, geometry.m_nDataOffset);
    Store64(m_pBase, kOffDataSize, geometry.m_nDataSize);
    Store(m_pBase, kOffProcessId, processId);
    Store(m_pBase, kOffPort, port);
    // The counters go on from what an earlier writer left, so a reader still
    // copying from the old layout sees every slot change.
    for (uint32_t i = 0; i < m_geometry.m_nSlots; ++i)
    {
        // The only place where a slot's counter is taken from shared memory; afterwards
        // PublishSlot and PublishResponse count on from m_vecSlots.
        m_vecSlots[i].m_nSeq = Load(Slot(i), kSlotSeq);
        ClearSlot(i);
    }
    EndChange(m_pBase, kOffGeneration, odd);
}

unsigned char* CResponseTableWriter::Slot(uint32_t index) const
{
    return m_pBase + m_geometry.m_nSlotsOffset + static_cast<uint64_t>(index) * kSlotSize;
}

void CResponseTableWriter::PublishSlot(uint32_t index)
{
    SSlotCopy& copy = m_vecSlots[index];
    unsigned char* slot = Slot(index);
    // Counts from the private copy instead of calling BeginChange, which would load the counter
    // from shared memory. The copy is odd only if an earlier writer left it so; each publication
    // ends on an even value.
    const uint32_t odd = (copy.m_nSeq & 1u) != 0 ? copy.m_nSeq + 2u : copy.m_nSeq + 1u;
    Store(slot, kSlotSeq, odd);
    std::atomic_thread_fence(std::memory_order_release);
    // The ticket itself is not shared; readers learn only whether it is nonzero. Callers must
    // therefore finish updating the private copy, ticket included, before publishing.
    Store(slot, kSlotState, copy.m_nTicket != 0 ? kStateUsed : kStateEmpty);
    Store64(slot, kSlotHash, copy.m_nHash);
    Store64(slot, kSlotRecord, copy.m_nRecord);
    Store(slot, kSlotURLLength, copy.m_nURLLength);
    Store(slot, kSlotResponseLength, copy.m_nResponseLength);
    Store(slot, kSlotCapacity, copy.m_nCapacity);
    EndChange(slot, kSlotSeq, odd);
    copy.m_nSeq = odd + 1u;
}

void CResponseTableWriter::PublishResponse(uint32_t index, const std::string& url,
                                           const std::string& response)
{
    // In place: readers that copy meanwhile see the counter move.
    SSlotCopy& copy = m_vecSlots[index];
    unsigned char* slot = Slot(index);
    const uint32_t odd = (copy.m_nSeq & 1u) != 0 ? copy.m_nSeq + 2u : copy.m_nSeq + 1u;
    Store(slot, kSlotSeq, odd);
    std::atomic_thread_fence(std::memory_order_release);
    // The response starts right behind the URL, whose bytes stay as they are. Nothing is checked
    // here: the caller must already know that URL and response together fit the slot's capacity,
    // as Put does.
    CopyIn(m_pBase + m_geometry.m_nDataOffset + copy.m_nRecord + url.size(), response.data(),
           response.size());
    copy.m_nResponseLength = static_cast<uint32_t>(response.size());
    Store(slot, kSlotResponseLength, copy.m_nResponseLength);
    EndChange(slot, kSlotSeq, odd);
    copy.m_nSeq = odd + 1u;
}

void CResponseTableWriter::ClearSlot(uint32_t index)
{
    // The counter survives the reset. Starting again from 0 could bring it back to a value some
    // reader noted earlier, and that reader would then accept a mixed copy.
    const uint32_t seq = m_vecSlots[index].m_nSeq;
    m_vecSlots[index] = SSlotCopy();
    m_vecSlots[index].m_nSeq = seq;
    PublishSlot(index);
}

bool CResponseTableWriter::Find(const std::string& url, uint64_t hash, uint32_t* pIndex) const
{
    const uint32_t mask = m_geometry.m_nSlots - 1;
    // The mask replaces a modulo because the slot count is a power of two, and it also wraps the
    // run: with 64 slots and home 62, the fourth probe looks at 65 & 63 = 1.
    const uint32_t home = static_cast<uint32_t>(hash) & mask;
    for (uint32_t p = 0; p < kMaxProbe && p < m_geometry.m_nSlots; ++p)
    {
        const uint32_t index = (home + p) & mask;
        const SSlotCopy& copy = m_vecSlots[index];
        // An empty slot ends the search, which is right only because Put fills the first empty
        // slot of a run and Remove closes gaps.
        if (copy.m_nTicket == 0)
            return false;
        if (copy.m_nHash != hash || copy.m_nURLLength != url.size())
            continue;
        // The record is the writer's own block; only another process could
        // have changed its bytes, and then the URL is simply not found.
        const unsigned char* record = m_pBase + m_geometry.m_nDataOffset + copy.m_nRecord;
        if (std::memcmp(record, url.data(), url.size()) == 0)
        {
            *pIndex = index;
            return true;
        }
    }
    return false;
}

namespace
{
// A note is the slot's index in the low bits and the low bits of its ticket
// above them; a ticket's low bits are never 0.
const unsigned kHintIndexBits = 20; // kMaxSlots
const uint64_t kHintIndexMask = (1ull << kHintIndexBits) - 1;
// Tickets are limited to the 44 bits left above the index, so shifting one into a note loses
// nothing. Ticket 3 in slot 5 gives (3 << 20) | 5 = 3145733.
const uint64_t kTicketMask = (1ull << (64 - kHintIndexBits)) - 1;
} // namespace

uint64_t CResponseTableWriter::HintFor(uint32_t index) const
{
    return (m_vecSlots[index].m_nTicket << kHintIndexBits) | index;
}

void CResponseTableWriter::Prefetch(uint64_t hint) const
{
    const uint64_t index = hint & kHintIndexMask;
    if (m_pBase == nullptr || (hint >> kHintIndexBits) == 0 || index >= m_geometry.m_nSlots)
        return;
    // The checks above use only the note and the geometry, so a stale note never loads the slot it
    // names, and both addresses stay inside the vector and the table. The second prefetch asks for
    // the line with intent to write.
    __builtin_prefetch(&m_vecSlots[static_cast<size_t>(index)]);
    __builtin_prefetch(Slot(static_cast<uint32_t>(index)), 1);
}

bool CResponseTableWriter::FromHint(uint64_t hint, const std::string& url, uint64_t hash,
                                    uint32_t* pIndex) const
{
    const uint64_t index = hint & kHintIndexMask;
    const uint64_t ticket = hint >> kHintIndexBits;
    // Ticket 0 must be refused first: empty slots carry it too, and a note of 0 means that the
    // caller has none. The index is bounded before it is used on the vector.
    if (ticket == 0 || index >= m_geometry.m_nSlots)
        return false;
    const SSlotCopy& copy = m_vecSlots[static_cast<size_t>(index)];
    // The ticket tells the URL's own stay in this slot from any other URL's;
    // the hash and length check it once more at no cost.
    if (copy.m_nTicket != ticket || copy.m_nHash != hash || copy.m_nURLLength != url.size())
        return false;
    *pIndex = static_cast<uint32_t>(index);
    return true;
}

bool CResponseTableWriter::Allocate(uint64_t bytes, uint64_t* pOffset, uint32_t* pCapacity)
{
    // Rounds up to a power of two and finds its size class on the way: 200 bytes take a 256-byte
    // block of class 2 (64, 128, 256).
    uint64_t block = kMinBlock;
    size_t cls = 0;
    while (block < bytes)
    {
        block *= 2;
        ++cls;
    }
    // The capacity is stored in 32 bits, and 0x80000000 is the largest power of two that fits.
    if (block > m_geometry.m_nDataSize || block > 0x80000000ull)
        return false;
    if (m_vecFree.size() <= cls)
        m_vecFree.resize(cls + 1);
    if (!m_vecFree[cls].empty())
    {
        *pOffset = m_vecFree[cls].back();
        m_vecFree[cls].pop_back();
    }
    else if (m_geometry.m_nDataSize - m_nBump >= block)
    {
        *pOffset = m_nBump;
        m_nBump += block;
    }
    else
    {
        // A larger free block, split in halves down to the size asked for.
        size_t larger = cls + 1;
        while (larger < m_vecFree.size() && m_vecFree[larger].empty())
            ++larger;
        if (larger >= m_vecFree.size())
            return false;
        uint64_t offset = m_vecFree[larger].back();
        m_vecFree[larger].pop_back();
        // Each round keeps the lower half and files the upper one a class down. Asking for 64
        // bytes with a 256-byte block free at 1024 files 1152 as a 128-byte block and 1088 as a
        // 64-byte block, and returns 1024.
        for (size_t c = larger; c > cls; --c)
        {
            const uint64_t half = static_cast<uint64_t>(kMinBlock) << (c - 1);
            m_vecFree[c - 1].push_back(offset + half);
        }
        *pOffset = offset;
    }
    *pCapacity = static_cast<uint32_t>(block);
    m_nBytesUsed += block;
    return true;
}

void CResponseTableWriter::Free(uint64_t offset, uint32_t capacity)
{
    // The class is worked out again from the capacity, so this must be the exact value Allocate
    // returned. Neighbouring free blocks are not merged; split blocks become whole again only
    // through Clear.
    size_t cls = 0;
    for (uint64_t block = kMinBlock; block < capacity; block *= 2)
        ++cls;
    if (m_vecFree.size() <= cls)
        m_vecFree.resize(cls + 1);
    m_vecFree[cls].push_back(offset);
    m_nBytesUsed -= capacity;
}

bool CResponseTableWriter::Put(const std::string& url, const std::string& response, uint64_t* pHint)
{
    uint64_t unused = 0;
    uint64_t& hint = pHint != nullptr ? *pHint : unused;
    // The note is saved before it is zeroed, since hint refers to the caller's own variable.
    // Zeroing it here makes every failing return below report that url has no slot.
    const uint64_t given = hint;
    hint = 0;
    if (m_pBase == nullptr || url.empty())
        return false;
    const uint64_t need = static_cast<uint64_t>(url.size()) + response.size();
    if (url.size() > 0xFFFFFFFFull || response.size() > 0xFFFFFFFFull)
    {
        // The lengths would not fit the slot's 32-bit fields. The old entry goes as well, so that
        // readers do not keep getting a response that has been superseded.
        Remove(url);
        return false;
    }
    const uint64_t hash = ResponseTable::HashURL(url.data(), url.size());
    unsigned char* data = m_pBase + m_geometry.m_nDataOffset;
    uint32_t index = 0;
    if (FromHint(given, url, hash, &index) || Find(url, hash, &index))
    {
        SSlotCopy& copy = m_vecSlots[index];
        // Compared with the block's capacity, not the old length: a 40-byte URL with a 100-byte
        // response holds a 256-byte block, so later responses of up to 216 bytes are rewritten in
        // place.
        if (need <= copy.m_nCapacity)
        {
            PublishResponse(index, url, response);
            hint = HintFor(index);
            return true;
        }
        uint64_t fresh = 0;
        uint32_t freshCapacity = 0;
        if (!Allocate(need, &fresh, &freshCapacity))
        {
            Remove(url);
            return false;
        }
        // The new record is written where no slot points yet; then the slot
        // moves to it, and only then may the old block be handed out again.
        CopyIn(data + fresh, url.data(), url.size());
        CopyIn(data + fresh + url.size(), response.data(), response.size());
        const uint64_t offset = copy.m_nRecord;
        const uint32_t capacity = copy.m_nCapacity;
        copy.m_nRecord = fresh;
        copy.m_nCapacity = freshCapacity;
        copy.m_nResponseLength = static_cast<uint32_t>(response.size());
        // Hash, URL length and ticket are unchanged, so the caller's note stays valid. A reader
        // still copying from the old block finds the slot's counter moved, even if that block is
        // reused at once.
        PublishSlot(index);
        Free(offset, capacity);
        hint = HintFor(index);
        return true;
    }

    const uint32_t mask = m_geometry.m_nSlots - 1;
    const uint32_t home = static_cast<uint32_t>(hash) & mask;
    bool found = false;
    for (uint32_t p = 0; p < kMaxProbe && p < m_geometry.m_nSlots; ++p)
    {
        index = (home + p) & mask;
        if (m_vecSlots[index].m_nTicket == 0)
        {
            found = true;
            break;
        }
    }
    uint64_t offset = 0;
    uint32_t capacity = 0;
    // The slot is tested first, so that no block is taken when the probe run is full.
    if (!found || !Allocate(need, &offset, &capacity))
        return false;
    // No slot points at this block yet, so its bytes need no counter of their own; PublishSlot's
    // release store makes them visible together with the slot.
    CopyIn(data + offset, url.data(), url.size());
    CopyIn(data + offset + url.size(), response.data(), response.size());
    SSlotCopy& copy = m_vecSlots[index];
    copy.m_nHash = hash;
    copy.m_nRecord = offset;
    copy.m_nURLLength = static_cast<uint32_t>(url.size());
    copy.m_nResponseLength = static_cast<uint32_t>(response.size());
    copy.m_nCapacity = capacity;
    copy.m_nTicket = m_nNextTicket;
    m_nNextTicket = (m_nNextTicket + 1) & kTicketMask;
    // 0 marks an empty slot, so the count skips it when the 44 bits wrap.
    if (m_nNextTicket == 0)
        m_nNextTicket = 1;
    PublishSlot(index);
    ++m_nEntries;
    hint = HintFor(index);
    return true;
}

void CResponseTableWriter::Remove(const std::string& url)
{
    if (m_pBase == nullptr || url.empty())
        return;
    const uint64_t hash = ResponseTable::HashURL(url.data(), url.size());
    uint32_t hole = 0;
    if (!Find(url, hash, &hole))
        return;
    // Free changes bookkeeping only and leaves the record's bytes alone. No Allocate runs before
    // the slot has been refilled or cleared below, so the block is not reused while a slot still
    // names it.
    Free(m_vecSlots[hole].m_nRecord, m_vecSlots[hole].m_nCapacity);
    --m_nEntries;
    // Later members of the run move back into the hole when that brings them
    // no further from their home slot, so that no probe run has a gap. Each
    // takes its ticket along: a note of its old slot no longer matches.
    const uint32_t mask = m_geometry.m_nSlots - 1;
    for (uint32_t next = (hole + 1) & mask; next != hole; next = (next + 1) & mask)
    {
        const SSlotCopy& from = m_vecSlots[next];
        if (from.m_nTicket == 0)
            break;
        const uint32_t home = static_cast<uint32_t>(from.m_nHash) & mask;
        // Compares the entry's distance from home with its distance from the hole, both modulo the
        // slot count. With the hole at 10, an entry at 11 whose home is 11 stays (0 < 1), while
        // one at 12 whose home is 10 moves (2 < 2 is false) and leaves 12 as the new hole.
        if (((next - home) & mask) < ((next - hole) & mask))
            continue;
        // The counter belongs to the slot, not to the entry moving in, so the hole keeps its own
        // and goes on counting from there.
        const uint32_t seq = m_vecSlots[hole].m_nSeq;
        m_vecSlots[hole] = from;
        m_vecSlots[hole].m_nSeq = seq;
        // For a moment the entry stands in both slots, naming the same record. The old place is
        // overwritten by a later move or by ClearSlot after the loop.
        PublishSlot(hole);
        hole = next;
    }
    ClearSlot(hole);
}

void CResponseTableWriter::Clear()
{
    if (m_pBase == nullptr)
        return;
    // The odd generation makes lookups that start now report BUSY, and those under way fail their
    // final check, so none of them takes a half-cleared table for a miss.
    const uint32_t odd = BeginChange(m_pBase, kOffGeneration);
    for (uint32_t i = 0; i < m_geometry.m_nSlots; ++i)
        if (m_vecSlots[i].m_nTicket != 0)
            ClearSlot(i);
    // With every slot empty, the whole data area can be handed out afresh from offset 0.
    // m_nNextTicket is not reset, so notes from before the clear do not match URLs put in
    // afterwards.
    m_vecFree.clear();
    m_nBump = 0;
    m_nEntries = 0;
    m_nBytesUsed = 0;
    EndChange(m_pBase, kOffGeneration, odd);
}

void CResponseTableWriter::SetPublished(bool bPublished)
{
    if (m_pBase != nullptr)
        Store(m_pBase, kOffPublished, bPublished ? 1u : 0u, __ATOMIC_RELEASE);
}

void CResponseTableWriter::NoteWithdrawal()
{
    if (m_pBase != nullptr)
        Store(m_pBase, kOffWithdrawals, Load(m_pBase, kOffWithdrawals) + 1u, __ATOMIC_RELEASE);
}

namespace
{

CResponseTableReader::Result LookupOnce(const unsigned char* base, size_t size, const char* url,
                                        size_t length, uint64_t hash, std::string* pOut,
                                        uint32_t* pWithdrawals)
{
    const uint32_t generation = Load(base, kOffGeneration, __ATOMIC_ACQUIRE);
    if ((generation & 1u) != 0)
        return CResponseTableReader::BUSY;
    SChecked c;
    if (!CheckHeader(base, size, &c) || Load(base, kOffPublished, __ATOMIC_ACQUIRE) != 1u)
        return CResponseTableReader::INVALID;
    // Taken before the record is copied: a withdrawal noted during the copy then shows up as a
    // difference when the caller later compares counts.
    const uint32_t withdrawals = Load(base, kOffWithdrawals, __ATOMIC_ACQUIRE);
    const uint32_t mask = c.nSlots - 1;
    const uint32_t home = static_cast<uint32_t>(hash) & mask;
    const unsigned char* data = base + c.nDataOffset;
    for (uint32_t p = 0; p < c.nProbe; ++p)
    {
        const unsigned char* slot =
            base + c.nSlotsOffset + static_cast<uint64_t>((home + p) & mask) * kSlotSize;
        const uint32_t seq = Load(slot, kSlotSeq, __ATOMIC_ACQUIRE);
        if ((seq & 1u) != 0)
            return CResponseTableReader::BUSY;
        const uint32_t state = Load(slot, kSlotState);
        const bool bUsed = state == kStateUsed;
        bool bMatch = false;
        if (bUsed && Load64(slot, kSlotHash) == hash && Load(slot, kSlotURLLength) == length)
        {
            const uint64_t offset = Load64(slot, kSlotRecord);
            const uint64_t responseLength = Load(slot, kSlotResponseLength);
            const uint64_t capacity = Load(slot, kSlotCapacity);
            // The URL length already equals a 32-bit field, so the last sum cannot overflow. In a
            // data area of 4096 bytes, a record at 4000 with capacity 128 is refused, since only
            // 96 bytes remain.
            if (offset > c.nDataSize || capacity > c.nDataSize - offset || length + responseLength > capacity)
            {
                std::atomic_thread_fence(std::memory_order_acquire);
                // Garbage that stays garbage is no table of ours.
                return Load(slot, kSlotSeq) == seq ? CResponseTableReader::INVALID
                                                   : CResponseTableReader::BUSY;
            }
            const unsigned char* record = data + offset;
            // Equal hashes do not prove equal URLs, so the bytes decide; on a difference the probe
            // goes on.
            if (SameBytes(record, url, length))
            {
                bMatch = true;
                // The length may still prove torn, but the bounds check above has limited it to
                // the size of the data area, so the allocation is bounded too.
                pOut->resize(static_cast<size_t>(responseLength));
                if (responseLength > 0)
                    CopyOut(&(*pOut)[0], record + length, static_cast<size_t>(responseLength));
            }
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        // Mismatches and empty slots are verified as well as hits, since a torn slot could
        // otherwise end the probe in a false miss.
        if (Load(slot, kSlotSeq) != seq || Load(base, kOffGeneration) != generation)
            return CResponseTableReader::BUSY;
        if (bMatch)
        {
            if (pWithdrawals != nullptr)
                *pWithdrawals = withdrawals;
            return CResponseTableReader::HIT;
        }
        if (!bUsed)
            return CResponseTableReader::MISS;
    }
    // A full run without an empty slot is a true miss, because Put does not place a URL beyond its
    // probe limit.
    return CResponseTableReader::MISS;
}

} // namespace

CResponseTableReader::Result CResponseTableReader::Lookup(const void* view, size_t size, const char* url,
                                                          size_t length, std::string* pOut,
                                                          uint32_t* pWithdrawals)
{
    // Tested here because HashURL reads the bytes before LookupHashed gets to make its own checks.
    if (url == nullptr)
        return INVALID;
    return LookupHashed(view, size, url, length, ResponseTable::HashURL(url, length), pOut, pWithdrawals);
}

CResponseTableReader::Result CResponseTableReader::LookupHashed(const void* view, size_t size,
                                                                const char* url, size_t length, uint64_t hash,
                                                                std::string* pOut, uint32_t* pWithdrawals)
{
    if (view == nullptr || url == nullptr || length == 0 || pOut == nullptr)
        return INVALID;
    const unsigned char* base = static_cast<const unsigned char*>(view);
    // Retries follow at once, without waiting. An attempt that ends in BUSY may already have
    // filled *pOut with bytes that were then rejected, so only a HIT makes its contents
    // meaningful.
    for (int attempt = 0; attempt < kMaxTries; ++attempt)
    {
        const Result result = LookupOnce(base, size, url, length, hash, pOut, pWithdrawals);
        if (result != BUSY)
            return result;
    }
    return BUSY;
}

bool CResponseTableReader::IsPublishedTable(const void* view, size_t size)
{
    SChecked c;
    // A snapshot only: the generation is not consulted, and the publisher may withdraw the table
    // right afterwards, so each lookup repeats these checks.
    return CheckHeader(view, size, &c) && Load(view, kOffPublished, __ATOMIC_ACQUIRE) == 1u;
}

uint32_t CResponseTableReader::Withdrawals(const void* view, size_t size)
{
    SChecked c;
    // The published flag is not required here, so the count can be read while the table is out of
    // service. A count that has wrapped to 0 looks the same as an invalid table.
    if (!CheckHeader(view, size, &c))
        return 0;
    return Load(view, kOffWithdrawals, __ATOMIC_ACQUIRE);
}
