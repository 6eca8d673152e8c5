#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; does nothing when all are there.
set -euo pipefail
# "install-deps.sh fuzz" also installs what the fuzzing build needs (clang with libFuzzer).
extra=()
[ "${1:-}" = fuzz ] && extra=(clang llvm)
pkgs=("${extra[@]}" build-essential cmake ninja-build pkg-config
      libicu-dev icu-devtools libjson-c-dev libsodium-dev libsgutils2-dev libseccomp-dev libfuse3-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      libtomlplusplus-dev chromium-headless-shell
      e2fsprogs dosfstools xz-utils util-linux mount coreutils procps python3)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
