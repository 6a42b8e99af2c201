#pragma once
// The launcher's requests to the examination server: the request procedure (no proid,
// only Content-Length), the hello message and the status tests of the three kinds.
#include <QString>

namespace upd {

class Updater;

// The hello probe, exactly as sent (CR LF after each of its four lines, 59 bytes).
QString helloMessage();

// Posts body to url unchanged and returns the reply text; "" when the request failed,
// and then its failure stays pending in the context's error state.
[[nodiscard]] QString PostServerXml(Updater& u, const QString& url, const QString& body);

// Pages of the status tests.
inline constexpr const char* kStatusPage = "/xmlRequest/XmlCheckServerStatus.aspx";
inline constexpr const char* kOnlinePage = "/InteractData/Xmlsendservername.aspx";

// The status test common to the three procedures: true exactly when the hello message
// went through and the reply is well-formed XML with a root element.
// `marks`: frmUpgrade's CheckSStatus shows its result in Label7/Label8/Label9.
[[nodiscard]] bool statusTest(Updater& u, const QString& lcWEB, const QString& page, bool marks);

// frmServerSet.CheckSStatus, frmUpgrade.CheckSStatus and frmUpgrade.IfOnLine.
[[nodiscard]] bool serverSetCheckSStatus(Updater& u, const QString& lcWEB);
[[nodiscard]] bool upgradeCheckSStatus(Updater& u, const QString& lcWEB);
[[nodiscard]] bool IfOnLine(Updater& u, const QString& lcWEB);

}  // namespace upd
