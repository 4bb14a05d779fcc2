#!/usr/bin/python3
"""A small in-memory S3 stand-in that checks every request's SigV4 signature with botocore.

    /usr/bin/python3 sigcheck_s3.py --bucket NAME [--bucket NAME ...]
        [--access-key ID --secret-key SECRET] [--region us-east-1]

Prints the port alone on the first stdout line and serves path-style requests on 127.0.0.1
until stdin closes. The signature is recomputed independently (botocore's S3SigV4Auth) from
the request exactly as received: method, raw path, query, the headers named in SignedHeaders
and the payload hash, which must also match the body. A mismatch answers 403
SignatureDoesNotMatch.

Operations: PUT/GET object, CreateMultipartUpload, UploadPart, CompleteMultipartUpload,
AbortMultipartUpload; and an instance metadata service (IMDSv2) under /latest/ that hands
out this stand-in's keys with a session token. Control (no auth): GET /__control/state (JSON: objects with sizes,
open/aborted/completed uploads, the request log), POST /__control/fail?op=UploadPart&status=500
(the next request of that operation fails once), GET /__control/object?key=BUCKET/KEY (bytes).
"""
import argparse
import hashlib
import json
import sys
import threading
import urllib.parse
import uuid
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

args = None
lock = threading.Lock()
objects = {}  # "bucket/key" -> bytes
uploads = {}  # upload id -> {"key": ..., "parts": {n: bytes}}
counts = {"aborted": 0, "completed": 0}
log = []
faults = {}  # op -> status


def error_xml(code, message):
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
        f"<Message>{message}</Message></Error>"
    ).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body=b"", headers=None, ctype="application/xml"):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def check_signature(self, data):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return error_xml("AccessDenied", "missing or unsupported Authorization")
        fields = dict(
            p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(",")
        )
        cred = fields["Credential"].split("/")
        if cred[0] != args.access_key:
            return error_xml("InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.")
        signed = fields["SignedHeaders"].split(";")
        headers = {}
        for name in signed:
            if self.headers.get(name) is None:
                return error_xml("AccessDenied", f"signed header {name} missing")
            headers[name] = self.headers.get(name)
        if hashlib.sha256(data).hexdigest() != self.headers.get("x-amz-content-sha256"):
            return error_xml("XAmzContentSHA256Mismatch", "payload hash differs from the body")
        url = f"http://{self.headers['host']}{self.path}"
        req = AWSRequest(method=self.command, url=url, headers=headers, data=data)
        req.context["timestamp"] = self.headers["x-amz-date"]
        signer = S3SigV4Auth(
            Credentials(args.access_key, args.secret_key, self.headers.get("x-amz-security-token")),
            "s3",
            args.region,
        )
        canonical = signer.canonical_request(req)
        expected = signer.signature(signer.string_to_sign(req, canonical), req)
        if expected != fields["Signature"]:
            return error_xml("SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.")
        if cred[2] != args.region:
            return error_xml("AuthorizationHeaderMalformed", "wrong region")
        return None

    def handle_any(self):
        split = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        data = self.body()
        if split.path.startswith("/__control/"):
            return self.control(split.path, query)
        if split.path.startswith("/latest/"):
            return self.imds(split.path)
        op = self.operation(query)
        status = self.serve(op, split, query, data)
        with lock:
            log.append({"op": op, "method": self.command, "path": split.path, "status": status})

    def operation(self, query):
        m = self.command
        if m == "POST" and "uploads" in query:
            return "CreateMultipartUpload"
        if m == "PUT" and "uploadId" in query:
            return "UploadPart"
        if m == "POST" and "uploadId" in query:
            return "CompleteMultipartUpload"
        if m == "DELETE" and "uploadId" in query:
            return "AbortMultipartUpload"
        return {"PUT": "PutObject", "GET": "GetObject"}.get(m, m)

    def serve(self, op, split, query, data):
        bad = self.check_signature(data)
        if bad:
            self.reply(403, bad)
            return 403
        with lock:
            status = faults.pop(op, None)
        if status:
            self.reply(status, error_xml("InternalError", "injected fault"))
            return status
        parts = split.path.lstrip("/").split("/", 1)
        bucket = urllib.parse.unquote(parts[0])
        key = urllib.parse.unquote(parts[1]) if len(parts) > 1 else ""
        if bucket not in args.bucket:
            self.reply(404, error_xml("NoSuchBucket", "The specified bucket does not exist"))
            return 404
        full = f"{bucket}/{key}"
        with lock:
            if op == "PutObject":
                objects[full] = data
                self.reply(200, headers={"ETag": '"%s"' % hashlib.md5(data).hexdigest()})
            elif op == "GetObject":
                if full not in objects:
                    self.reply(404, error_xml("NoSuchKey", "The specified key does not exist."))
                    return 404
                self.reply(200, objects[full], ctype="application/octet-stream")
            elif op == "CreateMultipartUpload":
                uid = uuid.uuid4().hex
                uploads[uid] = {"key": full, "parts": {}}
                body = f"<InitiateMultipartUploadResult><Bucket>{bucket}</Bucket><Key>{key}</Key><UploadId>{uid}</UploadId></InitiateMultipartUploadResult>"
                self.reply(200, body.encode())
            elif op == "UploadPart":
                up = uploads.get(query["uploadId"][0])
                if not up:
                    self.reply(404, error_xml("NoSuchUpload", "no such upload"))
                    return 404
                up["parts"][int(query["partNumber"][0])] = data
                self.reply(200, headers={"ETag": '"%s"' % hashlib.md5(data).hexdigest()})
            elif op == "CompleteMultipartUpload":
                uid = query["uploadId"][0]
                up = uploads.get(uid)
                if not up:
                    self.reply(404, error_xml("NoSuchUpload", "no such upload"))
                    return 404
                root = ET.fromstring(data)
                numbers = [int(p.find("PartNumber").text) for p in root.findall("Part")]
                etags = [p.find("ETag").text for p in root.findall("Part")]
                want = ['"%s"' % hashlib.md5(up["parts"][n]).hexdigest() for n in numbers]
                if numbers != list(range(1, len(up["parts"]) + 1)) or etags != want:
                    self.reply(400, error_xml("InvalidPart", "parts or etags do not match"))
                    return 400
                sizes = [len(up["parts"][n]) for n in numbers]
                if any(s < 5 * 1024 * 1024 for s in sizes[:-1]) and not args.small_parts:
                    self.reply(400, error_xml("EntityTooSmall", "part below 5 MiB"))
                    return 400
                objects[up["key"]] = b"".join(up["parts"][n] for n in numbers)
                del uploads[uid]
                counts["completed"] += 1
                self.reply(200, b"<CompleteMultipartUploadResult/>")
            elif op == "AbortMultipartUpload":
                if uploads.pop(query["uploadId"][0], None) is not None:
                    counts["aborted"] += 1
                self.reply(204)
                return 204
            else:
                self.reply(405, error_xml("MethodNotAllowed", op))
                return 405
        return 200

    def imds(self, path):
        # Instance metadata (IMDSv2): a session token first, then the role and its credentials.
        if path == "/latest/api/token" and self.command == "PUT":
            if not self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
                return self.reply(400)
            return self.reply(200, b"imds-session-token", ctype="text/plain")
        if self.headers.get("X-aws-ec2-metadata-token") != "imds-session-token":
            return self.reply(401)
        if path == "/latest/meta-data/iam/security-credentials/":
            return self.reply(200, b"standin-role", ctype="text/plain")
        if path == "/latest/meta-data/iam/security-credentials/standin-role":
            doc = {
                "Code": "Success",
                "AccessKeyId": args.access_key,
                "SecretAccessKey": args.secret_key,
                "Token": "imds-session-credential-token",
                "Expiration": "2099-01-01T00:00:00Z",
            }
            return self.reply(200, json.dumps(doc).encode(), ctype="application/json")
        return self.reply(404)

    def control(self, path, query):
        if path == "/__control/state":
            with lock:
                state = {
                    "objects": {k: len(v) for k, v in objects.items()},
                    "open_uploads": len(uploads),
                    "aborted": counts["aborted"],
                    "completed": counts["completed"],
                    "log": log,
                }
            return self.reply(200, json.dumps(state).encode(), ctype="application/json")
        if path == "/__control/fail":
            with lock:
                faults[query["op"][0]] = int(query.get("status", ["500"])[0])
            return self.reply(200, b"{}", ctype="application/json")
        if path == "/__control/object":
            with lock:
                data = objects.get(query["key"][0])
            if data is None:
                return self.reply(404)
            return self.reply(200, data, ctype="application/octet-stream")
        return self.reply(404)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--bucket", action="append", default=[])
    p.add_argument("--access-key", default="AKIDSTANDIN")
    p.add_argument("--secret-key", default="standin/secret+key")
    p.add_argument("--region", default="us-east-1")
    p.add_argument("--small-parts", action="store_true", help="accept parts below 5 MiB")
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    # Every serving thread is a daemon and the state lives in memory: returning ends the process
    # at once, where shutdown() would first wait out serve_forever's half-second poll.


if __name__ == "__main__":
    main()
