#!/usr/bin/env bash
# Installs the built tree into a scratch prefix, validates the desktop entry
# and the AppStream metainfo, builds the .deb, unpacks it into a scratch
# root and runs the packaged `limpera --version`.
#   package_test.sh BUILD_DIR
set -uo pipefail
build=$1
scratch=$(mktemp -d /tmp/limpera-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failed=0
passed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@" >"$scratch/out" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
    sed 's/^/    /' "$scratch/out"
  fi
}

export ASAN_OPTIONS=detect_leaks=0
cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1 || {
  cat "$scratch/install.log"
  echo "0 passed, 1 failed"
  exit 1
}
p=$scratch/prefix
for f in bin/limpera lib/limpera/liblimpera-shell-gtk.so share/applications/limpera.desktop \
  share/metainfo/io.github.limpera.metainfo.xml share/man/man1/limpera.1.gz \
  share/doc/limpera/copyright share/doc/limpera/changelog.Debian.gz \
  share/icons/hicolor/scalable/apps/limpera.svg; do
  check "installed $f" test -s "$p/$f"
done
for size in 16 32 48 64 128 256; do
  png=$p/share/icons/hicolor/${size}x${size}/apps/limpera.png
  check "icon ${size}x${size} is a ${size}x${size} PNG" bash -c \
    "file '$png' | grep -q 'PNG image data, $size x $size'"
done
check "desktop entry is valid" desktop-file-validate "$p/share/applications/limpera.desktop"
check "metainfo is valid" appstreamcli validate --no-net "$p/share/metainfo/io.github.limpera.metainfo.xml"
man=$p/share/man/man1/limpera.1.gz
check "man page lists the options" bash -c "zgrep -q 'no\\\\-browser' '$man' && zgrep -q '^\\.SH OPÇÕES' '$man'"
check "man page is dated" bash -c "zcat '$man' | head -n1 | grep -Eq '^\\.TH LIMPERA 1 \"[0-9]{4}\\\\-[0-9]{2}\\\\-[0-9]{2}\"'"
check "man page documents the subcommands, the environment and both data folders" bash -c \
  "for w in '^\\.SH SUBCOMANDOS' PGPASSFILE PGSERVICE 'LOCALAPPDATA/limpera' 'XDG_DATA_HOME/limpera' 'crontab\\|cron'; do zgrep -q \"\$w\" '$man' || { echo \"missing: \$w\"; exit 1; }; done"
check "man page renders without troff warnings, options apart from their values" bash -c \
  "out=\$(zcat '$man' | LC_ALL=C.UTF-8 MANWIDTH=200 groff -k -man -Tutf8 -ww 2>&1 >/dev/null); [ -z \"\$out\" ] || { echo \"\$out\"; exit 1; }; zcat '$man' | LC_ALL=C.UTF-8 groff -k -man -Tutf8 2>/dev/null | sed 's/.\\x08//g' | grep -q -- '--port PORTA' && ! zcat '$man' | LC_ALL=C.UTF-8 groff -k -man -Tutf8 2>/dev/null | sed 's/.\\x08//g' | grep -q -- '--hosthost'"

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb") >"$scratch/cpack.log" 2>&1
deb=$(ls "$scratch"/deb/limpera_*.deb 2>/dev/null | head -n1)
check "cpack built a .deb" test -n "$deb"
if [ -n "$deb" ]; then
  check "dependencies were computed" bash -c "dpkg-deb -f '$deb' Depends | grep -q libwebkit2gtk-4.1 && dpkg-deb -f '$deb' Depends | grep -q libpq && dpkg-deb -f '$deb' Depends | grep -q libsecret-1-0"
  # Debian's own checker: no error. Its warnings are printed for the reader.
  lintian --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1
  check "lintian finds no error" bash -c "! grep -q '^E: ' '$scratch/lintian.log' || { cat '$scratch/lintian.log'; exit 1; }"
  sed -n 's/^W: /lintian warning: /p' "$scratch/lintian.log"
  mkdir -p "$scratch/root"
  dpkg-deb -x "$deb" "$scratch/root"
  check "the packaged limpera runs" bash -c "'$scratch/root/usr/bin/limpera' --version | grep -qx 'limpera versão 1.5.2'"
  check "the packaged window module sits beside it" test -s "$scratch/root/usr/lib/limpera/liblimpera-shell-gtk.so"
else
  cat "$scratch/cpack.log"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
