// The reference of the launcher's cold start: the smallest Qt Widgets program that
// shows a window and ends.
#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget w;
    w.show();
    QTimer::singleShot(0, &app, &QApplication::quit);
    return app.exec();
}
