# Shared part of the one-machine cluster's stand-ins for the data server's
# mount hooks, ds-vdisk-mount and ds-vdisk-umount (sourced by both).
#
# The data server runs a hook with VDISK_ID set to the vDisk id in 16
# lower-case hexadecimal digits. The vDisk's image is "<id>.img" in the
# image directory: $TUVO_VDISK_IMAGE_DIR, else the directory named on the
# first line of /etc/tarsel/devcluster/vdisk_image_dir. The vDisk mounts on
# "/mnt/vdisks/tarsel/tuvo/ds/<id>".
#
# Knobs, files in the image directory (<hook> is "mount" or "umount"):
#   calls.log          every call appends "<hook> <id> <host name>" first
#   <id>.<hook>.delay  seconds to wait before acting (a decimal number)
#   <id>.<hook>.fail   the call fails without acting: the first line is the
#                      exit status (1-255), the other lines go to standard
#                      error
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
umask 022

VDISK_MOUNT_DIR=/mnt/vdisks/tarsel/tuvo/ds

hook_die() {
  echo "$HOOK_PROG: $*" >&2
  exit 1
}

# Checks VDISK_ID before anything is touched; sets ID and MP (mount point).
hook_check_id() {
  ID=${VDISK_ID-}
  case $ID in
    '' | *[!0-9a-f]*) ;;
    *) if [ ${#ID} -eq 16 ]; then MP=$VDISK_MOUNT_DIR/$ID; return 0; fi ;;
  esac
  printf '%s: VDISK_ID %q is not 16 lower-case hexadecimal digits\n' "$HOOK_PROG" "$ID" >&2
  exit 2
}

# Sets IMAGE_DIR (absolute); without one, fails when $1 is "need" and sets
# it empty when $1 is "optional".
hook_image_dir() {
  IMAGE_DIR=${TUVO_VDISK_IMAGE_DIR-}
  if [ -z "$IMAGE_DIR" ] && [ -r /etc/tarsel/devcluster/vdisk_image_dir ]; then
    read -r IMAGE_DIR </etc/tarsel/devcluster/vdisk_image_dir
  fi
  if [ -n "$IMAGE_DIR" ] && [ -d "$IMAGE_DIR" ]; then
    IMAGE_DIR=$(readlink -f "$IMAGE_DIR")
    return 0
  fi
  IMAGE_DIR=""
  [ "${1:-}" != need ] ||
    hook_die "no image directory: set TUVO_VDISK_IMAGE_DIR or /etc/tarsel/devcluster/vdisk_image_dir"
}

# Logs the call, then applies the delay and failure knobs of hook $1.
hook_knobs() {
  [ -n "$IMAGE_DIR" ] || return 0
  local knob=$IMAGE_DIR/$ID.$1 delay status
  echo "$1 $ID $HOSTNAME" >>"$IMAGE_DIR/calls.log"
  if [ -f "$knob.delay" ]; then
    read -r delay <"$knob.delay"
    sleep "$delay"
  fi
  if [ -f "$knob.fail" ]; then
    {
      read -r status
      cat >&2
    } <"$knob.fail"
    case $status in
      '' | *[!0-9]*) status=1 ;;
    esac
    [ "$status" -ge 1 ] && [ "$status" -le 255 ] || status=1
    exit "$status"
  fi
}

# True when the vDisk's file system is mounted on its mount point.
hook_is_mounted() {
  mountpoint -q "$MP"
}
