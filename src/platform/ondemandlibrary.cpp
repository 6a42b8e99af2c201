#include "platform/ondemandlibrary.h"

#include <dlfcn.h>

#include <vector>

namespace platform {

namespace {

// Which library could not be loaded, and the loader's words.
QString libraryNotLoadedText(const QString& description, const QString& fileName, const QString& cause) {
    // a space between Chinese and a Latin word, as the other messages write it
    const bool latin = !description.isEmpty() && description.at(0).unicode() < 0x80;
    return QStringLiteral("无法加载%1%2 %3，请确认已安装该库（%4）")
        .arg(latin ? QStringLiteral(" ") : QString(), description, fileName, cause.trimmed());
}

}  // namespace

OnDemandLibrary::OnDemandLibrary(const char* fileName, QString description, std::initializer_list<Function> functions)
    : fileName_(fileName), description_(std::move(description)), functions_(functions) {}

bool OnDemandLibrary::load(QString* error) {
    const std::lock_guard<std::mutex> once(mutex_);
    if (loaded_) return true;
    auto fail = [&](const QString& cause) {
        if (error) *error = libraryNotLoadedText(description_, QString::fromLatin1(fileName_), cause);
        return false;
    };
    dlerror();
    // Kept loaded for the rest of the run: such libraries keep threads and state that an
    // unload would cut off.
    void* handle = dlopen(fileName_, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fail(QString::fromLocal8Bit(dlerror()));
    std::vector<void*> addresses;
    for (const Function& f : functions_) {
        dlerror();
        void* address = dlsym(handle, f.name);
        if (!address) {
            const char* words = dlerror();  // null when the name stands for a null address
            const QString cause = words ? QString::fromLocal8Bit(words) : QString::fromLatin1(f.name);
            dlclose(handle);  // frees the loader's words
            return fail(cause);
        }
        addresses.push_back(address);
    }
    for (size_t i = 0; i < functions_.size(); ++i) functions_[i].store(addresses[i]);
    loaded_ = true;
    return true;
}

}  // namespace platform
