# Run inside a fresh root by .ci/fresh-root: the README's commands for a
# fresh machine, each pasted into a fresh clone, as a newcomer would. The
# try-it command goes first, on the root as debootstrap left it but for an
# ordinary user with sudo, who types it; then, as root, the test command,
# and the packages command, which builds the Debian packages and installs
# them (their installed programs are then run). What try-it installs is a
# part of what the test command installs, so it hides nothing from the
# second.
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq && apt-get install -y -qq --no-install-recommends sudo >/dev/null
useradd -m -s /bin/bash newcomer
echo 'newcomer ALL=(ALL) NOPASSWD:ALL' > /etc/sudoers.d/newcomer
chmod 0440 /etc/sudoers.d/newcomer
unset DEBIAN_FRONTEND

for which in try tests packages source; do
  if [ "$which" = try ]; then home=/home/newcomer; else home=/root; fi
  rm -rf "$home/$which"
  git clone -q /mnt/repo "$home/$which"
  cd "$home/$which"
  command=$(.ci/readme-command "$which")
  printf '%s\n' "$command" > "$home/$which.command"
  printf '\n== README command (%s) on %s: %s\n' "$which" "$(. /etc/os-release && echo "$PRETTY_NAME")" "$command"
  # What the command costs: its time, and the disk the root grows by
  # (packages, package lists and build folders; apt says what it fetched).
  used() { du -sxk --exclude=/mnt/repo / 2>/dev/null | cut -f1; }
  before=$(used)
  start=$(date +%s)
  if [ "$which" = try ]; then
    chown -R newcomer: "$home/$which" "$home/$which.command"
    # A login shell of the user's own: sudo and its reset environment are
    # what they would be.
    su - newcomer -c "cd $which && bash -euo pipefail ../$which.command"
    # Then the block that starts the stand-in by itself, pasted twice into
    # one shell, with a photo of the user's own (any bytes: the stand-in
    # takes any Base64); both runs must succeed, the second against the
    # second stand-in.
    { .ci/readme-command standin; .ci/readme-command standin; echo 'kill $(jobs -p)'; } > "$home/standin-twice.sh"
    printf '\xff\xd8\xff\xe0 a photo\n' > "$home/$which/photo.jpg"
    chown newcomer: "$home/standin-twice.sh" "$home/$which/photo.jpg"
    su - newcomer -c "cd $which && bash -euo pipefail ../standin-twice.sh" > "$home/standin.out"
    if [ "$(grep -c '^data:{' "$home/standin.out")" != 2 ]; then
      cat "$home/standin.out" >&2
      echo "readme-commands: the stand-in block pasted twice did not print two replies" >&2
      exit 1
    fi
    echo "== README block (stand-in by itself), pasted twice: two replies"
  elif [ "$which" = packages ]; then
    # The package build's tests are the test command's, which ran a moment
    # ago on this root: nocheck, as the README offers, so they run once.
    DEB_BUILD_OPTIONS=nocheck bash -euo pipefail "$home/$which.command"
  else
    bash -euo pipefail "$home/$which.command"
  fi
  printf '== README command (%s): exit 0 in %d s, the root grew by %d MB\n' "$which" "$(($(date +%s) - start))" \
    "$((($(used) - before) / 1024))"
done
# The packages as installed, tested as autopkgtest tests them (the source
# install, last, put its faceattr first in PATH, a newer build of the same).
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends man-db >/dev/null
sh /root/packages/debian/tests/installed
/usr/local/bin/faceattr --version
