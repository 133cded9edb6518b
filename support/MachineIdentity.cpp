/*
 * Builds a machine identity text from a network adapter's hardware address and a volume serial.
 * Every system query goes through one replaceable source pointer, so the functions ask whichever
 * source was installed last. Failures do not stop the result: a missing address shortens the text
 * and a failed serial becomes zeros.
 */
#include "support/MachineIdentity.h"

#include <cstdio>

namespace
{

class CSystemIdentitySource : public CMachineIdentitySource
{
public:
    bool ListAdapters(std::vector<platform::NetAdapter>& out) override
    {
        return platform::ListNetAdapters(out);
    }
    bool VolumeSerial(const char* root, uint32_t* pSerial) override
    {
        return platform::VolumeSerialOf(root ? root : ".", pSerial);
    }
};

CSystemIdentitySource g_systemIdentitySource;
CMachineIdentitySource* g_pIdentitySource = &g_systemIdentitySource;

} // namespace

void SetMachineIdentitySource(CMachineIdentitySource* source)
{
    // Keeps the pointer non-null, since the functions below use it unchecked.
    g_pIdentitySource = source ? source : &g_systemIdentitySource;
}

uint32_t GetVolumeSerial()
{
    uint32_t serial = 0;
    if (!g_pIdentitySource->VolumeSerial("/", &serial))
    {
        // A failed query may have written to serial, so it is cleared before the second try and
        // again after it.
        serial = 0;
        if (!g_pIdentitySource->VolumeSerial(nullptr, &serial))
            serial = 0;
    }
    return serial;
}

bool GetMacAddressText(std::string& out)
{
    out.clear();
    std::vector<platform::NetAdapter> adapters;
    // Sixteen adapters are accepted, seventeen are not.
    if (!g_pIdentitySource->ListAdapters(adapters) || adapters.size() > kMaxIdentityAdapters)
        return false;
    for (const platform::NetAdapter& adapter : adapters)
    {
        for (const std::string& gateway : adapter.vecGateways)
        {
            // Windows reports an adapter without a gateway as "0.0.0.0".
            if (gateway.empty() || gateway == "0.0.0.0")
                continue;
            // Six bytes always, whatever length the adapter reported.
            char text[30] = {};
            const unsigned char* b = adapter.byHwAddr;
            std::snprintf(text, sizeof(text), "%.2X%.2X%.2X%.2X%.2X%.2X", b[0], b[1], b[2], b[3], b[4], b[5]);
            out = text;
            return true;
        }
    }
    return false;
}

std::string& GetMachineId(std::string& out)
{
    out.clear();
    GetMacAddressText(out);
    char serial[16] = {};
    // Zero padding fixes the width: 0x1A2B becomes "00001A2B", so the identity has 20 characters
    // with an address and 8 without.
    std::snprintf(serial, sizeof(serial), "%.8X", static_cast<unsigned>(GetVolumeSerial()));
    out += serial;
    return out;
}
