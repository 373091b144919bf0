# Shared by the peer scripts: wait for a listening port, stop a process group.
# Peers listen on 127.0.0.1 only and run in their own process group (setsid),
# whose id is kept in DIR/pgid.

# wait_listening PORT DIR [SECONDS]: until `ss -ltnp` shows 127.0.0.1:PORT held
# by a process of the group DIR/pgid (never probed by connecting: a one-client
# server would spend its client on it). A port another process holds does not
# count: the peer cannot bind it and ends. Gives up at once when the process
# group is gone.
wait_listening() {
  local port=$1 dir=$2 limit=${3:-20} i=0 pgid pid
  pgid=$(cat "$dir/pgid")
  while [ "$i" -lt $((limit * 20)) ]; do
    for pid in $(ss -ltnpH "sport = :$port" 2>/dev/null | grep "127.0.0.1:$port" | grep -o 'pid=[0-9]*' |
      cut -d= -f2); do
      [ "$(ps -o pgid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$pgid" ] && return 0
    done
    kill -0 -- "-$pgid" 2>/dev/null || return 1
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}

# start_group DIR CMD...: runs CMD in a new session; its pid is the group id.
# DIR is made when missing.
start_group() {
  local dir=$1
  shift
  mkdir -p "$dir"
  setsid "$@" >"$dir/out.log" 2>&1 < /dev/null &
  echo $! >"$dir/pgid"
}

# stop_group DIR: ends the peer's process group and waits for its leader.
stop_group() {
  local dir=$1 pgid
  [ -f "$dir/pgid" ] || return 0
  pgid=$(cat "$dir/pgid")
  kill -TERM -- "-$pgid" 2>/dev/null || true
  # Half a second of grace: the peers keep nothing worth a graceful end.
  for _ in $(seq 1 10); do
    kill -0 -- "-$pgid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL -- "-$pgid" 2>/dev/null || true
  rm -f "$dir/pgid"
}
