#!/bin/sh
# Records the exec time (epoch ms) and the pid, then becomes the measured program.
date +%s%3N >"$ZORVANE_BENCH_STAMP"
echo $$ >>"$ZORVANE_BENCH_STAMP"
exec "$ZORVANE_BENCH_BINARY" "$@"
