#!/bin/sh
# setup.sh: installs the Debian packages that building and testing the
# project need, when any is missing, and the one npm package the browser
# tests drive Chromium with (tests/browser, from its lock file). Both
# commands of the README start with it, and so does CI.
#
#   ./setup.sh
#
# When everything is installed it only asks dpkg, and takes a few
# milliseconds. Otherwise it runs apt-get update and then apt-get install
# for what is missing: as root, or through sudo when that needs no password.
# When it can do neither, it names the packages to install and exits 1. On a
# system without dpkg it does nothing: the configure step then names what it
# cannot find.
set -eu

packages="cmake make g++ pkg-config libssl-dev libsodium-dev libsqlite3-dev libpq-dev postgresql-15
  libgtest-dev libbenchmark-dev libboost-dev gnupg curl chromium"

command -v dpkg-query >/dev/null 2>&1 || exit 0
here=$(cd "$(dirname "$0")" && pwd)

# Node.js runs the browser tests' driver: Debian's when the machine has none
# of its own (it may have a newer one from elsewhere).
command -v npm >/dev/null 2>&1 || packages="$packages nodejs npm"

# The browser driver, from the lock file, once.
browser_driver() {
  [ -d "$here/tests/browser/node_modules/playwright-core" ] && return 0
  echo "setup.sh: installing the browser tests' driver (npm ci in tests/browser)" >&2
  (cd "$here/tests/browser" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
}

# One query for all: "ii" is installed; anything else (unknown, removed,
# half-installed) is not.
# shellcheck disable=SC2086  # one argument per package
installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $packages 2>/dev/null |
            sed -n 's/^ii *//p' || true)
missing=
for p in $packages; do
  case " $(echo $installed) " in
    *" $p "*) ;;
    *) missing="$missing $p" ;;
  esac
done
if [ -z "$missing" ]; then
  browser_driver
  exit 0
fi
missing=${missing# }

if [ "$(id -u)" = 0 ]; then
  as_root=
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=sudo
else
  echo "setup.sh: missing Debian packages: $missing" >&2
  echo "setup.sh: install them as root: apt-get update && apt-get install $missing" >&2
  exit 1
fi

echo "setup.sh: installing $missing" >&2
# The package lists of a fresh machine may be empty or old: update them first.
$as_root apt-get update -q >/dev/null
# shellcheck disable=SC2086  # one argument per package
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing \
  >/dev/null
browser_driver
