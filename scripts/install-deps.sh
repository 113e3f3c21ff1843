#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those
# missing, through sudo when not root.
#
#   scripts/install-deps.sh           the native build and its tests
#   scripts/install-deps.sh --ci      also what continuous integration runs:
#                                     clang's sanitizer and fuzzer runtimes,
#                                     the Windows cross build and wine, and
#                                     Chromium for the HTML report's test
set -euo pipefail

packages=(cmake make g++ pkg-config libgtest-dev libcli11-dev nlohmann-json3-dev libssl-dev
  libspng-dev libtsk-dev libewf-dev groff-base parallel
  # what the tests build disk images with, and the library's own tools
  mtools dosfstools e2fsprogs genisoimage fdisk ewf-tools qemu-utils ntfs-3g sleuthkit procps
  ntfs-3g-dev exfatprogs xz-utils
  # DFXML: libxml2's writer, and the tests' reader and checker
  libxml2-dev libxml2-utils python3
  # containers: archives, mail, OLE compound files; and what the tests make them with
  libarchive-dev libgmime-3.0-dev libolecf-dev libbfio-dev zip p7zip-full cpio zstd lz4
  # the layers below file systems (qcow2, differencing VHD, shadow copies, LVM, BitLocker),
  # loaded at run time; and the libraries' own tools the tests check against
  libqcow-dev libvhdi-dev libvshadow-dev libvslvm-dev libbde-dev libqcow-utils libvhdi-utils
  libvshadow-utils libvslvm-utils libbde-utils cryptsetup-bin)
if [[ ${1:-} == --ci ]]; then
  packages+=(clang libclang-rt-14-dev googletest dpkg-dev g++-mingw-w64-x86-64-posix wine64 unzip
    chromium fonts-dejavu-core)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
((${#missing[@]})) || exit 0

as_root=()
if ((EUID != 0)); then
  as_root=(sudo)
fi
echo "install-deps: installing ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
