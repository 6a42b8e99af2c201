#pragma once
// What the fuzz targets share: the Qt application object and a scratch folder.
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fuzz {

// One application object for the whole run (event loops, text codecs).
inline void startApp() {
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
    // The code's warnings about bad input would drown the fuzzer's output.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "%s\n", qPrintable(text));
            std::abort();
        }
    });
}

// Removes `path` when the run ends by returning from main or calling exit(), as libFuzzer's
// runs do (after a crash it stays, beside the artifact). The removal uses no Qt: Qt's own
// statics may be gone by then.
inline void removeAtRunEnd(const QString& path) {
    static std::vector<std::string>* paths = [] {
        auto* list = new std::vector<std::string>;
        if (std::atexit([] {
                std::error_code ignored;
                for (const std::string& p : *paths) std::filesystem::remove_all(p, ignored);
            }) != 0) {
            std::fprintf(stderr, "cannot register the end of the run\n");
            std::abort();
        }
        return list;
    }();
    paths->push_back(QFile::encodeName(path).toStdString());
}

// A folder that lives as long as the run.
inline const QString& scratch() {
    static const QString path = [] {
        QTemporaryDir dir;
        dir.setAutoRemove(false);
        removeAtRunEnd(dir.path());
        return dir.path();
    }();
    return path;
}

inline void writeFile(const QString& path, const uint8_t* data, size_t size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        f.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::abort();
    }
}

// Deletes the objects that event loops of the input left for later (the fuzzer runs no
// event loop of its own that would).
inline void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// A broken property: reported like a crash, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const QString& what) {
    std::fprintf(stderr, "property failed: %s\n", qPrintable(what));
    std::abort();
}

}  // namespace fuzz
