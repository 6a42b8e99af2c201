// The RAR header walk on any file: it must end, stay inside the file and keep its memory bounded.
#include "archiver/rarscan.h"
#include "fuzzsupport.h"

#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::startApp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString file = fuzz::scratch() + "/in.rar";
    fuzz::writeFile(file, data, size);
    const archiver::RarScan scan = archiver::scanRar(file.toStdString());
    // Every header takes bytes of the file, so there cannot be more of them than bytes.
    if (scan.files.size() > size) fuzz::fail("more file headers than bytes");
    return 0;
}
