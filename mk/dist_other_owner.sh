#!/usr/bin/env bash
# `make dist` in a clone of the last commit that another user owns.
#
#   mk/dist_other_owner.sh UID DIST_VENV
#
# In a CI container the checkout belongs to the runner's user and the steps
# run as root; git then refuses the repository ("detected dubious
# ownership"), and `meson dist` finds none.  Run as root, this hands the
# clone to UID, which is that situation exactly; git must refuse the clone
# before the build, or the run would prove nothing.  Only root can give a
# file away, so anyone else gets a marked skip.  DIST_VENV is the build
# virtualenv to use, so that only the build itself is repeated.
set -euo pipefail
uid=$1 venv=$2
src=$(pwd)
if [ "$(id -u)" != 0 ]; then
    echo "dist-other-owner: SKIPPED: only root can hand a clone to uid $uid"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clone=$work/mirel

# This tree may itself be another user's (a CI checkout, marked safe by
# its path alone).  A clone would read it through a git process that gets
# none of the caller's command-scope configuration, so the last commit is
# packed here instead, with the same command-scope mark as the dist build
# uses, and the clone is made from that bundle: its files are new ones, and
# none is shared with this tree.
head=$(GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0="$src" \
  git -C "$src" rev-parse --short HEAD)
GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0="$src" \
  git -C "$src" bundle create -q "$work/head.bundle" HEAD
git -c advice.detachedHead=false clone -q "$work/head.bundle" "$clone"
chown -R "$uid:$uid" "$clone"
how="owned by uid $uid, run as root"
if git -C "$clone" rev-parse --git-dir >/dev/null 2>&1; then
    echo "dist-other-owner: FAILED: git accepts the clone ($how), so this proves nothing" >&2
    exit 1
fi
echo "dist-other-owner: $head cloned to $clone, $how"
make -C "$clone" dist DIST_VENV="$venv" -o "$venv/.stamp"
ls "$clone"/dist/mirel-*.tar.gz "$clone"/dist/mirel-*-cp313-cp313-*manylinux*.whl >/dev/null
echo "dist-other-owner: make dist passes in a clone that git does not trust"
