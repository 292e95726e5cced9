#!/usr/bin/env bash
# scripts/install-deps against a stubbed dpkg, dpkg-query, apt-get and id:
# what it installs on a fresh machine, that it calls no apt-get when all is
# there, and what it tells a user who is not root.
# Usage: install_deps_test.sh SOURCE_DIR
set -uo pipefail
SRC=$1
SCRIPT="$SRC/scripts/install-deps"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
passes=0

BASE="cmake ninja-build g++ libjpeg62-turbo-dev libgtest-dev libbenchmark-dev libeigen3-dev ffmpeg"
CI_EXTRA="git g++-aarch64-linux-gnu qemu-user clang libclang-rt-14-dev libjpeg-turbo-progs pkg-config"
ARM64="libjpeg62-turbo-dev:arm64 libgtest-dev:arm64"

# The stubs read $WORK/db ("package architecture" per installed package, or
# "package architecture deinstall" for one removed with its configuration
# left), $WORK/foreign and $FAKE_UID, and append their calls to $WORK/log.
mkdir -p "$WORK/bin"
cat > "$WORK/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
# dpkg-query -W -f=FORMAT NAME: one "name:arch arch status" line per match.
name=${@: -1}
found=1
while read -r pkg arch state; do
  [ "$pkg" = "$name" ] || continue
  if [ "$state" = deinstall ]; then status="deinstall ok config-files"; else status="install ok installed"; fi
  echo "$pkg:$arch $arch $status"
  found=0
done < "$WORK/db"
exit $found
STUB
cat > "$WORK/bin/dpkg" <<'STUB'
#!/usr/bin/env bash
case "$1" in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) cat "$WORK/foreign" ;;
  --add-architecture) echo "dpkg $*" >> "$WORK/log"; echo "$2" >> "$WORK/foreign" ;;
  *) exit 2 ;;
esac
STUB
cat > "$WORK/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $*" >> "$WORK/log"
STUB
cat > "$WORK/bin/id" <<'STUB'
#!/usr/bin/env bash
echo "$FAKE_UID"
STUB
chmod +x "$WORK/bin/"*
export WORK

# run NAME UID DB FOREIGN ARGS...: runs the script; leaves rc, $WORK/out, $WORK/log.
run() {
  local uid=$1 db=$2 foreign=$3
  shift 3
  printf '%s' "$db" | tr ',' '\n' > "$WORK/db"
  printf '%s' "$foreign" > "$WORK/foreign"
  : > "$WORK/log"
  FAKE_UID=$uid PATH="$WORK/bin:$PATH" bash "$SCRIPT" "$@" > "$WORK/out" 2>&1
  rc=$?
}

check() {  # check DESCRIPTION CONDITION...
  local what=$1
  shift
  if "$@"; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    echo "FAILED: $what"
    echo "  script output:"; sed 's/^/    /' "$WORK/out"
    echo "  calls:"; sed 's/^/    /' "$WORK/log"
  fi
}

db_of() {  # db_of ARCH PACKAGES...: the db lines for packages of one architecture
  local arch=$1 p out=""
  shift
  for p in "$@"; do
    case "$p" in
      *:*) out+="${p%%:*} ${p##*:}," ;;
      libeigen3-dev) out+="$p all," ;;
      *) out+="$p $arch," ;;
    esac
  done
  printf '%s' "$out"
}

log_is() { [ "$(cat "$WORK/log")" = "$1" ]; }
out_has() { grep -qF -- "$1" "$WORK/out"; }

# shellcheck disable=SC2086
{
full_base=$(db_of amd64 $BASE)
full_ci=$(db_of amd64 $BASE $CI_EXTRA $ARM64)

# Everything present: no apt-get at all, as root or not.
for uid in 0 1000; do
  run $uid "$full_base" "" ; check "all present (uid $uid): exit 0" [ $rc -eq 0 ]
  check "all present (uid $uid): no call" log_is ""
  run $uid "$full_ci" "arm64" --ci; check "all present --ci (uid $uid): exit 0" [ $rc -eq 0 ]
  check "all present --ci (uid $uid): no call" log_is ""
done

# A fresh machine as root: one update, then every package in one install.
run 0 "" ""
check "fresh: exit 0" [ $rc -eq 0 ]
check "fresh: one update, one install of the base packages" \
  log_is "apt-get update -q
apt-get install -y -q $BASE"

# --ci on a fresh machine adds the arm64 architecture before the update.
run 0 "" "" --ci
check "fresh --ci: exit 0" [ $rc -eq 0 ]
check "fresh --ci: architecture, update, one install" \
  log_is "dpkg --add-architecture arm64
apt-get update -q
apt-get install -y -q $BASE $CI_EXTRA $ARM64"

# Only what is missing is installed: libjpeg for arm64 only does not serve
# the build machine; a package removed with its configuration kept is missing.
partial="$(db_of amd64 cmake ninja-build g++ libgtest-dev libbenchmark-dev ffmpeg)libjpeg62-turbo-dev arm64,libeigen3-dev all deinstall,"
run 0 "$partial" "arm64"
check "partial: exit 0" [ $rc -eq 0 ]
check "partial: installs the native libjpeg and Eigen only" \
  log_is "apt-get update -q
apt-get install -y -q libjpeg62-turbo-dev libeigen3-dev"
run 0 "$full_base" "arm64" --ci
check "partial --ci: architecture kept, only the extras installed" \
  log_is "apt-get update -q
apt-get install -y -q $CI_EXTRA $ARM64"

# Not root with packages missing: no apt-get, exit 1 and what to run.
run 1000 "$(db_of amd64 cmake ninja-build g++ libjpeg62-turbo-dev libgtest-dev)" ""
check "not root: exit 1" [ $rc -eq 1 ]
check "not root: no call" log_is ""
check "not root: names sudo" out_has "sudo "
check "not root: names the install command" \
  out_has "apt-get update && apt-get install -y libbenchmark-dev libeigen3-dev"
run 1000 "$full_base" "" --ci
check "not root --ci: names the architecture step" out_has "dpkg --add-architecture arm64"

run 0 "" "" --bogus
check "unknown option: exit 2, no call" [ $rc -eq 2 ]
check "unknown option: no call" log_is ""

# The README's "Build" section names every package the script installs.
build_section=$(awk '/^## /{on = ($0 == "## Build")} on' "$SRC/README.md")
for p in $BASE $CI_EXTRA; do
  check "README's Build section names $p" grep -qF -- "\`$p\`" <<< "$build_section"
done
}

echo "install-deps: $passes passed, $failures failed"
[ $failures -eq 0 ]
