#!/usr/bin/env bash
# Installs every Debian package the build, the run and the tests need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  qt6-base-dev qt6-base-private-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-qpa-plugins qt6-5compat-dev libqt6svg6 qt6-svg-dev qt6-gtk-platformtheme
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-shapes qml6-module-qtquick-window
  qml6-module-qtqml-workerscript qml6-module-qtqml-models qml6-module-qt-labs-settings qml6-module-qtcore
  qml6-module-qt5compat-graphicaleffects qml6-module-qttest qml6-module-qtqml
  libsodium-dev libqrcodegencpp-dev zlib1g-dev qtkeychain-qt6-dev libcap-dev libcap2-bin
  libxcb1-dev libx11-dev libxtst-dev libglib2.0-dev
  openssl curl iproute2 util-linux xvfb xauth libgl1-mesa-dri imagemagick
  gnome-keyring dbus dbus-x11 libsecret-tools strace x11-utils
  fonts-inter fonts-noto-cjk fonts-noto-color-emoji iso-flags-png-320x240 zbar-tools
  python3-fonttools
  clang libclang-rt-14-dev llvm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
