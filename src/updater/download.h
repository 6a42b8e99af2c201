#pragma once
// The update's download: the signed manifest beside the package first, judged against the
// installed release, then the package itself in ranges, both into the work folder tmp.
// A release that is not newer than the installed one is refused from its manifest, before
// any byte of its package is asked for.
#include "updater/package.h"

#include <QByteArray>
#include <QString>

namespace upd {

class Updater;

// What the server's signed manifest (setup.rar.sig) says of the release it offers.
struct Offer {
    enum Verdict {
        // No manifest came, or it cannot be verified here (no key, a bad signature, another
        // item, no readable release number): the installation judges what is fetched.
        Unchecked,
        // Verified, and newer than the installed release (or the one a mixed station must
        // get again).
        Newer,
        // Verified, older than the release that a station marked mixed must get again.
        MixedRefused,
        // Verified, not newer than the installed release: nothing of the package is fetched
        // and the upgrade is not offered for it.
        NotNewer,
    };
    Verdict verdict = Unchecked;
    QByteArray sig;   // the .sig file as it came; null when none did
    Manifest manifest;  // when verified
    QString refusal;  // MixedRefused and NotNewer: what the operator is told
};

// The sentence that tells the operator that a verified release is not newer than the
// installed one (release number `installed`), naming both by version and release number;
// the caller adds what it kept and what to do.
QString notNewerRefusal(Updater& u, const Manifest& m, qint64 installed);

// Fetches the signed manifest of the package that u.form.gcweb offers (size-capped, once)
// and judges it; the package itself is not asked for.
[[nodiscard]] Offer checkOffer(Updater& u);

// The offer's manifest into tmp, then, unless the offer is refused, the package beside it.
// The outcome stays in u.form (downloadError, Label2) and in tmp for the installation.
// A NotNewer offer writes nothing.
void downloadOffered(Updater& u, const Offer& offer);

}  // namespace upd
