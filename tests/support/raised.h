#pragma once
// The run-time error a statement raises, for tests that look at its number and text.
#include "platform/errors.h"

namespace support {

// The error f raises; number 0 when it raised none.
template <class F>
platform::VbError raised(F&& f) {
    try {
        f();
    } catch (const platform::VbError& e) {
        return e;
    }
    return platform::VbError(0, {});
}

}  // namespace support
