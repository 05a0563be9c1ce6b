#!/usr/bin/env bash
# Builds the Debian package of brask, build-deb/brask_<version>_<arch>.deb,
# with debhelper (debian/) on a copy of the source tree, so the tree itself
# stays clean. Site defaults pass through to CMake as in any build:
#
#   scripts/package.sh
#   scripts/package.sh -DBRASK_FORGEJO_HOST=git.example.net -DBRASK_RELAY_URL=https://relay.example.net
#
# The version is the project's (CMakeLists.txt); the package's changelog is
# written here from it and the last commit. The build log is
# build-deb/build.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

for arg in "$@"; do
  if [[ $arg != -D?*=* || $arg =~ [[:space:]] ]]; then
    echo "usage: scripts/package.sh [-DNAME=value ...]  (values without white space)" >&2
    exit 2
  fi
done

scripts/setup.sh

out=$root/build-deb
src=$out/src
rm -rf "$src"
rm -f "$out"/brask_*.deb "$out"/brask_*.buildinfo "$out"/brask_*.changes
mkdir -p "$src"
tar -C "$root" --exclude='./build*' --exclude=./.git --exclude=./.cache -cf - . | tar -C "$src" -xf -

version=$(sed -n 's/^project(brask VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
built_from=$(git describe --always --dirty 2>/dev/null || echo "a source tree without git")
when=$(git log -1 --format=%cD 2>/dev/null || date -R)
cat >"$src/debian/changelog" <<EOF
brask ($version) unstable; urgency=medium

  * Built from $built_from.

 -- $maintainer  $when
EOF

# debhelper gives the build its own HOME, so name the usual ccache; paths
# below the copy are hashed relative to it, so clones share objects.
if command -v ccache >/dev/null; then
  CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
  export CCACHE_DIR CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
fi

echo "package: building brask $version in $src (log: $out/build.log)" >&2
if ! (cd "$src" && BRASK_CMAKE_ARGS="$*" dpkg-buildpackage -b -us -uc -j"$(nproc)") >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  echo "package: the build failed; the whole log is $out/build.log" >&2
  exit 1
fi
ls "$out"/brask_"$version"_*.deb
