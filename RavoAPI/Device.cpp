/*
 * Builds the description of the running device that the service expects, from system queries plus
 * a display size that the app stores through `setDisplaySize`. `currentDevice` builds it once, on
 * its first call, so the display size must be set before that call; later calls to
 * `setDisplaySize` do not change the cached device.
 */
#include <atomic>

#include "RavoAPI/Models.h"
#include "RavoAPI/SystemInfo.h"

namespace ravo {
namespace {

// These stay 0 until `setDisplaySize` stores a size. They are atomic, so storing and reading from
// different threads is well defined.
std::atomic<int32_t> displayWidth{0};
std::atomic<int32_t> displayHeight{0};

// Wire texts the service expects of the app's devices.
constexpr const char* kManufacturer = "Apple Inc";

Device makeCurrentDevice()
{
    Device device;
    const std::string machine = hardwareMachineName();
    const std::string system = operatingSystemVersion();
    device.manufacturer = kManufacturer;
    device.platform_locale = preferredLanguage();
    device.model = deviceModelName();
    // The fingerprint joins the machine name, model, platform text and system version with ';' in
    // that order.
    device.fingerprint = machine + ";" + *device.model + ";" + kPlatformText + ";" + system;
    device.platform = kPlatformText;
    device.platform_release = system;
    device.display_width = displayWidth.load();
    device.display_height = displayHeight.load();
    return device;
}

}  // namespace

const Device& Device::currentDevice()
{
    // A function-local static, so the first caller builds it once even when several threads arrive
    // together.
    static const Device device = makeCurrentDevice();
    return device;
}

void Device::setDisplaySize(int32_t width, int32_t height)
{
    displayWidth.store(width);
    displayHeight.store(height);
}

}  // namespace ravo
