#!/bin/sh
# The floor of faceattr's work on an image: the base64 tool's own run into a
# file, then a bare upload of the body faceattr sends ($2, made beforehand),
# streamed from its file as faceattr streams it.
set -eu
base64 "$1" > "$1.floor_base64"
curl -sS --cacert "$FACEATTR_CA_FILE" -H 'Content-Type:application/json;charset=UTF-8' -X POST -T "$2" \
  "$FACEATTR_BASE_URL/rest/2.0/face/v3/detect?access_token=24.standin-0123456789abcdef" > /dev/null
