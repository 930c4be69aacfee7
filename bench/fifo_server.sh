# Sourced as `source fifo_server.sh <run program> <serve program>` by the
# benchmarks that run a loopback test server of their own (a *_serve program
# that runs until its control FIFO closes) beside a *_run program: sets run
# and serve (failing unless both are built), makes $dir (removed at exit,
# once the server has ended) and defines start_server and stop_server.
run=$1
serve=$2
for p in "$run" "$serve"; do [[ -x $p ]] || { echo "build $p first" >&2; exit 1; }; done

dir=$(mktemp -d)
server_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [[ -n $server_pid ]] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# start_server <argument>...: starts $serve with them, its standard input
# $dir/ctl (held open here on fd 3), and waits for the line it writes to
# $dir/addr.
start_server() {
  mkfifo "$dir/ctl"
  "$serve" "$@" <"$dir/ctl" >"$dir/addr" &
  server_pid=$!
  exec 3>"$dir/ctl"
  until [[ -s $dir/addr ]]; do sleep 0.05; done
}

# stop_server: closes the FIFO, which ends the server, and waits for it.
stop_server() {
  exec 3>&-
  wait "$server_pid"
  server_pid=
}
