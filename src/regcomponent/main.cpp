// regcomponent register|unregister LIBRARY --registry FILE
// Loads the library, runs DllRegisterServer (or DllUnregisterServer) and records the
// program identifiers that the library names in the registry file (or removes them).
// Exit 0: the entry ran (its own result is not looked at); 2: the library cannot be
// loaded; 3: it has no such entry; 4: the registry cannot be read or written; 5: the
// programs would not use the registry (someone else could change it or its folder: the
// reason is printed), so nothing is loaded or written; 6: the registry's disk is full;
// 64: usage. When 4 or 6, the registry is as it was.
#include "scoring/judgecomponent.h"
#include "workstation/componentregistry.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <dlfcn.h>

int main(int argc, char** argv) {
    // No application object: the registration is on the launcher's start-up path.
    QStringList args;
    for (int i = 0; i < argc; ++i) args << QFile::decodeName(argv[i]);
    if (args.size() != 5 || (args[1] != "register" && args[1] != "unregister") || args[3] != "--registry") {
        std::fprintf(stderr, "usage: regcomponent register|unregister LIBRARY --registry FILE\n");
        return 64;
    }
    const bool unregister = args[1] == "unregister";
    const QString library = QFileInfo(args[2]).absoluteFilePath();
    const QString registry = args[4];
    // judged before anything is loaded or written
    if (const QString why = ws::components::registryProblem(registry, ws::components::Origin::CommandLine);
        !why.isEmpty()) {
        std::fprintf(stderr, "regcomponent: %s\n", why.toLocal8Bit().constData());
        return 5;
    }
    void* handle = ::dlopen(QFile::encodeName(library).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "regcomponent: %s\n", ::dlerror());
        return 2;
    }
    using Entry = int (*)();
    const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, entryName));
    if (!entry) {
        std::fprintf(stderr, "regcomponent: %s has no %s\n", QFile::encodeName(library).constData(), entryName);
        return 3;
    }
    entry();
    QString error;
    int cause = 0;
    bool written = true;
    if (unregister) {
        written = ws::components::removeLibrary(registry, library, &error, &cause);
    } else if (auto names = reinterpret_cast<const char* (*)()>(::dlsym(handle, "examws_component_progids"))) {
        const char* list = names();
        QStringList ids;
        for (const QString& id : QString::fromUtf8(list ? list : "").split(u'\n', Qt::SkipEmptyParts))
            if (!id.trimmed().isEmpty()) ids << id.trimmed();
        if (!ids.isEmpty()) written = ws::components::add(registry, ids, library, &error, &cause);
    }
    if (!written) {
        const bool full = cause == ENOSPC || cause == EDQUOT;
        const QString text = QStringLiteral("组件注册文件 %1（命令行 --registry）%2，注册表未改动：%3")
                                 .arg(registry, full ? QStringLiteral("所在的磁盘已满") : QStringLiteral("未能更新"), error);
        std::fprintf(stderr, "regcomponent: %s\n", text.toLocal8Bit().constData());
        return full ? 6 : 4;
    }
    return 0;
}
