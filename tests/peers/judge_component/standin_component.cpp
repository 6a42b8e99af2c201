// A stand-in scoring component for the tests. It judges by a script file named by
// EXAMWS_JUDGE_SCRIPT and appends every call with its arguments to the file named by
// EXAMWS_JUDGE_CALLS, one line each, fields separated by '|'.
//
// Script lines "<qst_no>|<action>|<points>|<text>" ("*" matches any question):
//   ok       writes rst_pnt = points and rst_asw = text into the result row, returns them
//   nowrite  returns the points and text but writes nothing
//   callfail JudgeQst fails      crash  JudgeQst aborts the process
//   hang     JudgeQst never returns   exit   JudgeQst ends the process normally
//   spam     prints <points> MiB (half on standard output, half on standard error), then ok
//   big      ok with a result text of <points> MiB
//   sqlfail  SetSqlServer_ServerInfo fails
// and "create-fail|<n>": the n-th object made under this calls file cannot be made
// ("all" for every one). A question without a line is judged "ok" with 0 and "ok".
#include "scoring/judgecomponent.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

struct examws_component {
    std::string resultText;
    double resultPoints = 0;
    std::string lastError;
};

namespace {

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == '|') { out.push_back(cur); cur.clear(); }
        else cur += c;
    }
    out.push_back(cur);
    return out;
}

void record(const std::vector<std::string>& fields) {
    const std::string file = envOr("EXAMWS_JUDGE_CALLS");
    if (file.empty()) return;
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "|" : "") + fields[i];
    line += "\n";
    if (FILE* f = std::fopen(file.c_str(), "a")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

std::vector<std::vector<std::string>> script() {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(envOr("EXAMWS_JUDGE_SCRIPT"));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) rows.push_back(split(line));
    }
    return rows;
}

int countCreates() {
    std::ifstream in(envOr("EXAMWS_JUDGE_CALLS"));
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.rfind("create|", 0) == 0) ++n;
    return n;
}

[[maybe_unused]] std::vector<std::string> ruleFor(const std::string& qst) {
    for (const auto& r : script())
        if (r.size() >= 2 && r[0] == qst) return r;
    for (const auto& r : script())
        if (r.size() >= 2 && r[0] == "*") return r;
    return {qst, "ok", "0", "ok"};
}

[[maybe_unused]] std::string dataSource(const std::string& connStr) {
    const std::string key = "Data Source=";
    const std::size_t at = connStr.find(key);
    if (at == std::string::npos) return connStr;
    const std::size_t from = at + key.size();
    const std::size_t end = connStr.find(";Jet OLEDB:", from);
    return connStr.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

[[maybe_unused]] bool writeRow(const std::string& file, const char* stu, const char* exm, const char* qst, double points,
              const std::string& text, std::string& error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = "无法打开数据库 " + file;
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(db, "UPDATE result SET rst_pnt = ?, rst_asw = ? WHERE stu_no = ? AND exm_no = ? AND qst_no = ?",
                                 -1, &st, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_double(st, 1, points);
        sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, stu, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, exm, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, qst, -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(st) == SQLITE_DONE;
    }
    if (!ok) error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

}  // namespace

extern "C" {

int DllRegisterServer(void) { record({"DllRegisterServer"}); return 0; }
int DllUnregisterServer(void) { record({"DllUnregisterServer"}); return 0; }
const char* examws_component_progids(void) { return "Tarrowin.judge"; }

examws_component* examws_create(const char* progId) {
    const int nth = countCreates() + 1;
    record({"create", progId ? progId : ""});
    if (!progId || std::strcmp(progId, "Tarrowin.judge") != 0) return nullptr;
    for (const auto& r : script())
        if (r.size() >= 2 && r[0] == "create-fail" && (r[1] == "all" || std::atoi(r[1].c_str()) == nth)) return nullptr;
    return new examws_component;
}

void examws_release(examws_component* obj) {
    record({"release"});
    delete obj;
}

const char* examws_last_error(examws_component* obj) {
    return obj ? obj->lastError.c_str() : "stand-in: object refused";
}

#ifndef STANDIN_PARTIAL
int examws_JudgeQst(examws_component* obj, const char* connStr, const char* answerFolder, const char* stuNo,
                    const char* qstNo, int flag1, int flag2, const char* exmNo) {
    record({"judge", connStr, answerFolder, stuNo, qstNo, std::to_string(flag1), std::to_string(flag2), exmNo});
    const auto rule = ruleFor(qstNo);
    const std::string action = rule[1];
    const double points = rule.size() > 2 ? std::atof(rule[2].c_str()) : 0;
    const std::string text = rule.size() > 3 ? rule[3] : "";
    if (action == "crash") ::abort();
    if (action == "hang") for (;;) ::pause();
    if (action == "exit") std::_Exit(0);
    if (action == "spam") {
        const std::string chunk(1 << 19, 'z');
        for (int i = 0; i < int(points); ++i) {
            std::fwrite(chunk.data(), 1, chunk.size(), stdout);
            std::fwrite(chunk.data(), 1, chunk.size(), stderr);
        }
        std::fflush(stdout);
        obj->resultPoints = 1;
        obj->resultText = "spoke";
        return writeRow(dataSource(connStr), stuNo, exmNo, qstNo, 1, "spoke", obj->lastError) ? 0 : -1;
    }
    if (action == "big") {
        obj->resultPoints = 1;
        obj->resultText.assign(std::size_t(points * 1024 * 1024), 'x');
        return writeRow(dataSource(connStr), stuNo, exmNo, qstNo, 1, obj->resultText, obj->lastError) ? 0 : -1;
    }
    if (action == "callfail") { obj->lastError = "stand-in: judgement refused"; return -1; }
    obj->resultPoints = points;
    obj->resultText = text;
    if (action == "nowrite") return 0;
    if (!writeRow(dataSource(connStr), stuNo, exmNo, qstNo, points, text, obj->lastError)) return -1;
    return 0;
}
#endif

int examws_GetResultStr(examws_component* obj, char* buf, int size) {
    record({"str"});
    if (size <= 0) return -1;
    std::snprintf(buf, static_cast<std::size_t>(size), "%s", obj->resultText.c_str());
    return 0;
}

int examws_GetResultPoint(examws_component* obj, double* points) {
    record({"point"});
    *points = obj->resultPoints;
    return 0;
}

int examws_SetSqlServer_ServerInfo(examws_component* obj, const char* server, const char* user, const char* password) {
    record({"sql", server, user, password});
    for (const auto& r : script())
        if (r.size() >= 2 && r[1] == "sqlfail") { obj->lastError = "stand-in: server info refused"; return -1; }
    return 0;
}

}  // extern "C"
