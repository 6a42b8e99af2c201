#pragma once
// A shared library that only one rarely used road needs, loaded when that road is first
// taken: linking it would make every start load it and everything it depends on.
#include <QString>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace platform {

class OnDemandLibrary {
public:
    // One function of the library and where its address goes.
    struct Function {
        const char* name;
        std::function<void(void*)> store;
    };
    template <class F>
    static Function function(const char* name, F*& slot) {
        return {name, [&slot](void* address) { slot = reinterpret_cast<F*>(address); }};
    }

    // fileName: the library's run-time name ("libfoo.so.1"); description: what it is, for
    // the message ("共享文件夹客户端库").
    OnDemandLibrary(const char* fileName, QString description, std::initializer_list<Function> functions);

    // Loads the library and fills every function once; safe from any thread. A failure is
    // tried again at the next call (the library may have been installed meanwhile). On
    // failure returns false and, when error is given, sets the message that names the
    // library and the loader's cause.
    [[nodiscard]] bool load(QString* error = nullptr);

private:
    const char* fileName_;
    QString description_;
    std::vector<Function> functions_;
    std::mutex mutex_;
    bool loaded_ = false;
};

}  // namespace platform
