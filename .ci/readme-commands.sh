# Run inside a fresh root by .ci/fresh-root: the README's two commands for a
# fresh machine, each pasted into a fresh clone, as a newcomer would. The
# try-it command goes first, on the root as debootstrap left it; what it
# installs is a part of what the test command installs, so it hides nothing
# from the second.
for which in try tests; do
  rm -rf "/root/$which"
  git clone -q /mnt/repo "/root/$which"
  cd "/root/$which"
  command=$(.ci/readme-command "$which")
  printf '\n== README command (%s) on %s: %s\n' "$which" "$(. /etc/os-release && echo "$PRETTY_NAME")" "$command"
  # What the command costs: its time, and the disk the root grows by
  # (packages, package lists and build folders; apt says what it fetched).
  used() { du -sxk --exclude=/mnt/repo / 2>/dev/null | cut -f1; }
  before=$(used)
  start=$(date +%s)
  bash -euo pipefail -c "$command"
  printf '== README command (%s): exit 0 in %d s, the root grew by %d MB\n' "$which" "$(($(date +%s) - start))" \
    "$((($(used) - before) / 1024))"
done
