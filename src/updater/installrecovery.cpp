// The recovery at the launcher's start of an installation cut short. It completes a run
// only with the tree the run unpacked, once that tree is proved (by streaming) to be what
// the package the run kept makes, after checking the package against the manifest and the
// manifest against the key and the station; it takes a run back only from the originals
// and the list of created files that the run kept. A step that cannot be taken for want of
// room or for a failed read is not a way back: the record stays, the cause is said, and the
// next start tries again.
#include "updater/installproofs.h"
#include "updater/stationmark.h"

#include "platform/database.h"
#include "platform/dirwalk.h"
#include "platform/durable.h"
#include "platform/errortexts.h"
#include "platform/fd.h"
#include "platform/journal.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "updater/package.h"
#include "updater/rarextract.h"
#include "updater/replacement.h"
#include "updater/startup.h"
#include "updater/updater.h"
#include "updater/upgrade.h"
#include "workstation/componentregistry.h"
#include "workstation/config.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSqlRecord>

#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upd {

using namespace installing;

namespace {

using Outcome = platform::RecoveryOutcome;

// What the recovery can prove of one record.
struct Facts {
    QString phase;
    RunFolder run;
    Release r;
    Manifest m, kept, signedRecord;
    QByteArray sig;
    QString refusal;
    bool verified = false, keptReadable = false, recordSigned = false, rowKnown = false;
    bool flushed = false;          // the run's tree was on disk before the record began
    std::optional<Manifest> row;    // the manifest the version row already names
    QString which, folderNote;      // how the note starts
};

class Recovery {
public:
    explicit Recovery(Updater& up) : u(up), places(up) {}
    Outcome dealWith(const QJsonObject& record, QString& note);
    QStringList finish(const platform::RecoveryReport& report);
    bool failed() const { return mineFailed; }
    bool warned() const { return warn; }
    bool waitShown = false;

private:
    Facts prove(const QJsonObject& record);
    Outcome underRow(const Facts& f, const QJsonObject& record, QString& note);
    std::optional<Outcome> forward(Facts& f, QString& note, bool* treeKnown, QString* forwardFailed);
    std::optional<Outcome> knowTree(Facts& f, QString& note, bool* treeKnown);
    Outcome back(const Facts& f, QString& note, bool treeKnown, const QString& forwardFailed);

    Outcome ended(const Facts& f, QString& note, const QString& how);
    Outcome endedNew(const Facts& f, QString& note, const QString& how, const QString& version);
    Outcome later(const Facts& f, QString& note, const QString& how, const QString& why, int rc, const QString& at);
    Outcome markLost(const Facts& f, QString& note, const QString& how, const Manifest& release);
    bool markMixed(const Manifest& m);

    Updater& u;
    RunPlaces places;
    bool mineFailed = false, markedNow = false, markFailed = false, warn = false;
    int stays = 0;  // records left for the next start on purpose
    const QString toRegister = componentToRegister(u);
};

// The record's manifest against the key and the station, the run folder as the user's
// own, what the run kept in it, and whether the version row already names the run (by a
// manifest of this station that matches it, never by the record's own claims).
Facts Recovery::prove(const QJsonObject& record) {
    Facts f;
    f.phase = record.value("phase").toString();
    f.flushed = record.value("tree").toString() == QLatin1String("flushed");
    f.run = inspectRun(places);
    f.refusal = releaseFromRecord(u, record, &f.r, &f.m, &f.sig);
    if (f.refusal.isEmpty() && f.run.present && !f.run.manifest.isEmpty() && f.run.manifest != f.sig)
        f.refusal = QStringLiteral("记录中的升级清单与该次升级保留的升级清单不同");
    if (f.refusal.isEmpty()) {
        const qint64 stored = recordedRelease(u, f.r.versionT);
        if (stored < 0) f.refusal = QStringLiteral("无法读取已安装的发布序号");
        else if (f.r.number < stored)
            f.refusal = QStringLiteral("升级清单的发布序号 %1 小于已安装的发布序号 %2").arg(f.r.number).arg(stored);
    }
    f.verified = f.refusal.isEmpty();
    if (!f.verified) log(QStringLiteral("恢复：安装记录已拒绝：") + f.refusal);
    const QString station = stationItemId(u);
    f.keptReadable = f.run.present && readManifest(f.run.manifest, &f.kept).isEmpty() && f.kept.itemId == station;
    const QByteArray key = publicKey(u);
    f.recordSigned = !f.sig.isEmpty() && !key.isEmpty() && verifySig(f.sig, key, &f.signedRecord).isEmpty() &&
                     f.signedRecord.itemId == station;
    f.rowKnown = f.keptReadable || f.recordSigned;
    if (f.keptReadable && releaseRecorded(u, f.kept)) f.row = f.kept;
    else if (f.recordSigned && releaseRecorded(u, f.signedRecord)) f.row = f.signedRecord;
    f.which = f.verified ? QStringLiteral("上次升级（版本 %1）").arg(f.r.version)
                         : QStringLiteral("发现一条无法核实的升级记录（%1），未按它完成升级，").arg(f.refusal);
    f.folderNote = f.run.problem.isEmpty() ? QString() : QStringLiteral("升级运行文件夹%1，未使用；").arg(f.run.problem);
    return f;
}

Outcome Recovery::dealWith(const QJsonObject& record, QString& note) {
    const QString op = record.value("operation").toString();
    if (op == QLatin1String("restore") || op == QLatin1String("backup") || op == QLatin1String("cloudchange"))
        return Outcome::NotMine;
    const QString phase = record.value("phase").toString();
    const bool known = phase == QLatin1String("begun") || phase == QLatin1String("replacing") ||
                       phase == QLatin1String("undoing") || phase == QLatin1String("installed");
    if (op != kOperation || !known) return Outcome::Refused;
    u.ws.ui->setWaitMessage(QStringLiteral("正在处理上次中断的升级......"));
    waitShown = true;

    Facts f = prove(record);
    // 1. Cut before the program folder changed: the run goes.
    if (f.phase == QLatin1String("begun"))
        return ended(f, note, f.verified ? QStringLiteral("在修改程序文件之前中断，程序文件未改动。")
                                         : QStringLiteral("程序文件和版本记录均未改动。"));
    // 2. The row names the run: its files are the new ones and never go back under it.
    if (f.row) return underRow(f, record, note);
    // 3. Forward, with the verified tree proved against the package it kept.
    bool treeKnown = false;
    QString forwardFailed;
    if (const auto o = forward(f, note, &treeKnown, &forwardFailed)) return *o;
    // 4. What the way back may remove: the names of a tree proved against a manifest of this station.
    if (!treeKnown)
        if (const auto o = knowTree(f, note, &treeKnown)) return *o;
    // 5. Back from the originals the run kept.
    return back(f, note, treeKnown, forwardFailed);
}

// The record ends here; its run folder goes after it, once no record names it.
Outcome Recovery::ended(const Facts& f, QString& note, const QString& how) {
    note = f.which + f.folderNote + how;
    return f.verified ? Outcome::Done : Outcome::SetAside;
}

// The new files stay: the component is registered, or the station's mark (else the
// record) says that it is still to do.
Outcome Recovery::endedNew(const Facts& f, QString& note, const QString& how, const QString& version) {
    bool registered = false;
    const QString why = registerInstalledComponent(u, places, &registered);
    if (why.isEmpty()) {
        if (registered) clearComponentToRegister(u);
        return ended(f, note, how);
    }
    if (!markComponentToRegister(u, version)) {
        note = f.which + f.folderNote + how + notRegistered(version, why);
        ++stays;
        return Outcome::Failed;
    }
    const Outcome o = ended(f, note, how);
    note += notRegistered(version, why);
    return o;
}

// A step that cannot be taken now (no room, a failed read): nothing is undone, the record
// stays, and the next start tries again. The launcher does not go on meanwhile.
Outcome Recovery::later(const Facts& f, QString& note, const QString& how, const QString& why, int rc, const QString& at) {
    const bool full = diskFull(rc, at);
    note = f.which + f.folderNote + how +
           QStringLiteral("现在无法完成：%1%2。程序文件现为新旧混杂，不能使用；升级记录已保留，下次启动时将再试完成%3。")
               .arg(why, full ? QStringLiteral("（%1）").arg(diskFullNote(at)) : QString(),
                    full ? QStringLiteral("（请先在该磁盘上腾出空间）") : QString());
    log(QStringLiteral("恢复：暂不能完成，升级记录保留：") + why);
    mineFailed = true;
    return Outcome::Failed;
}

// The station is mixed and its mark could not be written: the record stays (it knows),
// every start says so and the launcher does not go on.
Outcome Recovery::markLost(const Facts& f, QString& note, const QString& how, const Manifest& release) {
    note = f.which + f.folderNote + how +
           QStringLiteral("本机的程序文件可能新旧混杂，须重新安装版本 %1（发布序号 %2）；这一情况未能记入数据库，"
                          "升级记录保留，每次启动都会再试记下；在此之前升级程序不会启动考试客户端。")
               .arg(release.version)
               .arg(release.release);
    mineFailed = true;
    ++stays;
    return Outcome::Failed;
}

// Until the mark is written the record that knows it stays.
bool Recovery::markMixed(const Manifest& m) {
    markedNow = markForReinstall(u, m);
    if (!markedNow) markFailed = true;
    return markedNow;
}

// The row already names the run: a registration left to do, or the files made the new
// ones when the tree still proves (else left as they are, the release offered again).
Outcome Recovery::underRow(const Facts& f, const QJsonObject& record, QString& note) {
    const Manifest& row = *f.row;
    if (f.phase == QLatin1String("installed")) {
        // The run ended whole but for the registration, whose mark could not be written.
        if (record.value("registration").toString() == QLatin1String("pending")) {
            note.clear();
            bool registered = false;
            const QString why = registerInstalledComponent(u, places, &registered);
            if (why.isEmpty()) {
                // nothing is left to register: said once, and only when it was registered now
                clearComponentToRegister(u);
                if (registered) note = QStringLiteral("组件 Tarrowin.dll 已注册（升级（版本 %1）安装时未能注册）。").arg(row.version);
                return Outcome::Done;
            }
            note = notRegistered(row.version, why);
            if (!markComponentToRegister(u, row.version)) {
                ++stays;
                return Outcome::Failed;
            }
            return Outcome::Done;
        }
        return endedNew(f, note,
                        f.verified ? QStringLiteral("在安装中途中断，已完成安装。")
                                   : QStringLiteral("版本记录已是该次升级的版本，程序文件保持现状。"),
                        row.version);
    }
    int rc = 0;
    QString at;
    QString why = f.run.present ? remakeTree(u, places, row, f.flushed, &rc, &at)
                                : QStringLiteral("该次升级的运行文件夹已不在");
    if (rc) return later(f, note, QStringLiteral("在安装中途中断，"), why, rc, at);
    QString error;
    if (why.isEmpty())
        if (const int failed = putInPlace(places, &error, {}, &at)) {
            if (diskFull(failed, at)) return later(f, note, QStringLiteral("在安装中途中断，"), error, failed, at);
            why = error;
        }
    if (why.isEmpty()) return endedNew(f, note, QStringLiteral("在安装中途中断，已完成安装。"), row.version);
    forgetRemovedComponent(u, places);
    const QString how = QStringLiteral("版本记录已是该次升级的版本，但无法完成安装（%1），程序文件保持现状，"
                                       "其中可能有未替换的旧文件；")
                            .arg(why);
    if (!markMixed(row)) return markLost(f, note, how, row);
    return ended(f, note, how + QStringLiteral("服务器提供该版本时将重新安装该版本。"));
}

// Forward: only a verified record, with its tree proved against the package it signs,
// then put in place and the version recorded. A full disk or a failed read keeps the
// record for the next start; any other failure leaves the way back to step 5.
std::optional<Outcome> Recovery::forward(Facts& f, QString& note, bool* treeKnown, QString* forwardFailed) {
    if (!f.verified || f.phase == QLatin1String("undoing")) return std::nullopt;
    const QString how = QStringLiteral("在安装中途中断，");
    int rc = 0;
    QString at;
    QString why = f.run.present ? remakeTree(u, places, f.m, f.flushed, &rc, &at)
                                : QStringLiteral("该次升级的运行文件夹已不在");
    if (rc) return later(f, note, how, why, rc, at);
    *treeKnown = why.isEmpty();
    if (why.isEmpty()) {
        QString error;
        if (const int failed = putInPlace(places, &error, {}, &at)) {
            if (diskFull(failed, at)) return later(f, note, how, error, failed, at);
            why = error;
        }
    }
    if (why.isEmpty()) {
        try {
            recordRelease(u, f.r);
        } catch (const platform::VbError& e) {
            const int failed = rowFailure(u, e);
            const QString folder = QFileInfo(platform::connStrFile(ws::ProjectDbConnStr(u.ws))).absolutePath();
            if (failed == ENOSPC) return later(f, note, how, rowFailureText(u, failed, false), failed, folder);
            why = rowFailureText(u, failed);
        }
    }
    if (why.isEmpty()) return endedNew(f, note, QStringLiteral("在安装中途中断，已完成安装。"), f.r.version);
    log(QStringLiteral("恢复：未能完成安装：") + why);
    if (f.run.present) *forwardFailed = why;  // else the way back says why
    return std::nullopt;
}

// The names the way back may remove: those of the tree the run kept, when it still proves
// against a manifest of this station. A proof that cannot be made now is no answer: the
// record stays.
std::optional<Outcome> Recovery::knowTree(Facts& f, QString& note, bool* treeKnown) {
    if (!f.run.present) return std::nullopt;
    std::vector<const Manifest*> candidates;
    if (f.verified && f.phase == QLatin1String("undoing")) candidates.push_back(&f.m);
    if (f.keptReadable) candidates.push_back(&f.kept);
    if (f.recordSigned) candidates.push_back(&f.signedRecord);
    for (const Manifest* m : candidates) {
        int rc = 0;
        QString at;
        const QString why = remakeTree(u, places, *m, f.flushed, &rc, &at);
        if (rc)
            return later(f, note,
                         f.phase == QLatin1String("undoing") ? QStringLiteral("失败后在撤销中途中断，")
                                                             : QStringLiteral("在安装中途中断，"),
                         why, rc, at);
        if (why.isEmpty()) {
            *treeKnown = true;
            break;
        }
    }
    return std::nullopt;
}

// Back: only from the originals the run kept, deleting only what it created and what its
// proved tree holds, never the client's data.
Outcome Recovery::back(const Facts& f, QString& note, bool treeKnown, const QString& forwardFailed) {
    QString error, failedAt = places.program.root;
    QStringList left;
    const int rc = f.run.present ? takeBack(places, &error, treeKnown, &left, &failedAt) : ENOENT;
    if (f.run.present) forgetRemovedComponent(u, places);
    if (!left.isEmpty()) log(QStringLiteral("恢复：清单中未删除的文件：") + left.join(QStringLiteral("、")));
    if (!f.run.present) error = f.run.problem.isEmpty() ? QStringLiteral("该次升级的运行文件夹已不在") : f.run.problem;
    const QString how = !f.verified                            ? QString()
                        : f.phase == QLatin1String("undoing") ? QStringLiteral("失败后在撤销中途中断，")
                        : forwardFailed.isEmpty()             ? QStringLiteral("在安装中途中断，")
                                                              : QStringLiteral("在安装中途中断且无法完成（%1），").arg(forwardFailed);
    // Without the proved tree no created name is shown to be the run's: each stays, named.
    const QString leftNote =
        left.isEmpty() ? QString()
        : treeKnown    ? QStringLiteral("清单中的%1不是该次升级的文件，未删除。").arg(namesInBrief(left))
                       : QStringLiteral("清单中的%1无法证明是该次升级新建的文件（该次升级的升级包已不在或无法核对），未删除。")
                             .arg(namesInBrief(left));
    // The release the station must get again when it is left mixed.
    const Manifest* mixedRelease = f.verified ? &f.m : f.keptReadable ? &f.kept : nullptr;
    auto mixedAgain = [&] {
        return QStringLiteral("已记下须重新安装版本 %1（发布序号 %2），每次启动都会提示，"
                              "服务器提供该版本时将重新安装该版本。")
            .arg(mixedRelease->version)
            .arg(mixedRelease->release);
    };
    if (rc == 0 && !left.isEmpty() && !treeKnown && f.verified) {
        const QString what = how + QStringLiteral("已把该次升级替换的程序文件恢复为升级前的文件，但") + leftNote +
                             QStringLiteral("程序文件可能新旧混杂；");
        if (!markMixed(*mixedRelease)) return markLost(f, note, what, *mixedRelease);
        return ended(f, note, what + mixedAgain());
    }
    if (rc == 0)
        return ended(f, note,
                     how + (f.verified ? QStringLiteral("已恢复为升级前的程序文件。")
                                       : QStringLiteral("只把该次升级已替换的程序文件用本机保留的原文件恢复为原样，版本记录未改动。")) +
                         leftNote);
    if (rc != ENOENT && rc != ELOOP && rc != ENOTDIR) {
        // A failure that may pass (a full disk, say): the record stays and the next start
        // tries again.
        const bool full = diskFull(rc, failedAt);
        note = f.which + how +
               QStringLiteral("恢复为升级前的程序文件时出错：%1。程序文件现为新旧混杂，下次启动%2时将再试恢复。")
                   .arg(full ? error + QStringLiteral("（") + diskFullNote(failedAt) + QStringLiteral("）") : error,
                        full ? QStringLiteral("且磁盘有空间") : QString()) +
               leftNote;
        mineFailed = true;
        return Outcome::Failed;
    }
    // The way back cannot be taken whole: say what the station holds. The version row stays
    // as it was, so the same release is offered again.
    const QString again = f.rowKnown ? QStringLiteral("版本记录未改动，服务器提供该版本时将重新安装该版本。")
                                     : QStringLiteral("无法核实版本记录是否已是该次升级的版本，版本记录未改动；"
                                                      "若不是，服务器提供该版本时将重新安装该版本。");
    if (f.phase == QLatin1String("installed") && rc == ENOENT && !f.run.present) {
        // Every file of the run was in place before the record said so, and no way back
        // touched them (the run folder goes only after the record).
        if (const QString why = registerInstalledComponent(u, places); !why.isEmpty())
            log(QStringLiteral("恢复：组件未注册：") + why);
        return ended(f, note,
                     how + QStringLiteral("无法恢复为升级前的程序文件（%1），程序文件保持为该次升级的新文件；").arg(error) + again);
    }
    const QString what =
        how + QStringLiteral("无法全部恢复为升级前的程序文件（%1），程序文件保持现状，其中可能新旧文件混杂；").arg(error);
    if (!mixedRelease) return ended(f, note, what + again + leftNote);
    if (!markMixed(*mixedRelease)) return markLost(f, note, what + leftNote, *mixedRelease);
    return ended(f, note, what + mixedAgain() + leftNote);
}

// After the records: the run folders no record names go, a record left unexplained is
// named, a component left unregistered is tried again, and a station marked mixed says so.
QStringList Recovery::finish(const platform::RecoveryReport& report) {
    QStringList notes = report.notes;
    const QStringList left = places.records();
    if (left.isEmpty()) {
        if (!places.discard()) log(QStringLiteral("升级运行文件夹未能全部删除"));
    } else if (!mineFailed && left.size() > stays) {
        notes << QStringLiteral("升级记录【%1】未能处理（其锁定文件被占用或不是本用户的普通文件），其升级运行文件夹保留未动，"
                                "在它处理之前不会升级。")
                     .arg(places.journal + u'/' + left.first());
    }
    if (!toRegister.isEmpty() && !componentToRegister(u).isEmpty()) {
        bool registered = false;
        if (const QString why = registerInstalledComponent(u, places, &registered); !why.isEmpty()) {
            notes << notRegistered(toRegister, why);
            warn = true;
        } else {
            clearComponentToRegister(u);
            if (registered)
                notes << QStringLiteral("组件 Tarrowin.dll 已注册（升级（版本 %1）安装时未能注册）。").arg(toRegister);
        }
    }
    if (!markedNow && !markFailed)
        if (const QString mixed = mixedNote(u, versionTOf(stationItemId(u))); !mixed.isEmpty()) {
            notes << mixed;
            warn = true;
        }
    return notes;
}

}  // namespace

bool recoverInstallation(Updater& u) {
    Recovery recovery(u);
    const platform::RecoveryReport report = platform::recoverRecords(
        platform::journalFolder(u.programFolder()),
        [&](const QJsonObject& record, QString& note) { return recovery.dealWith(record, note); });
    const QStringList notes = recovery.finish(report);
    if (recovery.waitShown) u.ws.ui->hideWait();
    if (!notes.isEmpty())
        u.ws.ui->messageBox(notes.join(u'\n'), platform::MsgButtons::Ok,
                            recovery.failed()   ? platform::MsgIcon::Critical
                            : recovery.warned() ? platform::MsgIcon::Exclamation
                                                : platform::MsgIcon::Information,
                            QStringLiteral("升级恢复"));
    return !recovery.failed();
}

}  // namespace upd
