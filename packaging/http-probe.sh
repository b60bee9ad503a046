# Sourced by the package's tests: the first line of the answer to GET / on a loopback port.
# Plain bash (/dev/tcp), so that it also runs inside a bare container.

# The status line of the answer to GET / on 127.0.0.1 port $1 (without its CR), or nothing when
# nothing answers there.
answer_of() {
  local port="$1" line=""
  if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
    printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
    IFS= read -r -t 5 line <&3 || true
    exec 3<&-
  fi 2>/dev/null
  printf '%s' "${line%$'\r'}"
}
