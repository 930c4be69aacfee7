# Sourced by the whole-process benchmarks: starts mosquitto on a free loopback
# port with its files in $work, sets $port and $broker_pid (the caller's
# cleanup stops it), and returns once the port accepts. BROKER_LOG_DEST picks
# mosquitto's log_dest (default none).
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=$((20000 + RANDOM % 20000))
while listening "$port"; do port=$((port + 1)); done
{
  echo "listener $port 127.0.0.1"
  echo "allow_anonymous true"
  echo "persistence false"
  echo "log_dest ${BROKER_LOG_DEST:-none}"
  if ((EUID == 0)); then echo "user root"; fi
} >"$work/mosquitto.conf"
setsid mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker_pid=$!
for ((i = 0; i < 100; i++)); do listening "$port" && break; sleep 0.05; done
listening "$port" || { cat "$work/mosquitto.log" >&2; exit 1; }
