#!/usr/bin/env bash
# Shared set-up for scripts/run-app and scripts/run-tests: makes sure the Debian
# packages needed to build and test the project are present, and provides the
# small helpers (repo root, configure + build) that both scripts use.
#
# Source it (the run-* scripts do) or run it directly to only install packages.
set -euo pipefail

# Resolve from this file's own location so the scripts work from any directory.
RELAY_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export RELAY_ROOT

# Two lists. RELAY_APP_PACKAGES is what building and running the program needs: the
# toolchain, Qt 6 (qt6-base-dev brings Core, Gui, Widgets, Network and Test), OpenSSL 3 for TLS
# and the fonts that keep the text metrics stable. RELAY_PACKAGES is everything: those, plus
# what the tests, the benchmark and the fuzz targets use: curl, python3, socat, openssl and
# tshark as loopback peers and capture readers (tshark's debconf question is answered "no"
# without a prompt), Xvfb with xauth for xvfb-run and the window on a real X server, clang with
# its runtime for libFuzzer and the sanitizer build; help2man writes the manual page, and
# desktop-file-utils, appstream, man-db and dpkg-dev check what `cmake --install` and
# `cpack -G DEB` produce; dbus, at-spi2-core and python3's Atspi bindings read the transcript
# through the accessibility bus.
RELAY_APP_PACKAGES=(
    cmake ninja-build g++
    qt6-base-dev qt6-base-dev-tools libgl-dev libfontconfig-dev libssl-dev
    fonts-liberation2 fonts-dejavu-core
)
# What scripts/run-app --xvfb needs on top of RELAY_APP_PACKAGES.
RELAY_XVFB_PACKAGES=(xvfb xauth)
RELAY_PACKAGES=(
    "${RELAY_APP_PACKAGES[@]}"
    curl python3 socat xauth xvfb
    clang libclang-rt-14-dev
    tshark openssl
    help2man desktop-file-utils appstream man-db dpkg-dev
    dbus at-spi2-core python3-gi gir1.2-atspi-2.0
    tzdata
)

relay_log() { printf '[setup] %s\n' "$*" >&2; }

relay_jobs() { nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2; }

# relay_missing_packages <package...>
# Prints those of the given packages that are not installed, space-separated.
relay_missing_packages() {
    local pkg status missing=()
    for pkg in "$@"; do
        status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
        if [[ "$status" != "install ok installed" ]]; then
            missing+=("$pkg")
        fi
    done
    echo "${missing[*]:-}"
}

# relay_setup [package...]
# Installs whichever of the given packages (RELAY_PACKAGES when none are given) are missing.
# Returns non-zero (with one command for the user to run) when it cannot install by itself.
relay_setup() {
    local -a wanted=("$@")
    if [[ ${#wanted[@]} -eq 0 ]]; then
        wanted=("${RELAY_PACKAGES[@]}")
    fi
    if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
        relay_log "this machine has no apt-get/dpkg-query (not Debian/Ubuntu)."
        relay_log "Install the equivalents of these Debian packages, then run again:"
        relay_log "  ${wanted[*]}"
        relay_log "(CMake >= 3.21, Ninja, a C++20 compiler, Qt >= 6.2 with Widgets, Network and Test)"
        return 1
    fi

    local missing
    missing="$(relay_missing_packages "${wanted[@]}")"
    if [[ -z "$missing" ]]; then
        relay_log "all required packages are installed."
        return 0
    fi

    local -a sudo_cmd=()
    if [[ "$(id -u)" -ne 0 ]]; then
        if command -v sudo >/dev/null 2>&1 && sudo -n true >/dev/null 2>&1; then
            sudo_cmd=(sudo -n)
        else
            relay_log "missing packages: $missing"
            relay_log "run this, then start the script again:"
            echo "sudo apt-get install -y $missing"
            return 1
        fi
    fi

    relay_log "installing missing packages: $missing"
    # No stdin in CI: keep apt and debconf from ever asking anything.
    "${sudo_cmd[@]}" apt-get update </dev/null
    # shellcheck disable=SC2086 # $missing is a deliberate word list
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends $missing </dev/null

    missing="$(relay_missing_packages "${wanted[@]}")"
    if [[ -n "$missing" ]]; then
        relay_log "still missing after apt-get install: $missing"
        return 1
    fi
    relay_log "packages installed."
}

# relay_configure <build-dir> <cmake configure args...>
# Configures (Ninja for a new build dir; an existing one keeps its generator).
relay_configure() {
    local build_dir="$1"; shift
    local -a gen=()
    if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
        gen=(-G Ninja)
    fi
    cmake -S "$RELAY_ROOT" -B "$build_dir" "${gen[@]}" "$@"
}

# relay_build <build-dir> <cmake configure args...>
# Configures and builds every target.
relay_build() {
    relay_configure "$@"
    cmake --build "$1" --parallel "$(relay_jobs)"
}

# Run directly: only check/install the packages (all of them, or with --app only what
# building and running the program needs).
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    if [[ "${1:-}" == "--app" ]]; then
        relay_setup "${RELAY_APP_PACKAGES[@]}"
    else
        relay_setup
    fi
fi
