#!/usr/bin/env bash
# Start-up and stop of the whole daemon on 10,000 registered standbys (half
# hourly with an armed sync timer, half on demand, standbys of the
# bench_standby test plug-in): the time from starting standby-host until it
# is ready (its port file is written just before it logs "ready"), and from
# SIGTERM until it has exited. The first start makes the activity records;
# the rounds after it are restarts, as on a running appliance.
#   bench/daemon_lifecycle_bench.sh [BUILD_DIR] [ROUNDS]
# BUILD_DIR (default build) must hold standby-host and the bench_standby
# plug-in: cmake --build BUILD_DIR --target standby-host bench_standby
# STANDBYS (default 10000) sets their number. RECORDS=premade writes every
# activity record before the first start (as a restart finds them), so that
# a large N is not spent in the first start's one flush per new record.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
standbys=${STANDBYS:-10000}
bench_work standby-lifecycle-bench TERM

bench_defs "$standbys" mixed
bench_creators
[ "${RECORDS:-}" = premade ] && bench_records "$standbys"

python3 - "$build" "$work" "$rounds" "$standbys" <<'PY'
import os, signal, statistics, subprocess, sys, time
build, work, rounds, standbys = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
ports = work + "/ports.json"
def run(label):
    if os.path.exists(ports):
        os.unlink(ports)
    log = work + "/host.log"
    if os.path.exists(log):
        os.unlink(log)
    t0 = time.monotonic()
    p = subprocess.Popen([build + "/bin/standby-host", "--root", work + "/root", "--host-id", "bench-host",
                          "--creators", work + "/creators.json", "--authorize-all-resources",
                          "--journal", work + "/journal.jsonl", "--log", log,
                          "--listen", "127.0.0.1:0", "--port-file", ports])
    while not os.path.exists(ports):
        if p.poll() is not None:
            sys.exit("standby-host exited early")
        time.sleep(0.001)
    ready = time.monotonic() - t0
    t1 = time.monotonic()
    p.send_signal(signal.SIGTERM)
    p.wait()
    stop = time.monotonic() - t1
    # Counted after the exit: the daemon writes its log in buffered batches.
    loaded = sum(1 for line in open(log) if "is loaded for" in line)
    print("%-8s ready %7.1f ms  stop %7.1f ms  (%d standbys loaded, exit %d)"
          % (label, ready * 1000, stop * 1000, loaded, p.returncode))
    if loaded != standbys:
        sys.exit("not every standby loaded")
    return ready, stop
run("first")
results = [run("round %d" % (i + 1)) for i in range(rounds)]
print("median of %d restarts: ready %.1f ms, stop %.1f ms"
      % (rounds, statistics.median(r[0] for r in results) * 1000, statistics.median(r[1] for r in results) * 1000))
PY
