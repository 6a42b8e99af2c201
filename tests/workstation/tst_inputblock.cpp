// Input made while the window's thread waits is dropped, neither run at once nor held
// back until the wait ends (a second OK would otherwise run the operation again).
#include "platform/http.h"
#include "platform/inputblock.h"
#include "support/examserver.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

using namespace platform;

namespace {

// Posts the press and release at the widget's centre rather than sending them, so they wait in the
// queue until events are next processed. The release carries no held buttons.
void postClick(QWidget* w) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    const QPointF global = w->mapToGlobal(at);
    QCoreApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                                   Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                                   Qt::NoButton, Qt::NoModifier));
}

// An OK button on the screen that counts its clicks.
struct CountedButton {
    // The button is shown so the tests can wait for it to be exposed before clicking.
    CountedButton() {
        QObject::connect(&button, &QPushButton::clicked, [this] { ++clicks; });
        button.show();
    }
    QPushButton button{QStringLiteral("OK")};
    int clicks = 0;
};

}  // namespace

class TestInputBlock : public QObject {
    Q_OBJECT
private slots:
    void clickDuringHttpWaitIsDropped();
    void pendingInputIsDroppedAndLaterInputWorks();
};

void TestInputBlock::clickDuringHttpWaitIsDropped() {
    CountedButton b;
    QPushButton& ok = b.button;
    QVERIFY(QTest::qWaitForWindowExposed(&ok));

    // The server answers /slow after a one-second delay and the click is posted 200 ms in, so it
    // arrives while post() is still waiting.
    QJsonObject slow = httpReply(200, "late");
    slow["delay"] = 1.0;
    ExamServer server(QJsonObject{{"/slow", slow}});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QTimer::singleShot(200, &ok, [&] { postClick(&ok); });
    HttpOptions patient;
    // A long stall timeout keeps the one-second wait from ending the request early.
    patient.stallTimeoutMs = 60000;
    const HttpReply r = HttpClient(patient).post(server.baseUrl() + "/slow", "x");
    QVERIFY2(r.success(), qPrintable(r.error));
    // A click held back during the wait would be delivered here, so a count of zero shows it was
    // dropped.
    QCoreApplication::processEvents();
    QCOMPARE(b.clicks, 0);
}

void TestInputBlock::pendingInputIsDroppedAndLaterInputWorks() {
    CountedButton b;
    QPushButton& ok = b.button;
    QVERIFY(QTest::qWaitForWindowExposed(&ok));

    postClick(&ok);
    // Discards the click posted just above, before the event loop can deliver it.
    dropPendingInput();
    QCoreApplication::processEvents();
    QCOMPARE(b.clicks, 0);

    // A click made after the drop still counts once.
    postClick(&ok);
    QCoreApplication::processEvents();
    QCOMPARE(b.clicks, 1);
}

QTEST_MAIN(TestInputBlock)
#include "tst_inputblock.moc"
