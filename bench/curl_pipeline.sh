#!/bin/sh
# The same run as the pipeline users write: curl for the token, base64 -w0
# into a body file, curl to upload it.
set -eu
token=$(curl -sS --cacert "$FACEATTR_CA_FILE" \
  "$FACEATTR_BASE_URL/oauth/2.0/token?grant_type=client_credentials&client_id=$FACEATTR_CLIENT_ID&client_secret=$FACEATTR_CLIENT_SECRET" |
  sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
{
  printf '{"image":"'
  base64 -w0 "$1"
  printf '","image_type":"BASE64","face_field":"facetype,gender,age,beauty,emotion"}'
} > "$1.body"
curl -sS --cacert "$FACEATTR_CA_FILE" -H 'Content-Type:application/json;charset=UTF-8' --data-binary @"$1.body" \
  "$FACEATTR_BASE_URL/rest/2.0/face/v3/detect?access_token=$token" | sed '1s/^/data:/'
echo
