#pragma once
// A small file system of the test's own, mounted over a folder for the test's life and
// filled, so that an operation writing there meets a full disk as a full disk (ENOSPC, no
// free block left). Only root can mount one: mounted() is false elsewhere, and the test
// skips the row. The folder is the user's own and writable by its owner alone (a tmpfs is
// 1777 unless told), as the trust rule wants of the folders the programs write into.
#include "support/files.h"

#include <QDir>
#include <QProcess>
#include <QString>

#include <unistd.h>

class SmallDisk {
public:
    explicit SmallDisk(const QString& at) : at_(at) {
        QDir().mkpath(at);
        mounted_ = ::geteuid() == 0 &&
                   QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", at}) == 0;
    }
    ~SmallDisk() {
        if (mounted_) QProcess::execute("umount", {at_});
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    // Takes every free block (and with inodes every free inode) by a file of the test's.
    void fill(bool inodes = false) { fillUp(at_ + "/.filler", inodes); }

private:
    QString at_;
    bool mounted_ = false;
};
