#!/usr/bin/env bash
# Every Debian package that building, testing and the demo need. Idempotent, non-interactive.
set -euo pipefail
PKGS=(
  cmake ninja-build g++ ccache pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libsqlite3-dev sqlite3
  libarchive-dev libarchive-tools 7zip
  libcurl4-openssl-dev curl
  libssl-dev openssl
  xvfb xauth imagemagick x11-apps x11-utils fonts-wqy-microhei
  python3 python3-pyftpdlib vsftpd
  time bc
  qt6-translations-l10n
  freetds-bin freetds-dev tdsodbc unixodbc unixodbc-dev
  samba smbclient libsmbclient-dev libuid-wrapper libnss-wrapper
  libsodium-dev unar
  acl
  clang-19 libfuzzer-19-dev llvm-19 libclang-rt-19-dev
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo > /dev/null 2>&1; then
      echo "install-deps: these Debian packages are missing: ${missing[*]}" >&2
      echo "install-deps: installing them needs root and there is no sudo here: run scripts/install-deps.sh as root, or ask the administrator to install them" >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  echo "install-deps: installing the missing Debian packages: ${missing[*]}"
  # Another run (a second clone's) may be installing at the same time: wait for its lock.
  if ! { $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q &&
         $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"; }; then
    echo "install-deps: could not install: ${missing[*]} (see above): run scripts/install-deps.sh as root, or ask the administrator to install them" >&2
    exit 1
  fi
fi
