// Loaded into a program through LD_PRELOAD by bench/start_bench.sh: at the first paint of
// a visible top-level window it writes one line to the file named by START_PROBE_OUT and
// ends the process at once. The line holds, separated by tabs: CLOCK_MONOTONIC in
// nanoseconds, VmHWM in KiB, the number of distinct shared objects mapped, the window's
// class and its title (so the runner can tell which window was painted).
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <ctime>
#include <unistd.h>

namespace {

qint64 monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

QByteArray readProc(const char* path) {
    QFile f(QString::fromLatin1(path));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return {};
    return f.readAll();
}

QByteArray vmHwmKib() {
    const QByteArray status = readProc("/proc/self/status");
    for (const QByteArray& line : status.split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0);
    return "0";
}

// Files mapped whose name is a shared object (libfoo.so, libfoo.so.6.4.2).
int sharedObjectCount() {
    QSet<QByteArray> names;
    for (const QByteArray& line : readProc("/proc/self/maps").split('\n')) {
        const int slash = line.indexOf('/');
        if (slash < 0) continue;
        const QByteArray path = line.mid(slash);
        const QByteArray base = path.mid(path.lastIndexOf('/') + 1);
        if (base.endsWith(".so") || base.contains(".so.")) names.insert(path);
    }
    return int(names.size());
}

void report(const QWidget* window) {
    const qint64 doneNs = monotonicNs();
    QByteArray line = QByteArray::number(doneNs) + '\t' + vmHwmKib() + '\t' + QByteArray::number(sharedObjectCount()) +
                      '\t' + window->metaObject()->className() + '\t' +
                      window->windowTitle().toUtf8().replace('\t', ' ').replace('\n', ' ') + '\n';
    const QByteArray out = qgetenv("START_PROBE_OUT");
    QFile f(QString::fromLocal8Bit(out));
    if (!out.isEmpty() && f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        f.write(line);
        f.close();
    }
    _exit(0);
}

class PaintProbe : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!fired_ && event->type() == QEvent::Paint && watched->isWidgetType()) {
            auto* w = static_cast<QWidget*>(watched);
            if (w->isWindow() && w->isVisible()) {
                fired_ = true;
                // After the rest of this repaint and its flush to the window system.
                QTimer::singleShot(0, w, [w] { report(w); });
            }
        }
        return false;
    }

private:
    bool fired_ = false;
};

void installProbe() {
    if (auto* app = QCoreApplication::instance()) app->installEventFilter(new PaintProbe(app));
}

[[maybe_unused]] const bool registered = [] {
    qAddPreRoutine(installProbe);
    return true;
}();

}  // namespace
