#pragma once
// The desktop application's platform: the model's defaults, and the heavy pulse of a new request
// as an alert on the main window (the taskbar entry asks for attention). The medium pulse of a
// finished receipt has no desktop counterpart and does nothing.

#include <QPointer>
#include <QWindow>

#include "avahi/avahi.h"
#include "core/model.h"

namespace panel {

class AppPlatform : public Platform {
public:
    std::unique_ptr<DnsSd::Backend> dnssdBackend() override {
        return std::make_unique<DnsSd::AvahiBackend>();
    }
    std::unique_ptr<LocalSendFinder> localSendFinder(std::shared_ptr<Identity> identity) override {
        return localSendBeacon(std::move(identity));
    }
    void heavyPulse() override {
        if (window) window->alert(0);
    }
    QPointer<QWindow> window;
};

}  // namespace panel
