#!/usr/bin/env bash
# The export check must fail on a library that leaks internal symbols, name
# every one of them and still accept the public function beside them.
#
#   leaky_exports_test.sh CHECK_EXPORTS LEAKY_LIBRARY INCLUDE_DIR
set -uo pipefail
out=$(bash "$1" "$2" "$3")
status=$?
echo "$out"
fail=0
if [ "$status" -eq 0 ]; then
  echo "FAIL: the check passed a library with internal symbols"
  fail=1
fi
expect() {
  if ! grep -qE "$1" <<<"$out"; then
    echo "FAIL: no line matching: $1"
    fail=1
  fi
}
expect '^public: VEXO::AV::GetSDKVersion\(\)$'
expect '^internal: VEXO::AV::LeakedHelper\(int\)'
expect '^internal: VEXO::BASE::LeakedBaseFunction\(\)'
expect '^internal: VEXO::AV::MakeLeakedImpl\(\)'
expect '^internal: vtable for VEXO::AV::LeakedImpl'
expect '^internal: typeinfo for VEXO::AV::LeakedImpl'
expect '^internal: LeakedStrings'
expect '^internal: std::'
expect '^internal: leaked_c_function$'
expect '^internal: vexo_leaked_probe$'
exit $fail
