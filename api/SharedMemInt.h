// CSharedMemInt owns one open, mapped 32-bit integer in named shared memory
// (the listen-port record). Any thread may create one; each object is used by
// the thread that made it, and every process may open the same name at once.
#pragma once

#include <cstdint>
#include <string>

namespace platform
{
struct ShmSection;
}

enum SharedMemScope
{
    SMS_GLOBAL = 0,          // the machine-wide name only
    SMS_LOCAL = 1,           // the per-user name only
    SMS_GLOBAL_OR_LOCAL = 2, // the machine-wide name, else the per-user name
    SMS_SESSION = 3,         // a per-user name built with a caller-given session text
};

class CSharedMemInt
{
public:
    // Opens or creates the section and maps it. Never fails visibly: when no
    // trustworthy section can be had, the object is not open.
    CSharedMemInt(SharedMemScope scope, const char* name, bool useEvent, const char* sessionText = nullptr);
    ~CSharedMemInt();

    CSharedMemInt(const CSharedMemInt&) = delete;
    CSharedMemInt& operator=(const CSharedMemInt&) = delete;

    // The value; 0 when not open, and 0 when the value was published by an
    // object that no longer holds the section (its process ended).
    int32_t Read() const;

    // True when not open; otherwise whether Read() differs from v.
    bool DiffersFrom(int v) const;

    // Publishes v (non-zero) or withdraws this object's value (0). A non-zero
    // value stays valid for readers while this object holds the section; it
    // is refused while another live object publishes, so a second client
    // never hides or clears the first one's port. 0 clears only the value
    // this object published. True when the value was stored.
    // A claim that another user planted after this object opened the
    // section does not keep it out: the section is then refused as an open
    // would refuse it, and the value published under the name opened afresh.
    // An object that holds root's machine-wide record read-only (it was opened
    // while root's client published there) cannot publish in it: once root's
    // value is withdrawn, a non-zero Write first opens the name afresh, as a
    // new object would, and so publishes in this user's own record.
    bool Write(int v);

    // Whether this object's value is the one published.
    bool IsPublisher() const { return m_bPublisher; }

    bool IsOpen() const { return m_pValue != nullptr; }
    bool IsWritable() const { return m_bWritable; }

    // Whether the name still leads to the section this object holds, and that
    // section would still be trusted: what opening the name afresh would find.
    bool IsStillNamed() const;

    // The object name in effect (empty when not open), for diagnostics.
    const std::string& GetObjectName() const { return m_strObjectName; }

    // The object names this process would use for a name and session text.
    static std::string GlobalName(const char* name);
    static std::string LocalName(const char* name);
    static std::string SessionName(const char* name, const char* sessionText);

private:
    enum OpenStep
    {
        OPEN_EXISTING,
        OPEN_OR_CREATE,
    };
    void Open();
    bool ReopenWritable();
    bool ClaimAfresh();
    // scope: a platform::ShmScope for names that are not machine-wide, or -1
    // for the per-user scope.
    bool TryOpen(const std::string& objectName, OpenStep step, bool bGlobal, int scope = -1);
    bool MapAndCheck(const std::string& objectName, platform::ShmSection* section, bool bOnlyIfPublished);
    bool IsPublishedByOther() const;
    void Close();

    platform::ShmSection* m_pSection; // the open section (owned), or null
    volatile int32_t* m_pValue;       // into the view, 4 bytes after its start; null when not open
    volatile uint32_t* m_pView;       // start of the view (the magic), or null
    bool m_bUseEvent;                 // a companion event was asked for (none is made, see docs/library.md)
    bool m_bWritable;                 // mapped for writing
    bool m_bPublisher;                // this object holds the publisher's claim on the section
    std::string m_strObjectName;      // the name that was opened
    SharedMemScope m_nScope;          // what construction was given, kept for a reopen
    bool m_bNullName;
    std::string m_strName;
    bool m_bNullSession;
    std::string m_strSessionText;
};
