# Installs what the build and the tests need, when it is missing (Debian 12, as root).
# Sourced by scripts/run, scripts/test, scripts/bench and scripts/package.
# The package tests need dpkg-dev and file (CPack's dependency list from
# dpkg-shlibdeps), man-db and groff-base (the manual page) and systemd (its
# systemd-analyze checks the user unit).
QV_PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libgtest-dev libgmock-dev
  libbenchmark-dev libsodium-dev libssl-dev libvncserver-dev vncsnapshot tigervnc-tools iproute2 imagemagick strace
  dpkg-dev file binutils man-db groff-base systemd
  libx11-dev libxext-dev libxtst-dev libxres-dev xvfb xserver-xephyr xdotool x11-apps x11-xserver-utils
  tigervnc-viewer
  curl chromium novnc"

qv_install_missing() {
  local missing=()
  for p in $QV_PACKAGES "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    # Another installation may be running on the machine: wait for it
    # rather than fail.
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
      "${missing[@]}" >/dev/null
  fi
}
