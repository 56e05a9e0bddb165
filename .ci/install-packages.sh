# Run inside a fresh root by .ci/fresh-root, with the .deb files at
# /mnt/share: installed as users install them, used, and purged.
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends man-db >/dev/null
before=$(mktemp)
find / -xdev -path /proc -prune -o -path /tmp -prune -o -path /mnt -prune -o -path /var -prune -o -print | sort >"$before"
cp /mnt/share/*.deb /tmp/
apt-get install -y --no-install-recommends /tmp/faceattr_*.deb /tmp/faceattr-standin_*.deb
faceattr --version
man -P cat faceattr | head -n 5
man -P cat faceattr-standin | head -n 3
cd /tmp
faceattr-try
apt-get purge -y faceattr faceattr-standin
after=$(mktemp)
find / -xdev -path /proc -prune -o -path /tmp -prune -o -path /mnt -prune -o -path /var -prune -o -print | sort >"$after"
left=$(comm -13 "$before" "$after" | grep -i faceattr || true)
if [ -n "$left" ] || command -v faceattr >/dev/null || dpkg -l 'faceattr*' 2>/dev/null | grep -q '^[ri]'; then
  printf 'install-packages: purge left something behind:\n%s\n' "$left" >&2
  exit 1
fi
echo "install-packages: installed, ran and purged without a trace"
