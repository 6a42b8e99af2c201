#include "workstation/frmxz.h"

#include "platform/errortexts.h"
#include "platform/paths.h"
#include "workstation/frmpleasewait.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStorageInfo>
#include <QStyle>

#include <cerrno>
#include <cstring>
#include <dirent.h>

namespace ws {

namespace {

constexpr int kPathRole = Qt::UserRole;
constexpr int kOpenRole = Qt::UserRole + 1;

int px(int twips) { return FrmPleaseWait::twipsToPixels(twips); }

// Reading the folder's entries is the test the old drive list made: an unreadable
// volume reports the system's own error text.
bool readable(const QString& folder, QString* error) {
    DIR* d = ::opendir(QFile::encodeName(folder).constData());
    if (!d) {
        if (error) *error = platform::systemErrorText(errno);
        return false;
    }
    ::closedir(d);
    return true;
}

}  // namespace

QStringList Frmxz::drives() {
    QStringList out;
    for (const QStorageInfo& v : QStorageInfo::mountedVolumes())
        if (v.isValid()) out << v.rootPath();
    out.removeDuplicates();
    out.sort();
    if (!out.contains(QStringLiteral("/"))) out.prepend(QStringLiteral("/"));
    return out;
}

Frmxz::Frmxz(platform::UserInterface& ui, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      ui_(ui) {
    setObjectName(QStringLiteral("Frmxz"));
    setWindowTitle(QString());
    setFixedSize(px(4680), px(3315));

    drive1_ = new QComboBox(this);
    drive1_->setObjectName(QStringLiteral("Drive1"));
    drive1_->setGeometry(px(120), px(120), px(3135), px(315));
    dir1_ = new QListWidget(this);
    dir1_->setObjectName(QStringLiteral("Dir1"));
    dir1_->setGeometry(px(120), px(540), px(3135), px(2655));
    command1_ = new QPushButton(QStringLiteral("确定"), this);
    command1_->setObjectName(QStringLiteral("Command1"));
    command1_->setGeometry(px(3480), px(120), px(1080), px(375));
    command1_->setDefault(true);
    command2_ = new QPushButton(QStringLiteral("取消"), this);
    command2_->setObjectName(QStringLiteral("Command2"));
    command2_->setGeometry(px(3480), px(600), px(1080), px(375));

    // Both lists start at the process's current folder.
    const QString start = QDir::currentPath();
    drive1_->addItems(drives());
    const QString drive = driveOf(start);
    driveIndex_ = drive1_->findText(drive);
    if (driveIndex_ < 0) { drive1_->addItem(drive); driveIndex_ = drive1_->count() - 1; }
    drive1_->setCurrentIndex(driveIndex_);
    if (!setPath(start) && !setPath(drive)) (void)setPath(QStringLiteral("/"));  // the root is always listed

    connect(drive1_, &QComboBox::currentIndexChanged, this, &Frmxz::driveChanged);
    connect(dir1_, &QListWidget::itemDoubleClicked, this, &Frmxz::itemActivated);
    connect(command1_, &QPushButton::clicked, this, &Frmxz::okClicked);
    connect(command2_, &QPushButton::clicked, this, &QDialog::reject);
}

QString Frmxz::driveOf(const QString& folder) const {
    const QString mp = platform::mountPointOf(folder);
    // the drive list holds the mount points; pick the longest that contains the folder
    QString best = QStringLiteral("/");
    for (int i = 0; i < drive1_->count(); ++i) {
        const QString d = drive1_->itemText(i);
        if (d == mp) return d;
        if ((folder == d || folder.startsWith(d.endsWith('/') ? d : d + '/')) && d.size() > best.size()) best = d;
    }
    return mp.isEmpty() ? best : mp;
}

bool Frmxz::setPath(const QString& folder, QString* error) {
    const QString clean = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    QString err;
    if (!QFileInfo(clean).isDir()) {
        err = platform::systemErrorText(ENOENT);
    } else if (!readable(clean, &err)) {
    } else {
        err.clear();
    }
    if (!err.isEmpty()) {
        if (error) *error = err;
        return false;
    }
    path_ = clean;
    dir1_->clear();

    // The open chain from the drive's root down to the folder, then its subfolders.
    const QString root = drive1_->currentText().isEmpty() ? QStringLiteral("/") : drive1_->currentText();
    QStringList chain;
    for (QString p = clean;; p = QFileInfo(p).absolutePath()) {
        chain.prepend(p);
        if (p == root || p == QLatin1String("/")) break;
    }
    int depth = 0;
    QListWidgetItem* current = nullptr;
    for (const QString& p : chain) {
        const QString name = (p == chain.first()) ? p : QFileInfo(p).fileName();
        auto* item = new QListWidgetItem(style()->standardIcon(QStyle::SP_DirOpenIcon),
                                          QString(depth * 2, ' ') + name, dir1_);
        item->setData(kPathRole, p);
        item->setData(kOpenRole, true);
        current = item;
        ++depth;
    }
    // hidden folders (".journal", ".cache") are the programs' own, never a place to choose
    const QStringList subs = QDir(clean).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QString& s : subs) {
        const QString p = clean == QLatin1String("/") ? "/" + s : clean + '/' + s;
        auto* item = new QListWidgetItem(style()->standardIcon(QStyle::SP_DirClosedIcon),
                                          QString(depth * 2, ' ') + s, dir1_);
        item->setData(kPathRole, p);
        item->setData(kOpenRole, false);
    }
    dir1_->setCurrentItem(current);
    return true;
}

void Frmxz::driveChanged(int index) {
    const QString drive = drive1_->itemText(index);
    // the current folder on that drive: the process's folder when it lies there
    const QString cwd = QDir::currentPath();
    const QString target = driveOf(cwd) == drive ? cwd : drive;
    QString error;
    if (!readable(drive, &error) || !setPath(target, &error)) {
        // the folder list keeps its folder; the drive list shows the new drive
        ui_.messageBox(error, platform::MsgButtons::Ok, platform::MsgIcon::None, QString(), 0);
        return;
    }
    driveIndex_ = index;
}

void Frmxz::itemActivated(QListWidgetItem* item) {
    if (!item) return;
    QString error;
    if (!setPath(item->data(kPathRole).toString(), &error))
        ui_.messageBox(error, platform::MsgButtons::Ok, platform::MsgIcon::None, QString(), 0);
}

void Frmxz::okClicked() {
    const QListWidgetItem* item = dir1_->currentItem();
    const QString folder = item ? item->data(kPathRole).toString() : path_;
    QString error;
    if (!setPath(folder, &error)) {
        // gone since the list was read: say so and let the operator choose again
        ui_.messageBox(error, platform::MsgButtons::Ok, platform::MsgIcon::None, QString(), 0);
        if (!setPath(path_)) (void)setPath(QStringLiteral("/"));  // the root is always listed
        return;
    }
    chosen_ = path_;
    accept();
}

}  // namespace ws
