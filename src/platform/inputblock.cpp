/*
 * Drops user input while the window's thread waits. One shared event filter on the application
 * swallows mouse, key, shortcut, wheel, context-menu, touch and tablet events; the first living
 * InputBlock installs it and the last removes it, counted in g_depth. The event-processing helpers
 * hold a block for one turn of the loop. runOffWindowThread runs the work on a worker thread and
 * turns such a loop until a queued call marks it done, then rethrows whatever the work threw.
 */
#include "platform/inputblock.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <exception>
#include <memory>

namespace platform {

namespace {

bool isUserInput(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

class Filter : public QObject {
public:
    // Returning true consumes the event, so input is discarded rather than delayed; every other
    // event passes through.
    bool eventFilter(QObject*, QEvent* event) override { return isUserInput(event->type()); }
};

Filter* g_filter = nullptr;
int g_depth = 0;

}  // namespace

InputBlock::InputBlock() {
    QCoreApplication* app = QCoreApplication::instance();
    // The destructor makes the same check, so the count changes only while an application exists.
    if (!app) return;
    if (g_depth++ == 0) {
        g_filter = new Filter;
        app->installEventFilter(g_filter);
    }
}

InputBlock::~InputBlock() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    if (--g_depth == 0) {
        app->removeEventFilter(g_filter);
        delete g_filter;
        g_filter = nullptr;
    }
}

void processEventsDroppingInput(QEventLoop& loop, bool waitForMore) {
    InputBlock block;
    loop.processEvents(waitForMore ? QEventLoop::WaitForMoreEvents : QEventLoop::AllEvents);
}

void processEventsDroppingInput(bool waitForMore) {
    InputBlock block;
    QCoreApplication::processEvents(waitForMore ? QEventLoop::WaitForMoreEvents : QEventLoop::AllEvents);
}

void dropPendingInput() {
    if (!QCoreApplication::instance()) return;
    InputBlock block;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void runOffWindowThread(const std::function<void()>& work) {
    if (!onWindowThread()) {
        work();
        return;
    }
    std::exception_ptr failure;
    bool done = false;
    QObject relay;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Queued to relay, which lives on the calling thread, so done is set inside that thread's
        // processEvents, where the loop condition reads it.
        QMetaObject::invokeMethod(&relay, [&done] { done = true; }, Qt::QueuedConnection);
    }));
    worker->start();
    QEventLoop loop;
    while (!done) processEventsDroppingInput(loop);
    // The flag is set before the worker thread ends; waiting keeps relay, done and failure alive
    // until it has.
    worker->wait();
    if (failure) std::rethrow_exception(failure);
}

bool onWindowThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace platform
