#pragma once
// The main window: seven tabs, one per repair operation, the OK button that runs the
// selected tab's operation, Close, and the button whose meaning depends on the layout.
// The operations themselves are reached through the context's callback table; the
// window copies its boxes into the context's state before each of them and shows the
// state afterwards.
#include "platform/ui.h"

#include <QLabel>
#include <QWidget>
#include <functional>

class QComboBox;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace ws {

class Workstation;

// 宋体 at the given size, falling back to a font that has the Chinese glyphs.
QFont songtiFont(double pointSize);
// A fixed single border with a title and a close button only (no minimise or maximise).
inline constexpr Qt::WindowFlags kFixedBorderFlags = Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                     Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint;
// Gives a form's control its design name (tests find controls by it).
template <class W>
W* named(W* w, const char* name) {
    w->setObjectName(QLatin1String(name));
    return w;
}
// Fixed-size window of at least the design size (pixels), centred on its screen.
void fixWindowSize(QWidget* window, QSize designSize);

// Runs one step of an event handler: a failure that the step did not report itself
// ends the step without a message (written to stderr) and the caller goes on.
void runGuarded(const char* where, const std::function<void()>& step);

// A label that reacts to a click like a link.
class LinkLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();
protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class Frmbfhf : public QWidget {
    Q_OBJECT
public:
    explicit Frmbfhf(Workstation& ws, QWidget* parent = nullptr);

    // The Load event: run once before the window is first shown.
    void load();

    // The window's boxes into the context's state, and the state back into the boxes.
    void boxesToState();
    void stateToBoxes();

    // True while an operation runs: one of this window's event handlers, or the run of a
    // form opened beside it (the problem-data upload).
    bool operationRunning() const;

protected:
    // Closing the window while an operation runs would hide its result message and end
    // the program mid-work: the request is refused until the operation has ended.
    void closeEvent(QCloseEvent* event) override;

private:
    // Marks the window busy while an event handler works.
    class Running {
    public:
        explicit Running(Frmbfhf& w);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        Frmbfhf& w_;
        platform::OperationScope operation_;
    };

    // Event handlers.
    void command3Click();  // OK
    void command5Click();  // Close
    void command1Click();  // tab 1 folder
    void cmdGenczktClick();  // tab 5 folder
    void openFileChooser(QLineEdit* box, const QString& filter);
    void label7Click();
    void ssTab1Click(int tab);
    void btnRestoreClientClick();

    // Dispatchers by client layout.
    void backupStuData(const QString& folder);
    void restoreStuData(const QString& archivePath);
    void genAnswerMaterial(const QString& stuNo, const QString& targetFolder);

    // While work runs, an empty candidate box says that it is being read, not that there
    // is no candidate; a box with a candidate keeps it until the new one is known.
    void showLoading(bool loading);

    Workstation& ws_;
    bool showingState_ = false;
    int running_ = 0;

public:
    // Controls, named as the operations and tests know them.
    QTabWidget* SSTab1;
    QPushButton* Command3;
    QPushButton* Command5;
    QPushButton* btnRestoreClient;
    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* TextStuno;
    // tab 0
    QLabel* Label10;
    QLineEdit* upStuBakNo;
    QLabel* lab1;
    QLineEdit* upWsNow;
    QLabel* lab2;
    QComboBox* comWsNew;
    // tab 1
    QLabel* Label3;
    QLineEdit* txtStuNo;
    QLabel* Label4;
    QLineEdit* Txtfile;
    QPushButton* Command1;
    // tab 2
    QLabel* Label5;
    QLineEdit* txtBackupFile;
    QPushButton* Command2;
    // tab 3
    QLabel* Label6;
    QLineEdit* txtUploadFile;
    QPushButton* Command4;
    LinkLabel* Label7;
    // tab 4
    QTableWidget* DataGrid1;
    // tab 5
    QLabel* Label9;
    QLineEdit* stuGenNo;
    QLabel* Label8;
    QLineEdit* txtGenPath;
    QPushButton* cmdGenczkt;
    // tab 6
    QLabel* lbl7;
    QLineEdit* txtFilePath;
    QPushButton* btnChooseFile;
};

}  // namespace ws
