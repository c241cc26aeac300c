#include "avahi/avahipoll.h"

#include <avahi-common/timeval.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <limits>

// The two handle types that avahi leaves to the poll implementation. Avahi may free a handle from
// inside that handle's own callback; the handle then dies on the next turn of the event loop.

struct AvahiWatch {
    int fd = -1;
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    AvahiWatchEvent happened = AvahiWatchEvent(0);  // the events of the callback in progress
    QSocketNotifier read{QSocketNotifier::Read};
    QSocketNotifier write{QSocketNotifier::Write};
    QSocketNotifier exception{QSocketNotifier::Exception};
    bool inCallback = false;
    bool freed = false;
};

struct AvahiTimeout {
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    QTimer timer;
    bool inCallback = false;
    bool freed = false;
};

namespace {

void setWatchEvents(AvahiWatch* w, AvahiWatchEvent events) {
    w->read.setEnabled(events & AVAHI_WATCH_IN);
    w->write.setEnabled(events & AVAHI_WATCH_OUT);
    // Errors and hang-ups are always of interest; a hang-up also makes the descriptor readable.
    w->exception.setEnabled(events & (AVAHI_WATCH_ERR | AVAHI_WATCH_HUP));
}

void dispatchWatch(AvahiWatch* w, AvahiWatchEvent event) {
    if (w->freed || !w->callback) return;
    w->happened = event;
    w->inCallback = true;
    w->callback(w, w->fd, event, w->userdata);
    w->inCallback = false;
    w->happened = AvahiWatchEvent(0);
    // Freed from its own callback: let the notifier finish its signal first.
    if (w->freed) QTimer::singleShot(0, [w] { delete w; });
}

AvahiWatch* watchNew(const AvahiPoll*, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                     void* userdata) {
    auto* w = new AvahiWatch;
    w->fd = fd;
    w->callback = callback;
    w->userdata = userdata;
    for (QSocketNotifier* n : {&w->read, &w->write, &w->exception}) {
        n->setSocket(fd);
        n->setEnabled(false);
    }
    QObject::connect(&w->read, &QSocketNotifier::activated,
                     [w] { dispatchWatch(w, AVAHI_WATCH_IN); });
    QObject::connect(&w->write, &QSocketNotifier::activated,
                     [w] { dispatchWatch(w, AVAHI_WATCH_OUT); });
    QObject::connect(&w->exception, &QSocketNotifier::activated,
                     [w] { dispatchWatch(w, AVAHI_WATCH_ERR); });
    setWatchEvents(w, events);
    return w;
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent events) {
    if (!w->freed) setWatchEvents(w, events);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w) {
    return w->happened;
}

void watchFree(AvahiWatch* w) {
    w->freed = true;
    setWatchEvents(w, AvahiWatchEvent(0));
    if (!w->inCallback) delete w;
}

void armTimeout(AvahiTimeout* t, const struct timeval* tv) {
    if (!tv) {
        t->timer.stop();
        return;
    }
    // avahi_age is how long ago *tv was, in microseconds; a time in the future is negative.
    const AvahiUsec age = avahi_age(tv);
    qint64 ms = age >= 0 ? 0 : (-age + 999) / 1000;
    ms = std::min<qint64>(ms, std::numeric_limits<int>::max());
    t->timer.start(int(ms));
}

void dispatchTimeout(AvahiTimeout* t) {
    if (t->freed || !t->callback) return;
    t->inCallback = true;
    t->callback(t, t->userdata);
    t->inCallback = false;
    if (t->freed) QTimer::singleShot(0, [t] { delete t; });
}

AvahiTimeout* timeoutNew(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback callback,
                         void* userdata) {
    auto* t = new AvahiTimeout;
    t->callback = callback;
    t->userdata = userdata;
    t->timer.setSingleShot(true);
    t->timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&t->timer, &QTimer::timeout, [t] { dispatchTimeout(t); });
    armTimeout(t, tv);
    return t;
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv) {
    if (!t->freed) armTimeout(t, tv);
}

void timeoutFree(AvahiTimeout* t) {
    t->freed = true;
    t->timer.stop();
    if (!t->inCallback) delete t;
}

}  // namespace

namespace DnsSd {

QtAvahiPoll::QtAvahiPoll() {
    m_api.userdata = this;
    m_api.watch_new = watchNew;
    m_api.watch_update = watchUpdate;
    m_api.watch_get_events = watchGetEvents;
    m_api.watch_free = watchFree;
    m_api.timeout_new = timeoutNew;
    m_api.timeout_update = timeoutUpdate;
    m_api.timeout_free = timeoutFree;
}

}  // namespace DnsSd
