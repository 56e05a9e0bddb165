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
  start=$(date +%s)
  bash -euo pipefail -c "$command"
  printf '== README command (%s): exit 0 in %d s\n' "$which" "$(($(date +%s) - start))"
done
