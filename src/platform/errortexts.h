#pragma once
// Failures of the network, database and share libraries as the operator reads them: a
// short Chinese description, followed by the library's own words in parentheses so that
// support staff can still search for them, e.g.
//   "无法连接到服务器（Failed to connect to 10.0.0.5 port 80: Couldn't connect to server）".
#include <QString>

namespace platform {

// "description（words）"; only the description when the words are empty.
QString withLibraryWords(const QString& description, const QString& words);

// A libcurl result code (CURLcode) and the library's words for it (its error buffer, or
// curl_easy_strerror when that is empty).
QString curlErrorText(int code, const QString& words);

// A DB-Library error number (the error handler's dberr) and its text.
QString dbLibraryErrorText(int dberr, const QString& words);
// A message the SQL server sent during the login (message number and text).
QString sqlServerMessageText(int msgno, const QString& words);

// An errno value: the common ones in Chinese with the system's words after them; any
// other one in the system's words alone.
QString systemErrorText(int err);

}  // namespace platform
