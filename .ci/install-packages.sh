# Run inside a fresh root by .ci/fresh-root, with the .deb files at
# /mnt/share: installed as users install them, used, and purged.
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# autopkgtest, and dpkg-dev, which it installs to read the source tree:
# before the snapshot, so that only what the packages bring is looked for
# after the purge.
apt-get install -y -qq --no-install-recommends man-db autopkgtest dpkg-dev >/dev/null
before=$(mktemp)
find / -xdev -path /proc -prune -o -path /tmp -prune -o -path /mnt -prune -o -path /var -prune -o -print | sort >"$before"
cp /mnt/share/*.deb /tmp/
apt-get install -y --no-install-recommends /tmp/faceattr_*.deb /tmp/faceattr-standin_*.deb
faceattr --version
man -P cat faceattr | head -n 5
man -P cat faceattr-standin | head -n 3
cd /tmp
faceattr-try
# The installed package's own test (debian/tests), run by autopkgtest on
# this root (the null runner), with debian/tests/control's Depends and
# Restrictions as they are.
# (Its Python leaves no byte code behind.)
PYTHONDONTWRITEBYTECODE=1 autopkgtest /tmp/faceattr_*.deb /tmp/faceattr-standin_*.deb /mnt/repo -- null
apt-get purge -y --autoremove faceattr faceattr-standin
after=$(mktemp)
find / -xdev -path /proc -prune -o -path /tmp -prune -o -path /mnt -prune -o -path /var -prune -o -print | sort >"$after"
# Every path the install added is gone, and dpkg knows nothing of either.
left=$(comm -13 "$before" "$after")
known=$(dpkg-query -W -f '${Package} ${Status}\n' faceattr faceattr-standin 2>/dev/null || true)
if [ -n "$left" ] || [ -n "$known" ]; then
  printf 'install-packages: purge left something behind:\n%s\n%s\n' "$left" "$known" >&2
  exit 1
fi
echo "install-packages: installed, ran and purged without a trace"
