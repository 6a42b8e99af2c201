// The judgement helper: loads a scoring component library and makes the calls of one
// object at a time (one object per question). The scoring run starts it, sends its
// commands on standard input and reads the replies on the original standard output; a
// component that crashes or hangs takes only this process down. Nothing secret is on
// the command line: the connection string comes in a message. It ends when its input
// closes.
#include "platform/fd.h"
#include "scoring/hostprotocol.h"
#include "scoring/judgecomponent.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using judgehost::Message;

struct Api {
    decltype(&examws_create) create = nullptr;
    decltype(&examws_release) release = nullptr;
    decltype(&examws_last_error) lastError = nullptr;
    decltype(&examws_JudgeQst) judgeQst = nullptr;
    decltype(&examws_GetResultStr) getResultStr = nullptr;
    decltype(&examws_GetResultPoint) getResultPoint = nullptr;
    decltype(&examws_SetSqlServer_ServerInfo) setSqlServer = nullptr;
};

int replyFd = -1;
int requestFd = -1;

bool writeAll(int fd, const std::string& bytes) { return platform::writeAll(fd, bytes.data(), bytes.size()); }

void reply(const Message& m) {
    if (!writeAll(replyFd, judgehost::encode(m))) std::_Exit(3);
}

bool readMessage(std::string& buf, Message& m) {
    for (;;) {
        std::size_t used = 0;
        switch (judgehost::decode(buf, m, used)) {
        case judgehost::Decoded::Complete:
            buf.erase(0, used);
            return true;
        case judgehost::Decoded::Broken:
            return false;
        case judgehost::Decoded::NeedMore:
            break;
        }
        char chunk[65536];
        const ssize_t n = ::read(requestFd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
}

template <class F>
bool bind(void* lib, const char* name, F& fn, std::string& missing) {
    fn = reinterpret_cast<F>(::dlsym(lib, name));
    if (!fn) missing += std::string(missing.empty() ? "" : ", ") + name;
    return fn != nullptr;
}

// Loads the library at path when it is still the file of device and inode (as decimal
// texts): opened without following a final link, checked on the open descriptor and
// loaded through it, so the file loaded is the file compared. nullptr with `why` set
// otherwise.
void* loadChecked(const std::string& path, const std::string& device, const std::string& inode, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    void* lib = nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::to_string(st.st_dev) != device ||
        std::to_string(st.st_ino) != inode) {
        why = "not the file that was checked (it was replaced)";
    } else {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        lib = ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* text = ::dlerror();
            why = text ? text : "";
        }
    }
    ::close(fd);  // a loaded library keeps its own mapping
    return lib;
}

std::string lastError(const Api& api, examws_component* obj) {
    const char* text = api.lastError ? api.lastError(obj) : nullptr;
    return text ? text : "";
}

}  // namespace

int main() {
    // The component may print or read; only this program's messages use the pipes.
    replyFd = ::dup(1);
    requestFd = ::dup(0);
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (replyFd < 0 || requestFd < 0 || nothing < 0 || ::dup2(2, 1) < 0 || ::dup2(nothing, 0) < 0) return 2;
    ::close(nothing);
    ::fcntl(replyFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(requestFd, F_SETFD, FD_CLOEXEC);

    std::string buf;
    Message m;
    Api api;
    examws_component* obj = nullptr;
    void* lib = nullptr;
    std::string libPath;
    while (readMessage(buf, m)) {
        if (m.empty()) return 2;
        const std::string& cmd = m[0];
        if (cmd == "create" && m.size() == 5 && !obj) {
            // create LIBRARY PROGID DEVICE INODE: the library is the file of that device
            // and inode that the tool checked, and no other that lies there by now. It
            // stays loaded for the objects that follow, as an in-process server's library
            // did; one helper serves one library.
            const std::string wanted = m[1] + '\n' + m[3] + '\n' + m[4];
            if (lib && wanted != libPath) {
                reply({"err", "this helper serves another library"});
                continue;
            }
            if (!lib) {
                std::string why;
                lib = loadChecked(m[1], m[3], m[4], why);
                if (!lib) {
                    reply({"err", "cannot load " + m[1] + ": " + why});
                    continue;
                }
                std::string missing;
                bind(lib, "examws_create", api.create, missing);
                bind(lib, "examws_release", api.release, missing);
                bind(lib, "examws_last_error", api.lastError, missing);
                bind(lib, "examws_JudgeQst", api.judgeQst, missing);
                bind(lib, "examws_GetResultStr", api.getResultStr, missing);
                bind(lib, "examws_GetResultPoint", api.getResultPoint, missing);
                bind(lib, "examws_SetSqlServer_ServerInfo", api.setSqlServer, missing);
                if (!missing.empty()) {
                    reply({"err", m[1] + " lacks " + missing});
                    return 0;  // nothing this helper could serve
                }
                libPath = wanted;
            }
            obj = api.create(m[2].c_str());
            if (!obj) reply({"err", lastError(api, nullptr)});
            else reply({"ok"});
        } else if (!obj) {
            reply({"err", "no object"});
        } else if (cmd == "sql" && m.size() == 4) {
            const int rc = api.setSqlServer(obj, m[1].c_str(), m[2].c_str(), m[3].c_str());
            reply(rc == 0 ? Message{"ok"} : Message{"err", lastError(api, obj)});
        } else if (cmd == "judge" && m.size() == 8) {
            const int rc = api.judgeQst(obj, m[1].c_str(), m[2].c_str(), m[3].c_str(), m[4].c_str(),
                                        std::atoi(m[5].c_str()), std::atoi(m[6].c_str()), m[7].c_str());
            reply(rc == 0 ? Message{"ok"} : Message{"err", lastError(api, obj)});
        } else if (cmd == "str") {
            std::string text(64 * 1024, '\0');
            const int rc = api.getResultStr(obj, text.data(), static_cast<int>(text.size()));
            text.resize(rc == 0 ? std::char_traits<char>::length(text.c_str()) : 0);
            reply(rc == 0 ? Message{"ok", text} : Message{"err", lastError(api, obj)});
        } else if (cmd == "point") {
            double points = 0;
            const int rc = api.getResultPoint(obj, &points);
            char text[64];
            std::snprintf(text, sizeof text, "%.17g", points);
            reply(rc == 0 ? Message{"ok", text} : Message{"err", lastError(api, obj)});
        } else if (cmd == "release") {
            api.release(obj);
            obj = nullptr;
            reply({"ok"});
        } else {
            reply({"err", "unknown command " + cmd});
        }
    }
    if (obj) api.release(obj);
    return 0;
}
