#include "protocol/flusher.h"

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Flusher {

namespace {

struct Task {
    Call call;
    QPointer<QObject> context;  // looked at on the event loop only
    bool hasContext = false;
    Done done;
};

std::atomic<int> g_delayMs{0};

// Threads that run calls from one queue: one thread runs them in order, several beside each
// other.
class Pool {
public:
    explicit Pool(int threads) : m_size(threads) {}
    ~Pool() { stop(); }

    void run(Task task) {
        std::unique_lock lock(m_mutex);
        if (m_threads.empty()) start();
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
            m_wake.notify_all();
        }
        for (std::thread& thread : m_threads)
            if (thread.joinable()) thread.join();
        m_threads.clear();
    }

private:
    void start() {
        for (int i = 0; i < m_size; ++i) m_threads.emplace_back([this] { loop(); });
    }

    void loop() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty()) return;  // stopping, and nothing left
            Task task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            if (const int ms = g_delayMs.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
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

    const int m_size;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Task> m_tasks;
    int m_pending = 0;
    bool m_stopping = false;
    bool m_reporting = true;
    std::vector<std::thread> m_threads;
};

void stopAll();

// Made on first use; stopped when the application object goes (its event loop with it).
Pool& ordered() {
    static Pool* pool = [] {
        if (QCoreApplication::instance()) qAddPostRoutine(stopAll);
        return new Pool(1);
    }();
    return *pool;
}

Pool& aside() {
    static Pool* pool = [] {
        ordered();  // registers the end of both
        const int cores = int(std::thread::hardware_concurrency());
        return new Pool(std::clamp(cores - 1, 1, 4));
    }();
    return *pool;
}

void stopAll() {
    aside().stop();
    ordered().stop();
}

}  // namespace

void run(Call call, QObject* context, Done done) {
    ordered().run(Task{std::move(call), context, context != nullptr, std::move(done)});
}

void runAside(Call call, QObject* context, Done done) {
    aside().run(Task{std::move(call), context, context != nullptr, std::move(done)});
}

void drain() {
    aside().drain();
    ordered().drain();
}

int pending() {
    return ordered().pending() + aside().pending();
}

void setDelayForTests(int ms) {
    g_delayMs = ms;
}

}  // namespace Flusher
