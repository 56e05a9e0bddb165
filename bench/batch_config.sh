#!/bin/sh
# curl's configuration for sending every image's body made beforehand
# (IMAGE.body), each its own transfer: batch_config.sh TOKEN IMAGE...
set -eu
token=$1
shift
between=""
for image; do
  printf '%surl = "%s"\ncacert = "%s"\nheader = "Content-Type:application/json;charset=UTF-8"\n' "$between" \
    "$FACEATTR_BASE_URL/rest/2.0/face/v3/detect?access_token=$token" "$FACEATTR_CA_FILE"
  printf 'data-binary = "@%s.body"\noutput = "/dev/null"\nsilent\nshow-error\n' "$image"
  between="next
"
done
