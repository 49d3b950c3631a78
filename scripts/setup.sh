#!/usr/bin/env bash
# Installs every Debian package the build, the client and the tests need. Idempotent; quiet when all is there.
set -euo pipefail

packages=(
  # build and test tools
  build-essential cmake ninja-build pkg-config
  # the fuzz build: clang with its libFuzzer and sanitizer runtimes
  clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libexpected-dev nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev libsecret-1-dev
  liblzma-dev libbrotli-dev libspdlog-dev libasio-dev libicu-dev libpng-dev
  libpulse-dev libsoxr-dev libwebrtc-audio-processing-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libsndfile1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libkeybinder-3.0-dev libx11-dev
  # programs the client and the tests run
  curl sqlite3 xvfb xauth dbus dbus-x11 gnome-keyring pulseaudio pulseaudio-utils sox ffmpeg minisign xdotool x11-utils openbox libcpp-httplib-dev
  webkit2gtk-driver procps python3
  # locale sources: the input-method tests compile zh_CN.UTF-8 for the client (localedef)
  locales
  # a font with the Chinese characters of the pages and notices
  fonts-wqy-microhei
  # an input-method framework with a Chinese engine: the test that types Chinese into the page
  ibus ibus-gtk3 ibus-libpinyin
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
