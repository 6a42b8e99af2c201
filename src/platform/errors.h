#pragma once
// The error model: raised errors travel as VbError; a procedure that goes on after a
// failing statement records it as the pending error of its context.
#include <QString>
#include <exception>
#include <string>
#include <utility>

namespace platform {

// Error numbers used across the program.
namespace errnum {
constexpr int FileNotFound = 53;
constexpr int PathNotFound = 76;
constexpr int PermissionDenied = 70;
constexpr int Database = -2147467259;  // the generic provider error of the old database layer
}  // namespace errnum

class VbError : public std::exception {
public:
    VbError(int number, QString description, QString source = {})
        : number_(number), description_(std::move(description)), source_(std::move(source)),
          what_(description_.toStdString()) {}
    int number() const { return number_; }
    const QString& description() const { return description_; }
    const QString& source() const { return source_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    int number_;
    QString description_;
    QString source_;
    std::string what_;
};

[[noreturn]] inline void raise(int number, const QString& description, const QString& source = {}) {
    throw VbError(number, description, source);
}

// The one pending error of the window's thread.
struct PendingError {
    int number = 0;
    QString description;
    QString source;

    bool isSet() const { return number != 0; }
    void clear() { number = 0; description.clear(); source.clear(); }
    void set(int n, const QString& d, const QString& s = {}) { number = n; description = d; source = s; }
    void set(const VbError& e) { set(e.number(), e.description(), e.source()); }
    // Raise the pending error into the caller (VB's Err.Raise of the current error).
    [[noreturn]] void raiseAgain() const { raise(number, description, source); }
};

// Runs one statement "on error resume next": a raised error becomes pending and the
// caller goes on. Returns true when the statement succeeded.
template <class F>
bool resumeNext(PendingError& pending, F&& statement) {
    try {
        statement();
        return true;
    } catch (const VbError& e) {
        pending.set(e);
    } catch (const std::exception& e) {
        pending.set(5, QString::fromLocal8Bit(e.what()));
    }
    return false;
}

}  // namespace platform
