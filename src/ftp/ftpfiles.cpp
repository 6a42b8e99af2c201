/*
 * Keeps directory entries in a vector in listing order and reaches them by 1-based position. Item
 * and Remove both go through position(), which raises error 5 for a string argument and error 9
 * for anything else that is not an integer within 1..Count.
 */
#include "ftp/ftpfiles.h"

#include "platform/errors.h"

namespace ftp {

QDateTime zeroDate() { return QDateTime(QDate(1899, 12, 30), QTime(0, 0)); }

CFtpFile& CFtpFiles::Add(const CFtpFile& oFtpFile, const QVariant& vKey) {
    Q_UNUSED(vKey);
    items_.push_back(oFtpFile);
    // The reference points into the vector, so a later Add or Remove can invalidate it.
    return items_.back();
}

std::size_t CFtpFiles::position(const QVariant& vntIndexKey) const {
    if (vntIndexKey.typeId() == QMetaType::QString)
        platform::raise(5, QStringLiteral("Invalid procedure call or argument"));
    bool ok = false;
    const qlonglong index = vntIndexKey.toLongLong(&ok);
    // Position 1 maps to index 0. With 3 entries, 1..3 are accepted, while 0, 4 or a value
    // toLongLong cannot convert raise error 9.
    if (!ok || index < 1 || index > qlonglong(items_.size()))
        platform::raise(9, QStringLiteral("Subscript out of range"));
    return std::size_t(index - 1);
}

CFtpFile& CFtpFiles::Item(const QVariant& vntIndexKey) { return items_[position(vntIndexKey)]; }

const CFtpFile& CFtpFiles::Item(const QVariant& vntIndexKey) const { return items_[position(vntIndexKey)]; }

void CFtpFiles::Remove(const QVariant& vntIndexKey) {
    items_.erase(items_.begin() + std::ptrdiff_t(position(vntIndexKey)));
}

}  // namespace ftp
