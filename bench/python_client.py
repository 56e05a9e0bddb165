#!/usr/bin/env python3
"""The same run as faceattr, written with requests the way a user would."""
import base64
import json
import os
import sys

import requests

base = os.environ["FACEATTR_BASE_URL"]
session = requests.Session()
session.verify = os.environ["FACEATTR_CA_FILE"]

token = session.get(
    base + "/oauth/2.0/token",
    params={
        "grant_type": "client_credentials",
        "client_id": os.environ["FACEATTR_CLIENT_ID"],
        "client_secret": os.environ["FACEATTR_CLIENT_SECRET"],
    },
).json()["access_token"]

with open(sys.argv[1], "rb") as image:
    encoded = base64.b64encode(image.read()).decode("ascii")

reply = session.post(
    base + "/rest/2.0/face/v3/detect",
    params={"access_token": token},
    data=json.dumps(
        {"image": encoded, "image_type": "BASE64", "face_field": "facetype,gender,age,beauty,emotion"}
    ),
    headers={"Content-Type": "application/json;charset=UTF-8"},
)
print("data:" + json.dumps(reply.json(), indent="\t"))
