#pragma once
// Packing into ZIP (AES-256 when a password is given) and unpacking ZIP and RAR, the work
// behind rar.exe. Both stream file data in fixed-size blocks.
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {
class Settings;
}

namespace archiver {

struct PackOptions {
    QString password;          // empty: no encryption
    bool recurse = false;      // -r: a "folder\*" input also takes its subfolders
    bool excludeBase = false;  // -ep1: names start below the folder that holds each input
};

// Adds `inputs` (files, folders, or "folder\*" / "*" for a folder's contents; "\" and "/"
// both separate) to `archive`. Relative paths are taken from `workDir`. A named folder is
// added with its whole tree. When `archive` already exists, its entries stay unless an
// input replaces one of the same name. The archive is written under a temporary name and
// renamed at the end, so a failure leaves the old file (or none) in place. A link inside a
// packed folder is stored as a link when its target lies inside that folder and refused
// otherwise. With a password every file, empty ones included, is encrypted (ZIP keeps names,
// folders and link targets, which are names inside the archive, unencrypted).
// Returns "" on success, otherwise the reason.
[[nodiscard]] QString pack(const QString& archive, const QStringList& inputs, const QString& workDir,
             const PackOptions& options = {});

// What stopped an extraction, for callers that act on the kind (the message says more).
enum class ErrorKind {
    None,
    NotFound,       // the archive or the destination cannot be opened
    Damaged,        // not an archive, or broken headers, truncated or corrupted data
    Checksum,       // an entry's data does not match its checksum
    Unsafe,         // an entry that would leave the destination or change what is there
    LimitExceeded,  // the unpacked size or the expansion ratio went over its limit
    WrongPassword,  // wrong or missing password
    Unsupported,    // an encrypted RAR archive
    WriteFailed,    // the destination could not be written
    Rejected,       // the caller's check of the archive's bytes refused them
    WrongFormat,    // not of the format the caller asked for
};

// Where an extraction stopped, for callers that report it in their own words.
enum class ExtractStep {
    Open,    // opening the archive or the destination
    Header,  // reading an entry's header
    Create,  // checking an entry's name or making its file, folder or link
    Data,    // reading an entry's data
    Write,   // writing it
    Close,   // closing the written file
};

// Limits on what one archive may unpack to ([archiver] in the settings); 0 turns a limit off.
struct ExtractLimits {
    uint64_t maxTotalSize = 0;   // bytes of file data, all entries together
    uint64_t maxRatio = 0;       // unpacked bytes per archive byte ...
    uint64_t ratioFrom = 0;      // ... checked once this many bytes are unpacked
    static ExtractLimits fromSettings(const platform::Settings& settings);
    static ExtractLimits fromDefaultSettings();  // the settings file, else the shipped defaults
};

struct ExtractResult {
    ErrorKind kind = ErrorKind::None;
    QString error;  // "" on success
    ExtractStep step = ExtractStep::Open;
    size_t entries = 0;  // headers read
    int systemError = 0;  // WriteFailed: the errno of the write, create or close that failed
    bool ok() const { return kind == ErrorKind::None; }
};

// As extract() below, with the limits given and the kind of failure reported. Files are
// written under short temporary names, so every name the file system takes unpacks. On
// every ending, failed ones included, no link made by the run leads outside
// `destination`; a wrong password leaves nothing of the run behind.
[[nodiscard]] ExtractResult extractArchive(const QString& archive, const QString& destination, const QString& password,
                             const ExtractLimits& limits);

struct ExtractOptions {
    QString password;
    ExtractLimits limits;
    // Test: every entry's data read and checked, nothing written; Walk: headers only.
    enum class Mode { Unpack, Test, Walk } mode = Mode::Unpack;
    int fd = -1;  // >= 0: read this open file from its start; the path only names it
    bool rarOnly = false;
    // Sees every byte of the archive file, in order, on a reading thread of its own before
    // the unpacking reads it, and on to the file's end whatever the unpacking does; false
    // stops the reading (the unpacking then fails).
    std::function<bool(const char* data, size_t size)> observe;
    // With observe: called once the reading ended (readError: 0, or the errno that ended
    // it). "" accepts; a reason rejects the whole run: its result is Rejected with that
    // reason whatever else happened, and nothing it made stays.
    std::function<QString(int readError)> verify;
    std::function<void()> onEntry;  // before each entry
    bool startWriteback = false;    // each file's data starts on its way to the disk when complete
};
[[nodiscard]] ExtractResult extractArchive(const QString& archive, const QString& destination, const ExtractOptions& options);

// Extracts every entry of `archive` (ZIP, RAR 4, RAR 5) below `destination` (created when
// missing), overwriting files of the same name. Refuses absolute names, "..", links and
// names that would lead outside `destination`. Each file is written under a temporary
// name and renamed when complete. The limits come from ExtractLimits::fromDefaultSettings().
// Returns "" on success, otherwise the reason.
[[nodiscard]] QString extract(const QString& archive, const QString& destination, const QString& password = {});

}  // namespace archiver
