/*
 * Gives the model two interchangeable ways to find LocalSend devices. One passes its calls
 * straight to a LocalSend::Beacon and relays that beacon's signals. The other touches no network:
 * it notes what it was asked, and reports devices through the event loop when a test says so.
 */
#include "core/localsendfinder.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>

namespace {

// The beacon itself, with nothing added: it keeps the devices and drops those that went silent.
class BeaconFinder : public LocalSendFinder {
public:
    explicit BeaconFinder(std::shared_ptr<Identity> identity)
        : m_beacon(new LocalSend::Beacon(std::move(identity), this)) {
        connect(m_beacon, &LocalSend::Beacon::deviceSeen, this, &LocalSendFinder::deviceSeen);
        connect(m_beacon, &LocalSend::Beacon::deviceGone, this, &LocalSendFinder::deviceGone);
    }
    bool start(const LocalSend::DeviceInfo& own, QString* error) override {
        return m_beacon->start(own, {}, LocalSend::kMulticastPort, error);
    }
    void stop() override { m_beacon->stop(); }
    bool isRunning() const override { return m_beacon->isRunning(); }
    void setOwn(const LocalSend::DeviceInfo& own) override { m_beacon->setOwn(own); }
    void announce() override { m_beacon->announce(); }
    void heard(const LocalSend::DeviceInfo& info, const QHostAddress& address,
               bool verified) override {
        m_beacon->heard(info, address, verified);
    }

private:
    LocalSend::Beacon* m_beacon;
};

}  // namespace

std::unique_ptr<LocalSendFinder> localSendBeacon(std::shared_ptr<Identity> identity) {
    // Handed over not yet started, so the caller can connect to its signals before start().
    return std::make_unique<BeaconFinder>(std::move(identity));
}

bool FakeLocalSendFinder::start(const LocalSend::DeviceInfo& own, QString* error) {
    // A refused start changes nothing: the earlier own info and running state stay.
    if (!failWith.isEmpty()) {
        if (error) *error = failWith;
        return false;
    }
    m_own = own;
    m_running = true;
    return true;
}

void FakeLocalSendFinder::announce() {
    if (m_running) ++m_announcements;
}

void FakeLocalSendFinder::heard(const LocalSend::DeviceInfo& info, const QHostAddress& address,
                                bool verified) {
    // Kept even while stopped, repeats included; no deviceSeen follows from it.
    m_heard.append({info, address, QDateTime::currentDateTimeUtc(), verified});
}

void FakeLocalSendFinder::show(const Device& device) {
    QPointer<FakeLocalSendFinder> self(this);
    QTimer::singleShot(0, this, [self, device] {
        // Running is checked when the timer fires, not when show() is called: show() then start()
        // reports the device, show() then stop() does not.
        if (self && self->m_running) emit self->deviceSeen(device);
    });
}

void FakeLocalSendFinder::drop(const QString& fingerprint) {
    QPointer<FakeLocalSendFinder> self(this);
    QTimer::singleShot(0, this, [self, fingerprint] {
        // Unlike show(), this does not ask whether the finder runs, so a departure is reported
        // after stop() too.
        if (self) emit self->deviceGone(fingerprint);
    });
}
