#pragma once
// A platform for model tests: its own settings file, folders and host name, discovery through the
// in-memory DNS-SD network, and counters for the pulses and debug lines.

#include <QDir>
#include <QPointer>
#include <QSettings>
#include <QStringList>
#include <memory>

#include "core/dnssd/fake.h"
#include "core/model.h"
#include "errorcodes.h"

class TestPlatform : public Platform {
public:
    TestPlatform(const QString& root, DnsSd::FakeNetwork* network) : root(root), network(network) {
        QDir().mkpath(root);
    }
    std::unique_ptr<QSettings> openSettings() override {
        return std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat);
    }
    std::optional<QString> downloadsFolder() override {
        if (!hasDownloads) return std::nullopt;
        return root + "/Downloads";
    }
    QString documentsFolder() override { return root + "/Documents"; }
    QString appSupportFolder() override {
        return appSupport.isEmpty() ? root + "/support" : appSupport;
    }
    QString hostName() override { return host; }
    quint16 firstPort() override { return first; }
    std::unique_ptr<DnsSd::Backend> dnssdBackend() override {
        return std::make_unique<DnsSd::FakeBackend>(network);
    }
    void heavyPulse() override { ++heavyPulses; }
    void mediumPulse() override { ++mediumPulses; }
    void debugLine(const QString& line) override { debugLines.append(line); }
    // LocalSend only where a test asks for it: its devices through an in-memory finder, its
    // server on a port the system picks.
    std::unique_ptr<LocalSendFinder> localSendFinder(std::shared_ptr<Identity>) override {
        if (!withLocalSend) return nullptr;
        auto made = std::make_unique<FakeLocalSendFinder>();
        finder = made.get();
        return made;
    }
    quint16 localSendPort() override { return lsPort; }

    QString settingsPath() const { return root + "/settings.conf"; }
    QString saveDir() const {
        return (hasDownloads ? root + "/Downloads" : root + "/Documents") + "/Tidewright";
    }

    QString root;
    DnsSd::FakeNetwork* network;
    bool hasDownloads = true;
    QString appSupport;
    QString host = QStringLiteral("my-laptop.local");
    quint16 first = 0;  // the system picks, so that tests running side by side do not meet
    bool withLocalSend = false;
    quint16 lsPort = 0;                    // LocalSend's usual port here; 0: the system picks
    QPointer<FakeLocalSendFinder> finder;  // the model's, once started
    int heavyPulses = 0;
    int mediumPulses = 0;
    QStringList debugLines;
};

// A device of a model test: its platform under `root`, named `name` on the in-memory network,
// and its model once started.
struct ModelDevice {
    ModelDevice(const QString& root, const QString& name, DnsSd::FakeNetwork* network)
        : platform(std::make_shared<TestPlatform>(root, network)) {
        platform->host = name;
    }
    void seed(const QString& key, const QVariant& value) {
        QSettings(platform->settingsPath(), QSettings::IniFormat).setValue(key, value);
    }
    QSettings settings() const { return QSettings(platform->settingsPath(), QSettings::IniFormat); }
    AppModel& start() {
        model = std::make_unique<AppModel>(platform);
        if (!model->start()) qFatal("start-up failed");
        return *model;
    }
    std::shared_ptr<TestPlatform> platform;
    std::unique_ptr<AppModel> model;
};
