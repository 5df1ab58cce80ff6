// Hooks between the simulation's areas and its services (services.cpp).
#pragma once

#include "platform/base.h"

#include <string>
#include <string_view>

namespace sim::services {

inline constexpr std::u16string_view kWlanOffEvent = u"WLanPowOff";
inline constexpr std::u16string_view kWlanOnEvent = u"WLanPowOn";

// Clears the records of the last boot.
void Boot();
// The wireless-LAN power service runs unless device.json says "wlan": {"present": false}.
bool WlanServicePresent();
// The service holds its two events open, so a program that creates one opens the service's.
bool HeldByService(std::u16string_view eventName);
// Called when a named event is set: records it, and lets the service act on its events. True when the
// service took the signal (an auto-reset event is then reset).
bool EventSet(std::u16string_view eventName);
void RecordProcessEnd(std::u16string name, DWORD id, std::string how, DWORD exitCode);
void RecordCloseApps(DWORD bytes);

} // namespace sim::services
