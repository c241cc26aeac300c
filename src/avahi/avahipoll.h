#pragma once
// Runs libavahi-client on the Qt event loop: an AvahiPoll whose watches are QSocketNotifiers and
// whose timeouts are single-shot QTimers. Everything stays on the thread that made it.

#include <avahi-common/watch.h>

namespace DnsSd {

class QtAvahiPoll {
public:
    QtAvahiPoll();
    QtAvahiPoll(const QtAvahiPoll&) = delete;
    QtAvahiPoll& operator=(const QtAvahiPoll&) = delete;

    // Must outlive every AvahiClient made with it.
    const AvahiPoll* api() const { return &m_api; }

private:
    AvahiPoll m_api;
};

}  // namespace DnsSd
