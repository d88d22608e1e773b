#!/usr/bin/env bash
# Every command that builds the demo's targets from scratch builds the demo program and agent-sim
# and compiles or links nothing of the test tree: no suite, no test program, no GoogleTest.
# Run as: demo_targets_test.sh <Makefile> <ninja> <build folder>
set -euo pipefail
makefile=$1 ninja=$2 build=$3
targets=$(sed -n 's/^DEMO_TARGETS := //p' "$makefile")
[ -n "$targets" ] || { echo "the Makefile names no DEMO_TARGETS"; exit 1; }
# shellcheck disable=SC2086
commands=$("$ninja" -C "$build" -t commands $targets)
status=0
for built in ' -o zorvane-ui-demo ' ' -o tools/agent-sim/agent-sim '; do
  grep -qF -- "$built" <<<"$commands" || { echo "no command builds${built% }"; status=1; }
done
if tests=$(grep -E '(^|[ /])tests/|zorvane-ui-test|gtest|gmock' <<<"$commands"); then
  echo "the demo's build runs $(wc -l <<<"$tests") commands of the test tree, the first:"
  head -3 <<<"$tests" | cut -c1-240
  status=1
fi
exit $status
