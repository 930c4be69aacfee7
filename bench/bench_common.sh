# Sourced by the whole-process benchmarks: the set-up several of them share.
# Needs BUILD, ROUNDS and RUNS where a function says so.

# rerun_as_test_user [--open DIR]... [NAME=value]...: started as root, runs
# this script again as the unprivileged test user zorvik-test (the plug-ins
# and workers refuse the administrator) with ROUNDS, RUNS and these
# variables, and ends with its status; as any other user it does nothing.
# BUILD, its parent and each DIR are opened to others first.
rerun_as_test_user() {
  [[ $(id -u) -eq 0 ]] || return 0
  local open=("$BUILD" "$BUILD/..")
  while [[ ${1-} == --open ]]; do
    open+=("$2")
    shift 2
  done
  chmod o+x "${open[@]}" 2>/dev/null || true
  setpriv --reuid zorvik-test --regid zorvik-test --init-groups \
    env HOME=/home/zorvik-test ROUNDS="$ROUNDS" RUNS="$RUNS" "$@" bash "$0" "$BUILD"
  exit
}

# rerun_signing_as_test_user: rerun_as_test_user with a copy of the build's
# test signing key that zorvik-test may read (removed at exit) as
# SIGNING_KEY. Afterwards SIGNING_KEY is set as the script runs on.
rerun_signing_as_test_user() {
  if [[ $(id -u) -eq 0 ]]; then
    signing_key_copy=$(mktemp)
    cp "$BUILD/execution-key/private.pem" "$signing_key_copy"
    chown zorvik-test "$signing_key_copy"
    trap 'rm -f "$signing_key_copy"' EXIT
    rerun_as_test_user SIGNING_KEY="$signing_key_copy"
  fi
  SIGNING_KEY=${SIGNING_KEY:-$BUILD/execution-key/private.pem}
}

# write_read_policy <state root> [approved folder]: the plug-ins' read policy
# of binding bind-1, approving that folder (none without it).
write_read_policy() {
  local roots=
  [[ $# -gt 1 ]] && roots="\"$2\""
  printf '{"approvedRoots":[%s],"bindingId":"bind-1","readApproved":true,"schema":1,"shellEnabled":false}' "$roots" \
    >"$1/config/lumbra-read-policy.json"
}

b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }

# sign_statement <statement>: signs it with SIGNING_KEY (the files statement
# and signature in WORK) and sets payload and signature, both base64url.
sign_statement() {
  printf '%s' "$1" >"$WORK/statement"
  openssl pkeyutl -sign -rawin -inkey "$SIGNING_KEY" -in "$WORK/statement" -out "$WORK/signature"
  payload=$(b64url <"$WORK/statement")
  signature=$(b64url <"$WORK/signature")
}

# register_node_record <domain> <version> <plug-in file> [runner...]: the
# node's row in $ZORVIK_ROOT/data/registry.db and its install record, written
# as an installer writes them (sqlite3 run through the runner, such as a
# function that changes user, where one is given).
register_node_record() {
  local now sha
  now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  sha=$(sha256sum "$3" | cut -d' ' -f1)
  "${@:4}" sqlite3 "$ZORVIK_ROOT/data/registry.db" \
    "INSERT INTO nodes (domain, version, abi_version, path, source, enabled, installed_at, updated_at)
       VALUES ('$1', '$2', 1, '$3', 'ota', 1, '$now', '$now');
     INSERT INTO node_install_records (domain, sha256, publisher, signers_json, trust_list_version_at_install, recorded_at)
       VALUES ('$1', '$sha', '', '[]', 0, '$now');"
}

# check_invoke_node <what>: one run of `$agent __invoke-node <$cmd` must
# answer return code 0; otherwise the script fails saying what failed.
check_invoke_node() {
  local out
  out=$("$agent" __invoke-node <"$cmd" 2>/dev/null)
  case $out in
    '{"return_code":0,'*) ;;
    *) echo "the $1 failed: $out" >&2; exit 1 ;;
  esac
}

# install_node_and_check <domain> <version> <plug-in file> <what>: a first
# run of `$agent __invoke-node <$cmd` creates registry.db (its answer does
# not matter); then the node's records are written as an installer writes
# them and a second run must answer return code 0. $prepare, where set, runs
# before each.
install_node_and_check() {
  ${prepare-}
  "$agent" __invoke-node <"$cmd" >/dev/null 2>&1 || true
  register_node_record "$1" "$2" "$3"
  ${prepare-}
  check_invoke_node "$4"
}

# hyperfine_rounds <folder> <hyperfine options and commands>...: ROUNDS
# rounds of hyperfine so that the commands take turns, each round's times in
# <folder>/round-N.json for hyperfine_medians.py; hyperfine's own output is
# dropped.
hyperfine_rounds() {
  local folder=$1 r
  shift
  for ((r = 0; r < ROUNDS; r++)); do
    hyperfine "$@" --export-json "$folder/round-$r.json" >/dev/null 2>&1
  done
}

# Worker benchmarks: the script WORK/reserve.sh (hyperfine's --prepare, as
# $prepare) reserves a fresh record in the plug-in's state under ROOT and
# writes its id to WORK/id, and $worker runs the worker on it.

# fresh_reservation <plug-in domain> <records folder name>: in reserve.sh,
# the plug-in's executions folder and its records folder, owner-only and
# emptied; sets records to that folder, id to a fresh id and key to a fresh
# cursor key.
fresh_reservation() {
  local node=$ROOT/nodes/$1
  records=$node/$2
  mkdir -p "$node/executions" "$records"
  chmod 0700 "$ROOT/nodes" "$node" "$node/executions" "$records"
  rm -f "$records"/*.json "$records"/*.status
  id=$(cat /proc/sys/kernel/random/uuid)
  key=$(head -c 32 /dev/urandom | b64url)
}

# worker_output_rounds <worker program> <records folder> <pattern> <what>:
# the worker output benchmarks' runs, the worker (in WORK/bin) beside BYTES
# piped into cat. One reservation and worker run first, whose status record
# must match the pattern (otherwise the script fails saying that the <what>
# did not complete); then hyperfine_rounds and the medians.
worker_output_rounds() {
  local record peer="head -c $BYTES /dev/zero | cat > /dev/null"
  export ROOT=$root WORK=$work BYTES BENCH
  BENCH=$(cd "$(dirname "$0")" && pwd)
  prepare="bash $work/reserve.sh"
  worker="$work/bin/$1 $root \$(cat $work/id)"
  $prepare
  eval "$worker"
  record=$(cat "$2/$(cat "$WORK/id").status")
  # shellcheck disable=SC2053 # the pattern is a pattern
  [[ $record == $3 ]] || { echo "the $4 did not complete as expected: ${record:0:200}" >&2; exit 1; }

  echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
  hyperfine_rounds "$work" --style none --warmup 1 --runs "$RUNS" --prepare "$prepare" "$peer" "$worker"
  python3 "$BENCH/hyperfine_medians.py" "$work" "$peer" "$work/bin/"
}
