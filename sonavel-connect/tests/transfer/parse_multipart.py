#!/usr/bin/python3
"""Parses a multipart/form-data body with Python's email package and prints its parts as JSON:
[{"name", "filename" (files only), "content_type", "data" (base64)}], in body order.
Usage: parse_multipart.py BOUNDARY BODY_FILE"""
import base64
import json
import sys
from email import policy
from email.parser import BytesParser

boundary, path = sys.argv[1], sys.argv[2]
with open(path, 'rb') as f:
    body = f.read()
head = ('Content-Type: multipart/form-data; boundary="%s"\r\nMIME-Version: 1.0\r\n\r\n' % boundary).encode()
message = BytesParser(policy=policy.HTTP).parsebytes(head + body)
if not message.is_multipart() or message.defects:
    print(json.dumps({"error": "not a clean multipart body: %r" % (message.defects,)}))
    sys.exit(0)
parts = []
for part in message.iter_parts():
    if part.defects:
        print(json.dumps({"error": "part defects: %r" % (part.defects,)}))
        sys.exit(0)
    entry = {"name": part.get_param('name', header='content-disposition'),
             "content_type": part.get_content_type() if part.get('Content-Type') else None,
             "data": base64.b64encode(part.get_payload(decode=True) or b'').decode()}
    filename = part.get_param('filename', header='content-disposition')
    if filename is not None:
        entry["filename"] = filename
    parts.append(entry)
print(json.dumps(parts))
