#!/usr/bin/python3
"""Encode and verify HS256 tokens with PyJWT, for comparison with our token codec.

Usage:
  pyjwt_tool.py encode KEY_HEX PAYLOAD_HEX [ALG]   print a token (PAYLOAD_HEX: hex of the JSON claims)
  pyjwt_tool.py decode KEY_HEX TOKEN               print the verified claims as JSON, or ERROR <kind>
"""
import binascii
import json
import sys

import jwt


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    command = argv[1]
    if command == "encode" and len(argv) in (4, 5):
        key = binascii.unhexlify(argv[2])
        payload = json.loads(binascii.unhexlify(argv[3]).decode("utf-8"))
        alg = argv[4] if len(argv) == 5 else "HS256"
        print(jwt.encode(payload, key if alg != "none" else None, algorithm=alg))
        return 0
    if command == "decode" and len(argv) == 4:
        key = binascii.unhexlify(argv[2])
        try:
            claims = jwt.decode(argv[3], key, algorithms=["HS256"])
        except jwt.PyJWTError as e:
            print("ERROR " + type(e).__name__)
            return 0
        print(json.dumps(claims, separators=(",", ":")))
        return 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
