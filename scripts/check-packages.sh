#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh) and checks them: lintian
# (fails on any error; warnings are listed), the desktop entry with
# desktop-file-validate, the metainfo with appstreamcli (the main window's and
# the station window's), the contents (with the alert rules, checked by
# promtool where it is installed), the Qt SQL drivers the tool depends on and
# recommends, and that the changelog, the metainfo and
# korvex-tool --version and korvex-station --version carry the project version.
# Usage: check-packages.sh [BUILD_DIR]   (default: $BUILD_DIR, else build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-${BUILD_DIR:-build}}
app_id=io.korvextool.KorvexTool
station_id=io.korvextool.KorvexStation
failures=0
fail() { echo "check-packages: FAIL: $*" >&2; failures=$((failures + 1)); }

mapfile -t debs < <(scripts/package.sh "$build_dir")
tool_deb=$(printf '%s\n' "${debs[@]}" | grep '/korvex-tool_' || true)
sim_deb=$(printf '%s\n' "${debs[@]}" | grep '/korvex-sim_' || true)
[ -n "$tool_deb" ] && [ -n "$sim_deb" ] || { echo "check-packages: packages missing: ${debs[*]}" >&2; exit 1; }
version=$(dpkg-deb -f "$tool_deb" Version)
echo "check-packages: $tool_deb $sim_deb (version $version)"

echo "check-packages: lintian"
if ! lintian --fail-on error --display-info --tag-display-limit 0 "$tool_deb" "$sim_deb"; then
  fail "lintian reports errors"
fi

tree=$(mktemp -d "$build_dir/packages/check.XXXXXX")
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$tool_deb" "$tree/tool"
dpkg-deb -x "$sim_deb" "$tree/sim"

desktop-file-validate "$tree/tool/usr/share/applications/$app_id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$tree/tool/usr/share/metainfo/$app_id.metainfo.xml" || fail "appstreamcli validate"
desktop-file-validate "$tree/tool/usr/share/applications/$station_id.desktop" || fail "desktop-file-validate (station)"
appstreamcli validate --no-net "$tree/tool/usr/share/metainfo/$station_id.metainfo.xml" || fail "appstreamcli validate (station)"

for f in usr/bin/korvex-tool usr/bin/korvex-flash \
         usr/share/applications/$app_id.desktop usr/share/metainfo/$app_id.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/$app_id.svg usr/lib/udev/rules.d/70-korvex.rules \
         usr/share/man/man1/korvex-tool.1.gz usr/share/man/man1/korvex-flash.1.gz \
         usr/share/bash-completion/completions/korvex-flash \
         usr/bin/korvex-station usr/share/applications/$station_id.desktop \
         usr/share/metainfo/$station_id.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/$station_id.svg usr/share/man/man1/korvex-station.1.gz \
         usr/share/doc/korvex-tool/copyright usr/share/doc/korvex-tool/changelog.gz \
         usr/share/korvex/prometheus/korvex-bench.rules.yml; do
  [ -f "$tree/tool/$f" ] || fail "korvex-tool lacks /$f"
done
for f in usr/bin/korvex-sim usr/share/man/man1/korvex-sim.1.gz usr/share/doc/korvex-sim/copyright; do
  [ -f "$tree/sim/$f" ] || fail "korvex-sim lacks /$f"
done
grep -q 'GROUP="plugdev", MODE="0660"' "$tree/tool/usr/lib/udev/rules.d/70-korvex.rules" \
  || fail "the udev rule gives plugdev no access"

# Qt SQL's drivers are plugins that shlibdeps cannot see: the bench's own
# store (SQLite) is needed, the line store (PostgreSQL) recommended.
depends=$(dpkg-deb -f "$tool_deb" Depends)
recommends=$(dpkg-deb -f "$tool_deb" Recommends)
echo "$depends" | tr ',' '\n' | sed 's/^ *//' | grep -qE '^libqt6sql6-sqlite( |$)' \
  || fail "korvex-tool does not depend on libqt6sql6-sqlite (Depends: $depends)"
echo "$recommends" | tr ',' '\n' | sed 's/^ *//' | grep -qE '^libqt6sql6-psql( |$)' \
  || fail "korvex-tool does not recommend libqt6sql6-psql (Recommends: $recommends)"
if command -v promtool >/dev/null; then
  promtool check rules "$tree/tool/usr/share/korvex/prometheus/korvex-bench.rules.yml" >/dev/null \
    || fail "promtool check rules: the packaged alert rules"
fi

changelog_version=$(zcat "$tree/tool/usr/share/doc/korvex-tool/changelog.gz" | head -n1 | sed -n 's/^[^ ]* (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] || fail "packaging/changelog's last entry is $changelog_version, not $version"
grep -q "<release version=\"$version\"" "$tree/tool/usr/share/metainfo/$app_id.metainfo.xml" \
  || fail "the metainfo has no release $version"
tool_version=$("$tree/tool/usr/bin/korvex-tool" --version 2>&1 || true)
[ "$tool_version" = "Korvex Tool $version" ] || fail "korvex-tool --version says '$tool_version'"
grep -q "<release version=\"$version\"" "$tree/tool/usr/share/metainfo/$station_id.metainfo.xml" \
  || fail "the station's metainfo has no release $version"
station_version=$("$tree/tool/usr/bin/korvex-station" --version 2>&1 || true)
[ "$station_version" = "Korvex Station $version" ] || fail "korvex-station --version says '$station_version'"

grep -qx "Icon=$app_id" "$tree/tool/usr/share/applications/$app_id.desktop" || fail "the desktop entry's icon is not $app_id"
grep -q "<id>$app_id</id>" "$tree/tool/usr/share/metainfo/$app_id.metainfo.xml" || fail "the metainfo id is not $app_id"
grep -qx "Icon=$station_id" "$tree/tool/usr/share/applications/$station_id.desktop" || fail "the station's desktop entry's icon is not $station_id"
grep -qx "Exec=korvex-station" "$tree/tool/usr/share/applications/$station_id.desktop" || fail "the station's desktop entry does not start korvex-station"
grep -q "<id>$station_id</id>" "$tree/tool/usr/share/metainfo/$station_id.metainfo.xml" || fail "the station's metainfo id is not $station_id"
grep -q "<launchable type=\"desktop-id\">$station_id.desktop</launchable>" "$tree/tool/usr/share/metainfo/$station_id.metainfo.xml" \
  || fail "the station's metainfo does not launch $station_id.desktop"
# --help answers without a display (over SSH).
help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$tree/tool/usr/bin/korvex-tool" --help 2>&1) \
  && echo "$help" | grep -q -- '--version' || fail "korvex-tool --help without a display: $help"
help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$tree/tool/usr/bin/korvex-station" --help 2>&1) \
  && echo "$help" | grep -q -- '--record' || fail "korvex-station --help without a display: $help"
# Every long option that korvex-flash --help and korvex-sim --help name is in
# the program's man page.
for prog in tool/korvex-flash tool/korvex-station sim/korvex-sim; do
  pkg=${prog%%/*}; name=${prog#*/}
  usage=$("$tree/$pkg/usr/bin/$name" --help 2>&1 || true)
  page=$(zcat "$tree/$pkg/usr/share/man/man1/$name.1.gz")
  for opt in $(echo "$usage" | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    echo "$page" | grep -qF -- "$(echo "$opt" | sed 's/-/\\-/g')" || fail "$name(1) lacks $opt"
  done
done

# Every option korvex-flash --help names is completed by its bash completion.
completion="$tree/tool/usr/share/bash-completion/completions/korvex-flash"
bash -n "$completion" || fail "the bash completion does not parse"
for opt in $("$tree/tool/usr/bin/korvex-flash" --help 2>&1 | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
  grep -qE -- "(^|[ \"])$opt( |\"|\$)" "$completion" || fail "the bash completion lacks $opt"
done

if [ "$failures" -gt 0 ]; then
  echo "check-packages: $failures check(s) failed" >&2
  exit 1
fi
echo "check-packages: both packages pass"
