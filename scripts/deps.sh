# Installs what the build and the tests need, when it is missing (Debian 12, as root).
# Sourced by scripts/run, scripts/test and scripts/bench.
QV_PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libgtest-dev libgmock-dev
  libbenchmark-dev libsodium-dev libssl-dev libvncserver-dev vncsnapshot tigervnc-tools iproute2 imagemagick strace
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
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}
