#pragma once
// Helpers shared by the digest tests.
#include "platform/errors.h"

#include <QString>
#include <functional>
#include <initializer_list>
#include <optional>

// A text from 16-bit units, lone surrogates and U+0000 included.
inline QString units(std::initializer_list<char16_t> list) {
    QString s;
    for (char16_t u : list) s += QChar(u);
    return s;
}

// The error that the call raised, none when it returned.
inline std::optional<platform::VbError> raised(const std::function<void()>& call) {
    try {
        call();
    } catch (const platform::VbError& e) {
        return e;
    }
    return std::nullopt;
}

inline int raisedNumber(const std::function<void()>& call) {
    const auto e = raised(call);
    return e ? e->number() : 0;
}
