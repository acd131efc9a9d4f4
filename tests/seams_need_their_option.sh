#!/usr/bin/env bash
# The places where tests hold the launcher, and the file seam, are compiled in by VELMOR_TEST_SEAMS alone: a build for a
# server of one's own, with VELMOR_EXTRA_CA, has none of them; the test build ($1) has them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
test_build=${1:?usage: seams_need_their_option.sh TEST_BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/tests/fixtures/make_build_config.py" "$work/config" >/dev/null
cmake -G Ninja -S "$here" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_BUILD_TESTS=OFF \
  -DVELMOR_BUILD_GTK=OFF -DVELMOR_EXTRA_CA="$work/config/ca.pem" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
# The hold points, and the file seam's rules from the environment.
objects=(CMakeFiles/velmor_app.dir/src/app/relocation.cc.o CMakeFiles/velmor_app.dir/src/app/startup.cc.o)
ninja -C "$work/build" "${objects[@]}" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
strings "$work/build/${objects[0]}" "$work/build/${objects[1]}" >"$work/product.txt"
strings "$test_build/${objects[0]}" "$test_build/${objects[1]}" >"$work/test.txt"
status=0
if grep -q -e VELMOR_TEST_HOLD -e VELMOR_TEST_REFUSE "$work/product.txt"; then
  echo "a build with VELMOR_EXTRA_CA alone has the seams"; status=1
fi
grep -q VELMOR_TEST_HOLD_AT "$work/test.txt" || { echo "the test build has no hold points"; status=1; }
grep -q VELMOR_TEST_REFUSE "$work/test.txt" || { echo "the test build has no file seam"; status=1; }
exit $status
