#pragma once
// Finding LocalSend devices: what the model needs of LocalSend's multicast discovery, so that the
// app and the command line hand it the real beacon and tests an in-memory fake (like DNS-SD).

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>

#include "localsend/localsend.h"

class Identity;

class LocalSendFinder : public QObject {
    Q_OBJECT
public:
    using Device = LocalSend::Beacon::Device;
    using QObject::QObject;

    // Listens for announcements and answers them as `own`; false with *error when it cannot.
    virtual bool start(const LocalSend::DeviceInfo& own, QString* error) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // What is said of this device from now on (a rename, another port).
    virtual void setOwn(const LocalSend::DeviceInfo& own) = 0;
    // Announces this device to the group: the devices there answer with who they are.
    virtual void announce() = 0;
    // A device heard of elsewhere (it registered with our server).
    virtual void heard(const LocalSend::DeviceInfo& info, const QHostAddress& address,
                       bool verified) = 0;

signals:
    // A device appeared or said something new of itself.
    void deviceSeen(const LocalSendFinder::Device& device);
    // A device stopped answering and has gone from the list.
    void deviceGone(const QString& fingerprint);
};

// The beacon on the network's interfaces (LocalSend's group and port).
std::unique_ptr<LocalSendFinder> localSendBeacon(std::shared_ptr<Identity> identity);

// For tests: nothing goes on the network. It records what the model asked of it, and the test
// says which devices are there.
class FakeLocalSendFinder : public LocalSendFinder {
    Q_OBJECT
public:
    using LocalSendFinder::LocalSendFinder;

    bool start(const LocalSend::DeviceInfo& own, QString* error) override;
    void stop() override { m_running = false; }
    bool isRunning() const override { return m_running; }
    void setOwn(const LocalSend::DeviceInfo& own) override { m_own = own; }
    void announce() override;
    void heard(const LocalSend::DeviceInfo& info, const QHostAddress& address,
               bool verified) override;

    // The device is there (it answered our announcement); reported later on the event loop.
    void show(const Device& device);
    // The device stopped answering.
    void drop(const QString& fingerprint);

    // Starting fails with this reason while it is not empty.
    QString failWith;
    // What the model asked for: how many announcements, and what they said last.
    int announcements() const { return m_announcements; }
    const LocalSend::DeviceInfo& own() const { return m_own; }
    // The devices that the model said it heard of elsewhere.
    const QList<Device>& heardOf() const { return m_heard; }

private:
    bool m_running = false;
    int m_announcements = 0;
    LocalSend::DeviceInfo m_own;
    QList<Device> m_heard;
};
