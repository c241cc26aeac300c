#pragma once
// Our small DNS-SD interface: register, withdraw, browse, resolve. One implementation talks to the
// system's Avahi daemon, another is an in-memory network for tests.

#include <QObject>

namespace DnsSd {

class Backend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Backend() override = default;
};

}  // namespace DnsSd
