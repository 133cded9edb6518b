// The machine identity sent at sign-in: the first gatewayed adapter's hardware
// address and the system volume's serial, as uppercase hexadecimal. Stateless
// apart from the replaceable source; called on the client thread.
#pragma once

#include "platform/PlatformNetInfo.h"

#include <cstdint>
#include <string>
#include <vector>

// Where the identity facts come from. The default source asks the operating
// system; tests install their own.
class CMachineIdentitySource
{
public:
    // The adapters in the system's order; false when the query fails.
    virtual bool ListAdapters(std::vector<platform::NetAdapter>& out) = 0;
    // The serial of the volume at root ("/"), or of the current directory's
    // volume when root is null; false when the volume cannot be asked.
    virtual bool VolumeSerial(const char* root, uint32_t* pSerial) = 0;

protected:
    ~CMachineIdentitySource() = default;
};

// Installs the source used by the functions below (not owned); null restores
// the operating system's. Client thread or test set-up only.
void SetMachineIdentitySource(CMachineIdentitySource* source);

// The largest adapter list the identity accepts; a longer one counts as a
// failed adapter query, as the Windows buffer of 16 records did.
constexpr size_t kMaxIdentityAdapters = 16;

// The serial of the system volume ("/", else the current directory's), or 0.
uint32_t GetVolumeSerial();

// Sets out to the 12 hexadecimal digits of the first adapter that has a
// gateway (a text other than "" and "0.0.0.0") and returns true; leaves out empty and returns false
// when no adapter qualifies or the adapter query fails.
bool GetMacAddressText(std::string& out);

// Fills out with the MAC text (when any) followed by the 8-digit volume serial.
std::string& GetMachineId(std::string& out);
