#pragma once
// The folder-choice dialog: a drive list (the mounted volumes) over a folder list.
// OK takes the highlighted folder, Cancel or the title bar takes nothing.
#include "platform/ui.h"

#include <QDialog>
#include <QString>

class QComboBox;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace ws {

class Frmxz : public QDialog {
    Q_OBJECT
public:
    // ui shows the dialog's own messages (a drive that cannot be read).
    explicit Frmxz(platform::UserInterface& ui, QWidget* parent = nullptr);

    // Which box of the main window the choice is for; set by the caller before exec().
    QString pstrbz;

    // The folder the list shows (its open folder).
    QString path() const { return path_; }
    // Opens a folder in the list; false (list unchanged) when it cannot be read.
    [[nodiscard]] bool setPath(const QString& folder, QString* error = nullptr);
    // The folder taken by OK ("" after Cancel).
    QString chosenFolder() const { return chosen_; }

    // The mount points offered in Drive1.
    static QStringList drives();

private:
    void driveChanged(int index);
    void okClicked();
    void itemActivated(QListWidgetItem* item);
    QString driveOf(const QString& folder) const;

    platform::UserInterface& ui_;
    QComboBox* drive1_;
    QListWidget* dir1_;
    QPushButton* command1_;
    QPushButton* command2_;
    QString path_;
    QString chosen_;
    int driveIndex_ = -1;
};

}  // namespace ws
