#pragma once
// The server address dialog frmServerSet and the copy of client.ini's server key into
// the table system of project.mdb.
#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace upd {

class Updater;

// The text the dialog's box shows at Load: the first system row's upserverurl, or
// "http://" when there is none.
QString serverSetLoadText(Updater& u);
// OK with the typed address: tests it (with "/item_id" appended when item_id is set),
// and when it answers saves it, starts the exam client and ends the updater. Returns
// when the dialog stays open.
void serverSetOk(Updater& u, const QString& txtUrl);
// client.ini's server key, when set and not there already, into the first system row
// (added when none). A row that cannot be written is not fatal: the return says why (for
// the log) and `used` gets the address to use for this run. Raises when project.mdb
// cannot be read.
[[nodiscard]] QString SyncServerFromIni(Updater& u, QString* used = nullptr);

// What a failed read or write of project.mdb means for the user: the file, the cause
// and what to change, in Chinese; the database's own words go to the log only.
QString projectDbFailure(Updater& u, bool writing, const QString& description);
// The full-disk line for a failure of project.mdb, "" when it was not for want of room.
QString projectDbRoomNote(const QString& connStr, const QString& why);

// Starts the exam client Telquist.dll of the program folder without waiting; a client
// that cannot be started is reported.
void startExamClient(Updater& u);

class FrmServerSet : public QDialog {
    Q_OBJECT
public:
    explicit FrmServerSet(Updater& u, QWidget* parent = nullptr);

    QLabel* Label1;
    QLineEdit* txtUrl;
    QPushButton* Command1;

    void reject() override;  // Esc and the close box unload the dialog

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void unload();
    void finishIfEnded();
    Updater& u_;
};

}  // namespace upd
