#!/bin/sh
# The fastest pipeline a user writes for many images without faceattr: the
# token asked for in the background while eight shells, each with its share
# of the images, write each image's JSON body with base64 -w0; then one curl
# sending every detection request, four at once over the connections it
# keeps.
# Usage: batch_pipeline.sh FOLDER IMAGE... (FOLDER takes the token's reply
# and curl's configuration; each body goes beside its image as IMAGE.body).
set -eu
work=$1
shift
curl -sS --cacert "$FACEATTR_CA_FILE" -o "$work/token.json" \
  "$FACEATTR_BASE_URL/oauth/2.0/token?grant_type=client_credentials&client_id=$FACEATTR_CLIENT_ID&client_secret=$FACEATTR_CLIENT_SECRET" &
for share in 0 1 2 3 4 5 6 7; do
  n=0
  for image; do
    [ $((n % 8)) -eq "$share" ] && printf '%s\0' "$image"
    n=$((n + 1))
  done | xargs -0 sh -c 'for image; do
    {
      printf "{\"image\":\""
      base64 -w0 "$image"
      printf "\",\"image_type\":\"BASE64\",\"face_field\":\"facetype,gender,age,beauty,emotion\"}"
    } > "$image.body"
  done' sh &
done
wait
token=$(sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p' "$work/token.json")
sh "$(dirname "$0")/batch_config.sh" "$token" "$@" > "$work/curl.config"
exec curl -sS -Z --parallel-max 4 -K "$work/curl.config"
