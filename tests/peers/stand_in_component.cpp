// Stand-in component libraries for the registration tests: built once per behaviour of
// the registration entry (COMPONENT_MODE): "quick" returns at once, "failing" returns a
// failure, "sleeping" outlives any time limit; "noentry" has no registration entry.
#include "scoring/judgecomponent.h"

#include <unistd.h>

#ifndef COMPONENT_MODE_NOENTRY
extern "C" int DllRegisterServer(void) {
#if defined(COMPONENT_MODE_SLEEPING)
    ::sleep(120);
#endif
#if defined(COMPONENT_MODE_FAILING)
    return 1;
#else
    return 0;
#endif
}
extern "C" int DllUnregisterServer(void) { return 0; }
#endif

extern "C" const char* examws_component_progids(void) { return "Stand." COMPONENT_NAME "\nStand." COMPONENT_NAME "2"; }
