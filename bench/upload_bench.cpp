// upload_bench hash FILE          prints the file's digest
// upload_bench upload URL FILE    uploads the file, prints the reply
#include "platform/ui.h"
#include "workstation/httpupload.h"
#include "workstation/workstation.h"

#include <QCoreApplication>
#include <cstdio>

namespace {
// Answers every message box with Ok, picks no file or folder and shows no wait box, so an upload
// runs without any window.
class NoUi : public platform::UserInterface {
public:
    platform::MsgResult messageBox(const QString&, platform::MsgButtons, platform::MsgIcon, const QString&, int) override {
        return platform::MsgResult::Ok;
    }
    QString chooseOpenFile(const QString&) override { return {}; }
    QString chooseFolder(const QString&) override { return {}; }
    void setWaitMessage(const QString&) override {}
    void hideWait() override {}
    void setBusy(bool) override {}
    void openFolder(const QString&) override {}
};
}  // namespace

// Exit codes: 0 after printing the digest or the reply, 1 when either step throws a VbError, 2 for
// arguments that match neither form.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    try {
        if (a.size() == 3 && a[1] == "hash") {
            std::printf("%s\n", qPrintable(ws::GetFileHash(a[2], ws::CALG_MD5)));
            return 0;
        }
        if (a.size() == 4 && a[1] == "upload") {
            NoUi ui;
            // An empty program folder and default settings are all the upload needs here.
            ws::Workstation w(QString(), platform::Settings(), ui);
            std::printf("%s\n", qPrintable(ws::HttpUploadFile(w, a[2], a[3], "application/zip")));
            return 0;
        }
    } catch (const platform::VbError& e) {
        std::fprintf(stderr, "error %d: %s\n", e.number(), qPrintable(e.description()));
        return 1;
    }
    std::fprintf(stderr, "usage: upload_bench hash FILE | upload_bench upload URL FILE\n");
    return 2;
}
