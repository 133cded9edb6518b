// Windows adapters from GetAdaptersInfo and the volume serial from
// GetVolumeInformationW (the path in UTF-8 above).
#include "platform/PlatformNetInfo.h"
#include "platform/PlatformTextWin.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Winsock first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>
// Then windows.h, and after it the interfaces that build on it.
#include <windows.h>
// These need windows.h first.
#include <iphlpapi.h>

namespace platform
{

namespace
{

std::string FixedText(const char* text, size_t size)
{
    return std::string(text, strnlen(text, size));
}

} // namespace

bool ListNetAdapters(std::vector<NetAdapter>& out)
{
    out.clear();
    ULONG size = 16 * sizeof(IP_ADAPTER_INFO);
    std::vector<unsigned char> buffer;
    DWORD rc = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i)
    {
        buffer.assign(size, 0);
        rc = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    }
    if (rc == ERROR_NO_DATA)
        return true; // no adapters at all
    if (rc != ERROR_SUCCESS)
        return false;
    for (const IP_ADAPTER_INFO* info = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data());
         info != nullptr; info = info->Next)
    {
        if (info->Type == MIB_IF_TYPE_LOOPBACK)
            continue;
        NetAdapter adapter;
        adapter.strName = FixedText(info->AdapterName, sizeof(info->AdapterName));
        adapter.nHwAddrLen = std::min<unsigned>(info->AddressLength, sizeof(adapter.byHwAddr));
        std::memcpy(adapter.byHwAddr, info->Address, adapter.nHwAddrLen);
        for (const IP_ADDR_STRING* gw = &info->GatewayList; gw != nullptr; gw = gw->Next)
        {
            // An adapter without a gateway reports "0.0.0.0": that is none.
            std::string text = FixedText(gw->IpAddress.String, sizeof(gw->IpAddress.String));
            if (text.empty() || text == "0.0.0.0")
                continue;
            if (std::find(adapter.vecGateways.begin(), adapter.vecGateways.end(), text) ==
                adapter.vecGateways.end())
                adapter.vecGateways.push_back(text);
        }
        out.push_back(adapter);
    }
    return true;
}

bool VolumeSerialOf(const char* path, uint32_t* pSerial)
{
    if (path == nullptr || pSerial == nullptr)
        return false;
    // "/" is the system volume; "." the volume of the current directory.
    std::wstring root;
    const wchar_t* rootArg = nullptr;
    if (std::strcmp(path, "/") == 0)
    {
        root = L"C:\\";
        rootArg = root.c_str();
    }
    else if (std::strcmp(path, ".") != 0)
    {
        std::wstring widePath;
        wchar_t volume[MAX_PATH + 1] = {};
        if (!Utf8ToWide(path, widePath) || !GetVolumePathNameW(widePath.c_str(), volume, MAX_PATH + 1))
            return false;
        root = volume;
        rootArg = root.c_str();
    }
    DWORD serial = 0;
    if (!GetVolumeInformationW(rootArg, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
        return false;
    *pSerial = static_cast<uint32_t>(serial);
    return true;
}

} // namespace platform
