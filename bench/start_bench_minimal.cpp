// The reference of the maintenance tool's start: a plain Qt Widgets program that shows
// the same login window (title, texts, fonts, style sheet, layout, window flags, size and
// position) and nothing else. The window's code is copied here, not linked, so that the
// program loads Qt's Widgets libraries only.
#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

namespace {

constexpr Qt::WindowFlags kFixedBorderFlags =
    Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint;

QFont songtiFont(double pointSize) {
    QFont f;
    f.setFamilies({QStringLiteral("宋体"), QStringLiteral("WenQuanYi Micro Hei")});
    f.setPointSizeF(pointSize);
    return f;
}

void fixWindowSize(QWidget* window, QSize designSize) {
    window->ensurePolished();
    if (window->layout()) window->layout()->activate();
    window->adjustSize();
    const QSize size = window->sizeHint().expandedTo(designSize);
    window->setFixedSize(size);
    if (QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);

    QWidget login(nullptr, Qt::Window | kFixedBorderFlags);
    login.setObjectName(QStringLiteral("frmLogin"));
    login.setWindowTitle(QStringLiteral("程序登录"));

    auto* label = new QLabel(QStringLiteral("请输入登录密码："), &login);
    label->setFont(songtiFont(10.5));
    auto* text = new QLineEdit(&login);
    text->setEchoMode(QLineEdit::Password);
    text->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    auto* ok = new QPushButton(QStringLiteral("确定"), &login);
    auto* cancel = new QPushButton(QStringLiteral("取消"), &login);
    ok->setAutoDefault(true);
    cancel->setAutoDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(&login);
    layout->setContentsMargins(20, 16, 20, 14);
    layout->addWidget(label);
    layout->addWidget(text);
    layout->addStretch();
    layout->addLayout(buttons);

    QWidget::setTabOrder(text, ok);
    QWidget::setTabOrder(ok, cancel);
    text->setFocus();
    QObject::connect(cancel, &QPushButton::clicked, &login, &QWidget::close);

    fixWindowSize(&login, QSize(278, 144));
    login.show();
    return app.exec();
}
