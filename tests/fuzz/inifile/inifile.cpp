// The INI reader and writer on any file content.
#include "fuzzsupport.h"
#include "platform/inifile.h"

#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::startApp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace ini = platform::ini;
    const QString file = fuzz::scratch() + "/client.ini";
    fuzz::writeFile(file, data, size);

    const ini::Sections all = ini::readAll(file);
    // The first section and key of the file, looked up by their names as written.
    if (!all.isEmpty() && !all.first().isEmpty()) ini::read(file, all.firstKey(), all.first().firstKey());
    ini::read(file, "initInfo", "server");
    ini::read(file, "", "");

    // A written value reads back.
    if (ini::write(file, "FzSection", "fzKey", "fz value")) {
        const QString back = ini::read(file, "fzsection", "FZKEY");
        if (back != "fz value") fuzz::fail("written value reads back as \"" + back + "\"");
    }
    return 0;
}
