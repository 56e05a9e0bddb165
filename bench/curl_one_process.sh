#!/bin/sh
# The fairest floor of a run with the system's trust store: one curl process
# that sends both requests on one connection, the token request and then the
# upload of faceattr's own body ($2, made beforehand), trusting what the
# system trusts.
set -eu
curl -sS -o /dev/null \
  "$FACEATTR_BASE_URL/oauth/2.0/token?grant_type=client_credentials&client_id=$FACEATTR_CLIENT_ID&client_secret=$FACEATTR_CLIENT_SECRET" \
  --next -sS -o /dev/null -H 'Content-Type:application/json;charset=UTF-8' --data-binary @"$2" \
  "$FACEATTR_BASE_URL/rest/2.0/face/v3/detect?access_token=24.standin-0123456789abcdef"
