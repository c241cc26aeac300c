#include "protocol/flusher.h"

#include <QCoreApplication>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace Flusher {

namespace {

struct Task {
    Call call;
    QPointer<QObject> context;  // looked at on the event loop only
    bool hasContext = false;
    Done done;
};

class Worker;
Worker& worker();

class Worker {
public:
    ~Worker() { stop(); }

    void run(Task task) {
        std::unique_lock lock(m_mutex);
        if (!m_thread.joinable()) start();
        m_tasks.push_back(std::move(task));
        ++m_pending;
        m_wake.notify_one();
    }

    void drain() {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_pending == 0; });
    }

    int pending() {
        std::unique_lock lock(m_mutex);
        return m_pending;
    }

    // The program ends: what was given still runs (a flush that was asked for is done), but
    // nothing is reported any more.
    void stop() {
        {
            std::unique_lock lock(m_mutex);
            m_reporting = false;
            m_stopping = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable()) m_thread.join();
    }

    std::atomic<int> delayMs{0};

private:
    void start() {
        m_thread = std::thread([this] { loop(); });
        if (QCoreApplication::instance()) qAddPostRoutine([] { worker().stop(); });
    }

    void loop() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty()) return;  // stopping, and nothing left
            Task task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            if (const int ms = delayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            const int result = task.call ? task.call() : 0;
            lock.lock();
            if (m_reporting && task.done && QCoreApplication::instance()) {
                // Handed to the event loop, which alone looks at the context.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [context = std::move(task.context), hasContext = task.hasContext,
                     done = std::move(task.done), result] {
                        if (hasContext && !context) return;
                        done(result);
                    },
                    Qt::QueuedConnection);
            }
            if (--m_pending == 0) m_idle.notify_all();
        }
    }

    friend Worker& worker();
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Task> m_tasks;
    int m_pending = 0;
    bool m_stopping = false;
    bool m_reporting = true;
    std::thread m_thread;
};

Worker& worker() {
    static Worker instance;
    return instance;
}

}  // namespace

void run(Call call, QObject* context, Done done) {
    Task task{std::move(call), context, context != nullptr, std::move(done)};
    worker().run(std::move(task));
}

void drain() {
    worker().drain();
}

int pending() {
    return worker().pending();
}

void setDelayForTests(int ms) {
    worker().delayMs = ms;
}

}  // namespace Flusher
