#pragma once
// The settings form of the scoring component's SQL Server: address and sa password,
// tested by a login before they are saved into SQLSERVERJUDGE.INI.
#include "workstation/qtui.h"

#include <QDialog>

#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ws {

class Workstation;

// The wait box's text after the close box while the form's test login still waits for the
// server: the run goes on only when that login has ended.
inline const QString kAbandonedLoginText =
    QStringLiteral("设置窗口已关闭，正在等待本次 SQL Server 连接尝试结束，请稍候...");

class frmSetSQLJudge : public QDialog {
    Q_OBJECT
public:
    explicit frmSetSQLJudge(Workstation& ws, QWidget* parent = nullptr);

    void Command1Click();  // OK
    void Command2Click();  // Cancel

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The test login with the entered values, under the wait box.
    [[nodiscard]] bool testLogin(QString* error);
    bool testing_ = false;
    bool closedDuringTest_ = false;  // the close box during the test login: its outcome is dropped
    std::optional<QtUserInterface::WaitBoxAside> waitBoxAside_;  // while the form is up
    Workstation& ws_;
    QLabel* Label1;
    QLabel* Label2;
    QComboBox* Combo1;
    QLineEdit* Text2;
    QPushButton* Command1;
    QPushButton* Command2;
};

}  // namespace ws
