#pragma once
// What the device picker tells the window it was opened for: the phone the user chose, or that
// the choice was cancelled. The picker never ends its own sheet; the delegate does.

#include <memory>

namespace SonavelConnect {
class TransferDevice;
} // namespace SonavelConnect

namespace Sonavel_Transfer {

class SelectDeviceDelegate {
public:
    virtual ~SelectDeviceDelegate() = default;
    virtual void selectDeviceDidSelect(const std::shared_ptr<SonavelConnect::TransferDevice>& device) = 0;
    virtual void selectDeviceDidCancel() = 0;
};

} // namespace Sonavel_Transfer
