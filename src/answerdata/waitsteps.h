#pragma once
// What the wait box says during the long steps of the answer-data operations, so that a
// step of many seconds (packing, copying, a slow server) never shows a silent window.
#include "platform/http.h"
#include "platform/ui.h"

#include <QString>
#include <QTimer>

namespace ws::steps {

inline const QString kClearing = QStringLiteral("正在清理工作文件夹…");
inline const QString kCopyingRows = QStringLiteral("正在复制答题记录…");
inline const QString kCopyingAnswers = QStringLiteral("正在复制答题文件…");
inline const QString kPacking = QStringLiteral("正在打包答题数据…");
inline const QString kCopyingArchive = QStringLiteral("正在复制备份文件…");
inline const QString kUnpacking = QStringLiteral("正在解压答题数据…");
inline const QString kChecking = QStringLiteral("正在检查答题数据…");
inline const QString kMovingIn = QStringLiteral("正在写入答题文件…");
inline const QString kWritingRows = QStringLiteral("正在写入答题记录…");
inline const QString kCopyingProgram = QStringLiteral("正在复制程序文件…");
inline const QString kPackingProblem = QStringLiteral("正在打包问题数据…");
inline const QString kDigest = QStringLiteral("正在计算校验值…");
inline const QString kSending = QStringLiteral("正在上传到服务器…");
inline const QString kServer = QStringLiteral("正在等待服务器回复…");
inline const QString kFreeWorkstations = QStringLiteral("正在向服务器查询可换到的考试机…");

// While it lives, the requests of this thread show in the wait box: the bytes of the body
// sent as progress, then, when the server has not answered a second after the last byte,
// that its answer is awaited (a slow server takes its time; a quick one never shows it).
class ServerWait {
public:
    explicit ServerWait(platform::UserInterface& ui, const QString& text = kSending)
        : scope_([this, &ui](qint64 done, qint64 total) {
              ui.setWaitProgress(done, total);
              if (total > 0 && done >= total && !sent_) {
                  sent_ = true;
                  quiet_.start();
              }
          }) {
        quiet_.setSingleShot(true);
        quiet_.setInterval(1000);
        QObject::connect(&quiet_, &QTimer::timeout, [&ui] { ui.setWaitMessage(kServer); });
        ui.setWaitMessage(text);
    }
    ServerWait(const ServerWait&) = delete;
    ServerWait& operator=(const ServerWait&) = delete;

private:
    QTimer quiet_;
    bool sent_ = false;
    platform::HttpProgressScope scope_;
};

// A wait box for a step that is mostly quick (a request to the server after each OK): it
// shows only when the step still runs after half a second, and goes with the step.
class DelayedWait {
public:
    DelayedWait(platform::UserInterface& ui, const QString& text) : ui_(ui) {
        timer_.setSingleShot(true);
        timer_.setInterval(500);
        QObject::connect(&timer_, &QTimer::timeout, [this, text] {
            shown_ = true;
            ui_.setWaitMessage(text);
        });
        timer_.start();
    }
    ~DelayedWait() {
        if (shown_) ui_.hideWait();
    }
    DelayedWait(const DelayedWait&) = delete;
    DelayedWait& operator=(const DelayedWait&) = delete;

private:
    platform::UserInterface& ui_;
    QTimer timer_;
    bool shown_ = false;
};

}  // namespace ws::steps
