#pragma once
// While the window's thread waits for work, user input is dropped rather than held:
// a click on OK during a long operation must not start the same operation again once
// it ends, and keys typed before a question appeared must not answer it.
#include <QEventLoop>

#include <functional>

namespace platform {

// Drops the user input of every window of the application while it lives (nestable).
class InputBlock {
public:
    InputBlock();
    ~InputBlock();
    InputBlock(const InputBlock&) = delete;
    InputBlock& operator=(const InputBlock&) = delete;
};

// One turn of a wait's event loop: everything but user input runs; input is dropped.
void processEventsDroppingInput(QEventLoop& loop, bool waitForMore = true);
void processEventsDroppingInput(bool waitForMore = false);

// Input that arrived while the thread was busy is dropped now.
void dropPendingInput();

// True on the thread of the application's windows: a wait there must keep them painting.
bool onWindowThread();

// Runs work to its end. Called on the window's thread, the work runs on a worker thread
// while this thread waits as the network waits do: windows repaint, timers and sockets run,
// user input is dropped. Elsewhere it runs right here. What work throws is thrown here.
void runOffWindowThread(const std::function<void()>& work);

}  // namespace platform
