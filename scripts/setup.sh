#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need.
# Only what is missing is installed; safe to run again.
set -euo pipefail

# Of Boost, the parts CMakeLists.txt finds (its headers, Asio among them, and five libraries):
# libboost-all-dev would bring MPI, Fortran and Python's headers too, some 120 packages more.
packages=(
  build-essential cmake ninja-build ccache mold pkg-config git
  libboost-dev libboost-regex-dev libboost-program-options-dev libboost-filesystem-dev
  libboost-thread-dev libboost-date-time-dev
  libpoco-dev libjsoncpp-dev liblzma-dev xz-utils xdelta3 libsqlite3-dev libpcre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light openssl curl aria2 python3 python3-websockets tmux procps
  chromium chromium-driver python3-selenium libnss3-tools
  lsof psmisc ca-certificates tinyproxy clang-format iproute2 e2fsprogs btrfs-progs acl
  python3-pyqt5.qtwebkit xvfb xauth
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix nsis nsis-pluginapi wine wine64
  x11-apps imagemagick xdotool fonts-paratype fonts-liberation pci.ids
  x11-utils dbus-daemon dbus-bin openbox trayer dunst python3-dbus python3-gi
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
