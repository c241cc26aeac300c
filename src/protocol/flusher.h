#pragma once
// The blocking system calls that make a receipt durable (flushing files and folders to the disk,
// starting their writeback, writing a note whole) run on one worker thread, one after another in
// the order they were given, so that the event loop, the window and every other transfer go on
// meanwhile; small files of a receipt are made whole on a few others. A call is a function of what
// it is handed (duplicated file descriptors, which it closes, paths and bytes) and touches no other
// state of the program; its result comes back on the event loop.

#include <QObject>
#include <functional>

namespace Flusher {

// Runs on the worker: 0 or the system's error number.
using Call = std::function<int()>;
// Runs on the event loop with what the call gave.
using Done = std::function<void(int result)>;

// Runs `call` on the worker once everything given before it has run; `done`, when given, follows
// on the event loop unless `context` is gone by then.
void run(Call call, QObject* context = nullptr, Done done = {});
// Runs `call` on one of a few other workers, beside other such calls and in no order with them
// (the files of a receipt of many small ones are made side by side: a file system makes them
// several times as fast so). Whoever needs them done before what follows waits for `done`.
void runAside(Call call, QObject* context = nullptr, Done done = {});
// Every call given so far has run (for tests, and for a program that ends).
void drain();
// Calls given so far that have not run yet, and the one running.
int pending();
// For tests: every call waits this long on the worker before it runs, as on a slow disk.
void setDelayForTests(int ms);

}  // namespace Flusher
