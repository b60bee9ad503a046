# Sourced by the image scripts: finds podman and the options this machine needs, into the array
# PODMAN, and says which. On a machine without systemd as its init (a VM or a build container)
# podman needs the cgroupfs manager; runc is the runtime used wherever it is installed.

# Sets PODMAN and PODMAN_NOTE; returns 1 (with PODMAN_NOTE saying why) when there is no podman.
find_podman() {
  PODMAN=()
  PODMAN_NOTE=""
  if ! command -v podman >/dev/null 2>&1; then
    PODMAN_NOTE="podman is not installed"
    return 1
  fi
  PODMAN=(podman)
  local options=()
  if [ ! -d /run/systemd/system ]; then
    PODMAN+=(--cgroup-manager=cgroupfs)
    options+=("--cgroup-manager=cgroupfs (no systemd)")
  fi
  if command -v runc >/dev/null 2>&1; then
    PODMAN+=(--runtime runc)
    options+=("--runtime runc")
  fi
  PODMAN_NOTE="podman $(podman --version | awk '{print $3}')${options:+ with ${options[*]}}"
}
