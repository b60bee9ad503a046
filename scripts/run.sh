#!/usr/bin/env bash
# Starts the server for a person at the keyboard. When a demo account's password is not set in
# the environment, makes up a random one and prints the logins first, so the demo accounts can
# be used at once. The program itself reads only its environment.
set -euo pipefail
binary="$1"; shift
generate() { head -c 12 /dev/urandom | base64 | tr -d '/+=' | head -c 12; }
if [ -z "${DEMO_PASSWORD_1:-}" ]; then export DEMO_PASSWORD_1="$(generate)"; fi
if [ -z "${DEMO_PASSWORD_2:-}" ]; then export DEMO_PASSWORD_2="$(generate)"; fi
printf "Demo računa za prijavo (uporabnik / geslo):\n  bvrelnik / %s\n  azalovic / %s\n\n" "$DEMO_PASSWORD_1" "$DEMO_PASSWORD_2"
exec "$binary" "$@"
