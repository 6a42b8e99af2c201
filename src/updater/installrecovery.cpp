// The recovery at the launcher's start of an installation cut short. It completes a run
// only with a tree it unpacked again from the package the run kept, after checking the
// package against the manifest and the manifest against the key and the station; it takes
// a run back only from the originals and the list of created files that the run kept.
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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upd {

using namespace installing;

bool recoverInstallation(Updater& u) {
    RunPlaces places(u);
    bool mineFailed = false, waitShown = false, markedNow = false, markFailed = false;
    int stays = 0;  // records left for the next start on purpose
    const QString toRegister = componentToRegister(u);
    // The station marked mixed: every start says so until one release is installed whole.
    // Until the mark is written the record that knows it stays, and the launcher does not
    // go on.
    auto markMixed = [&](const Manifest& m) {
        markedNow = markForReinstall(u, m);
        if (!markedNow) markFailed = true;
        return markedNow;
    };
    const platform::RecoveryReport report =
        platform::recoverRecords(places.journal, [&](const QJsonObject& record, QString& note) {
            using Outcome = platform::RecoveryOutcome;
            const QString op = record.value("operation").toString();
            if (op == QLatin1String("restore") || op == QLatin1String("backup") || op == QLatin1String("cloudchange"))
                return Outcome::NotMine;
            const QString phase = record.value("phase").toString();
            const bool known = phase == QLatin1String("begun") || phase == QLatin1String("replacing") ||
                               phase == QLatin1String("undoing") || phase == QLatin1String("installed");
            if (op != kOperation || !known) return Outcome::Refused;
            u.ws.ui->setWaitMessage(QStringLiteral("正在处理上次中断的升级......"));
            waitShown = true;

            // What can be proved: the record's manifest against the key and the station, the
            // run folder as the user's own, and what the run kept in it.
            const RunFolder run = inspectRun(places);
            Release r;
            Manifest m;
            QByteArray sig;
            QString refusal = releaseFromRecord(u, record, &r, &m, &sig);
            if (refusal.isEmpty() && run.present && !run.manifest.isEmpty() && run.manifest != sig)
                refusal = QStringLiteral("记录中的升级清单与该次升级保留的升级清单不同");
            if (refusal.isEmpty()) {
                const qint64 stored = recordedRelease(u, r.versionT);
                if (stored < 0) refusal = QStringLiteral("无法读取已安装的发布序号");
                else if (r.number < stored)
                    refusal = QStringLiteral("升级清单的发布序号 %1 小于已安装的发布序号 %2").arg(r.number).arg(stored);
            }
            const bool verified = refusal.isEmpty();
            if (!verified) log(QStringLiteral("恢复：安装记录已拒绝：") + refusal);
            // Whether the version row already names the run: by either manifest of this
            // station that matches it, the one the run verified and kept or the record's
            // whose signature holds now. Never by the record's own claims.
            const QString station = stationItemId(u);
            Manifest kept, signedRecord;
            const bool keptReadable = run.present && readManifest(run.manifest, &kept).isEmpty() && kept.itemId == station;
            const QByteArray key = publicKey(u);
            const bool recordSigned = !sig.isEmpty() && !key.isEmpty() && verifySig(sig, key, &signedRecord).isEmpty() &&
                                      signedRecord.itemId == station;
            const Manifest* row = keptReadable && releaseRecorded(u, kept)                 ? &kept
                                  : recordSigned && releaseRecorded(u, signedRecord) ? &signedRecord
                                                                                     : nullptr;
            const bool rowKnown = keptReadable || recordSigned;

            const QString which = verified ? QStringLiteral("上次升级（版本 %1）").arg(r.version)
                                           : QStringLiteral("发现一条无法核实的升级记录（%1），未按它完成升级，").arg(refusal);
            const QString folderNote =
                run.problem.isEmpty() ? QString() : QStringLiteral("升级运行文件夹%1，未使用；").arg(run.problem);
            // The record ends here; its run folder goes after it, once no record names it.
            auto ended = [&](const QString& how) {
                note = which + folderNote + how;
                return verified ? Outcome::Done : Outcome::SetAside;
            };
            // The station is mixed and its mark could not be written: the record stays (it
            // knows), every start says so and the launcher does not go on.
            auto markLost = [&](const QString& how, const Manifest& release) {
                note = which + folderNote + how +
                       QStringLiteral("本机的程序文件可能新旧混杂，须重新安装版本 %1（发布序号 %2）；这一情况未能记入数据库，"
                                      "升级记录保留，每次启动都会再试记下；在此之前升级程序不会启动考试客户端。")
                           .arg(release.version)
                           .arg(release.release);
                mineFailed = true;
                ++stays;
                return Outcome::Failed;
            };
            // The new files stay: the component is registered, or the station's mark (else the
            // record) says that it is still to do.
            auto endedNew = [&](const QString& how, const QString& version) {
                bool registered = false;
                const QString why = registerInstalledComponent(u, places, &registered);
                if (why.isEmpty()) {
                    if (registered) clearComponentToRegister(u);
                    return ended(how);
                }
                if (!markComponentToRegister(u, version)) {
                    note = which + folderNote + how + notRegistered(version, why);
                    ++stays;
                    return Outcome::Failed;
                }
                const Outcome o = ended(how);
                note += notRegistered(version, why);
                return o;
            };
            if (phase == QLatin1String("begun"))
                return ended(verified ? QStringLiteral("在修改程序文件之前中断，程序文件未改动。")
                                      : QStringLiteral("程序文件和版本记录均未改动。"));

            // The row names the run: its files are the new ones and never go back under it.
            if (row) {
                if (phase == QLatin1String("installed")) {
                    // The run ended whole but for the registration, whose mark could not be written.
                    if (record.value("registration").toString() == QLatin1String("pending")) {
                        note.clear();
                        bool registered = false;
                        const QString why = registerInstalledComponent(u, places, &registered);
                        if (why.isEmpty()) {
                            if (registered) clearComponentToRegister(u);
                            note = QStringLiteral("组件 Tarrowin.dll 已注册（升级（版本 %1）安装时未能注册）。").arg(row->version);
                            return Outcome::Done;
                        }
                        note = notRegistered(row->version, why);
                        if (!markComponentToRegister(u, row->version)) {
                            ++stays;
                            return Outcome::Failed;
                        }
                        return Outcome::Done;
                    }
                    return endedNew(verified ? QStringLiteral("在安装中途中断，已完成安装。")
                                             : QStringLiteral("版本记录已是该次升级的版本，程序文件保持现状。"),
                                    row->version);
                }
                // Only an edited record (or one cut short after the row by another way) says so:
                // the files are made the new ones if the tree can be proved, and otherwise left
                // as they are, with the release offered and installed again.
                QString why = run.present ? remakeTree(u, places, *row) : QStringLiteral("该次升级的运行文件夹已不在");
                QString error;
                if (why.isEmpty() && putInPlace(places, &error)) why = error;
                if (why.isEmpty()) return endedNew(QStringLiteral("在安装中途中断，已完成安装。"), row->version);
                forgetRemovedComponent(u, places);
                const QString how = QStringLiteral("版本记录已是该次升级的版本，但无法完成安装（%1），程序文件保持现状，"
                                                   "其中可能有未替换的旧文件；")
                                        .arg(why);
                if (!markMixed(*row)) return markLost(how, *row);
                return ended(how + QStringLiteral("服务器提供该版本时将重新安装该版本。"));
            }

            // Forward: only a verified record, with a tree made from the package it signs.
            QString forwardFailed;
            bool treeKnown = false;
            if (verified && phase != QLatin1String("undoing")) {
                QString why = run.present ? remakeTree(u, places, m) : QStringLiteral("该次升级的运行文件夹已不在");
                treeKnown = why.isEmpty();
                QString error;
                if (why.isEmpty() && putInPlace(places, &error)) why = error;
                if (why.isEmpty()) {
                    try {
                        recordRelease(u, r);
                    } catch (const platform::VbError& e) {
                        why = rowFailureText(u, rowFailure(u, e));
                    }
                }
                if (why.isEmpty()) return endedNew(QStringLiteral("在安装中途中断，已完成安装。"), r.version);
                log(QStringLiteral("恢复：未能完成安装：") + why);
                if (run.present) forwardFailed = why;  // else the way back says why
            } else if (run.present) {
                // The names the way back may remove: those of the tree made from the package the
                // run kept, when it still proves against a manifest of this station.
                if (verified) treeKnown = remakeTree(u, places, m).isEmpty();
                if (!treeKnown && keptReadable) treeKnown = remakeTree(u, places, kept).isEmpty();
                if (!treeKnown && recordSigned) treeKnown = remakeTree(u, places, signedRecord).isEmpty();
            }

            // Back: only from the originals the run kept, deleting only what it created and
            // what its verified tree holds, never the client's data.
            QString error, failedAt = places.program.root;
            QStringList left;
            const int rc = run.present ? takeBack(places, &error, treeKnown, &left, &failedAt) : ENOENT;
            if (run.present) forgetRemovedComponent(u, places);
            if (!run.present) error = run.problem.isEmpty() ? QStringLiteral("该次升级的运行文件夹已不在") : run.problem;
            const QString how = !verified                              ? QString()
                                : phase == QLatin1String("undoing")  ? QStringLiteral("失败后在撤销中途中断，")
                                : forwardFailed.isEmpty()            ? QStringLiteral("在安装中途中断，")
                                                                     : QStringLiteral("在安装中途中断且无法完成（%1），").arg(forwardFailed);
            // Without the verified tree no created name is proved the run's: each stays, named.
            const QString leftNote =
                left.isEmpty() ? QString()
                : treeKnown    ? QStringLiteral("清单中的【%1】不是该次升级的文件，未删除。").arg(left.join(QStringLiteral("】【")))
                               : QStringLiteral("清单中的【%1】无法证明是该次升级新建的文件（该次升级的升级包已不在或无法核对），未删除。")
                                     .arg(left.join(QStringLiteral("】【")));
            // The release the station must get again when it is left mixed.
            const Manifest* mixedRelease = verified ? &m : keptReadable ? &kept : nullptr;
            auto mixedAgain = [&] {
                return QStringLiteral("已记下须重新安装版本 %1（发布序号 %2），每次启动都会提示，"
                                      "服务器提供该版本时将重新安装该版本。")
                    .arg(mixedRelease->version)
                    .arg(mixedRelease->release);
            };
            if (rc == 0 && !left.isEmpty() && !treeKnown && verified) {
                const QString what = how + QStringLiteral("已把该次升级替换的程序文件恢复为升级前的文件，但") + leftNote +
                                     QStringLiteral("程序文件可能新旧混杂；");
                if (!markMixed(*mixedRelease)) return markLost(what, *mixedRelease);
                return ended(what + mixedAgain());
            }
            if (rc == 0)
                return ended(how + (verified ? QStringLiteral("已恢复为升级前的程序文件。")
                                             : QStringLiteral("只把该次升级已替换的程序文件用本机保留的原文件恢复为原样，版本记录未改动。")) +
                             leftNote);
            if (rc != ENOENT && rc != ELOOP && rc != ENOTDIR) {
                // A failure that may pass (a full disk, say): the record stays and the next
                // start tries again.
                const bool full = diskFull(rc, failedAt);
                note = which + how +
                       QStringLiteral("恢复为升级前的程序文件时出错：%1。程序文件现为新旧混杂，下次启动%2时将再试恢复。")
                           .arg(full ? error + QStringLiteral("（") + diskFullNote(failedAt) + QStringLiteral("）") : error,
                                full ? QStringLiteral("且磁盘有空间") : QString()) +
                       leftNote;
                mineFailed = true;
                return Outcome::Failed;
            }
            // The way back cannot be taken whole: say what the station holds. The version
            // row stays as it was, so the same release is offered again.
            const QString again = rowKnown ? QStringLiteral("版本记录未改动，服务器提供该版本时将重新安装该版本。")
                                           : QStringLiteral("无法核实版本记录是否已是该次升级的版本，版本记录未改动；"
                                                            "若不是，服务器提供该版本时将重新安装该版本。");

            if (phase == QLatin1String("installed") && rc == ENOENT && !run.present) {
                // Every file of the run was in place before the record said so, and no way back
                // touched them (the run folder goes only after the record).
                if (const QString why = registerInstalledComponent(u, places); !why.isEmpty())
                    log(QStringLiteral("恢复：组件未注册：") + why);
                return ended(how + QStringLiteral("无法恢复为升级前的程序文件（%1），程序文件保持为该次升级的新文件；")
                                       .arg(error) +
                             again);
            }
            const QString what = how + QStringLiteral("无法全部恢复为升级前的程序文件（%1），程序文件保持现状，其中可能新旧文件混杂；")
                                           .arg(error);
            if (!mixedRelease) return ended(what + again + leftNote);
            if (!markMixed(*mixedRelease)) return markLost(what + leftNote, *mixedRelease);
            return ended(what + mixedAgain() + leftNote);
        });
    // A run folder goes only once no record names it; a record that was neither dealt with
    // nor kept on purpose (its lock held or not a file of the user's) is named, never passed
    // over in silence.
    QStringList notes = report.notes;
    const QStringList left = places.records();
    if (left.isEmpty()) places.discard();
    else if (!mineFailed && left.size() > stays)
        notes << QStringLiteral("升级记录【%1】未能处理（其锁定文件被占用或不是本用户的普通文件），其升级运行文件夹保留未动，"
                                "在它处理之前不会升级。")
                     .arg(places.journal + u'/' + left.first());
    // A component an installation left unregistered: tried at every start until it is.
    bool warn = false;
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
    // Before anything else happens, every start says that the station may be mixed.
    if (!markedNow && !markFailed)
        if (const QString mixed = mixedNote(u, versionTOf(stationItemId(u))); !mixed.isEmpty()) {
            notes << mixed;
            warn = true;
        }
    if (waitShown) u.ws.ui->hideWait();
    if (!notes.isEmpty())
        u.ws.ui->messageBox(notes.join(u'\n'), platform::MsgButtons::Ok,
                            mineFailed ? platform::MsgIcon::Critical
                            : warn     ? platform::MsgIcon::Exclamation
                                       : platform::MsgIcon::Information,
                            QStringLiteral("升级恢复"));
    return !mineFailed;
}

}  // namespace upd
