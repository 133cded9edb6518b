#!/usr/bin/env python3
"""Writes the seed inputs of corpus/<target>/seed-*; inputs found by fuzzing sit beside them."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def header(type_byte, client, server, seq, tail):
    return bytes([0xAF, type_byte]) + struct.pack(">IHH", client, server, seq) + tail


def dgram(op, payload):
    return bytes([op]) + struct.pack(">H", len(payload)) + payload


def ticks(n):
    return b"".join(bytes([2, 7]) for _ in range(n // 8)) + (bytes([2, n % 8 - 1]) if n % 8 else b"")


def json_msg(seq, doc, ack=True):
    body = json.dumps(doc).encode() + b"\n\0"
    return header(0x08 | (0x10 if ack else 0), 7, 1, seq, struct.pack(">I", len(body))) + body


signin = (dgram(0, header(0x03, 0, 1, 1, b"\x10\0\0\0")) + ticks(64) +
          dgram(0, header(0x04, 7, 1, 2, struct.pack(">I", 2))))
resp = {"Cmd": "URLSubResp", "ClientID": 7,
        "URLList": [{"URL": {"Address": "http://a.test/x", "Response": "hello"}}]}
put("Datagram", "signin", signin)
put("Datagram", "subscribe", signin + bytes([5, 15]) + b"http://a.test/x" + ticks(3) + bytes([4]) +
    dgram(0, json_msg(3, resp)) + dgram(0, json_msg(3, resp)) + bytes([3, 15]))
put("Datagram", "stranger", signin + bytes([5, 15]) + b"http://a.test/x" + dgram(1, json_msg(3, resp)))
put("Datagram", "reject-heartbeat", dgram(0, header(0x05, 0, 1, 1, b"\0\0\0\0")) +
    dgram(0, header(0x10, 7, 1, 9, b"\0\0\0\0")) + ticks(70) + bytes([3, 15]) * 12)
put("Datagram", "long-body", dgram(0, header(0x18, 7, 1, 4, struct.pack(">I", 5000)) + b"{" * 3000))
put("Datagram", "bad-json", signin + dgram(0, json_msg(5, [1, 2])) +
    dgram(0, header(0x08, 7, 1, 6, struct.pack(">I", 8)) + b"[[[[[[[\0") +
    dgram(0, json_msg(7, {"Cmd": "URLSubResp", "URLList": [{"URL": {"Address": 3}}, 5, None]})))
put("Datagram", "interval-zero", dgram(0, header(0x03, 0, 1, 1, b"\x10\0\0\0")) + ticks(64) +
    dgram(0, header(0x04, 7, 1, 2, struct.pack(">I", 0))) + ticks(16) + bytes([5, 1]) + b"u" + ticks(8))

# Sign-in replies outside a waiting sign-in, and intervals outside 1 to 3600 s.
put("Datagram", "signin-refused", dgram(0, header(0x04, 9, 9, 1, struct.pack(">I", 5))) +
    dgram(0, header(0x03, 0, 1, 2, b"\x10\0\0\0")) + ticks(64) +
    dgram(0, header(0x04, 7, 1, 3, struct.pack(">I", 0))) +
    dgram(0, header(0x04, 7, 1, 4, struct.pack(">I", 0xFFFFFFFF))) +
    dgram(0, header(0x04, 7, 1, 5, struct.pack(">I", 3601))) +
    dgram(0, header(0x04, 7, 1, 6, struct.pack(">I", 2))) +
    dgram(0, header(0x04, 8, 2, 7, struct.pack(">I", 1))) + ticks(4))
# A server that restarts with a fresh counter: the second session repeats the
# first one's numbers, its push included.
fresh = (dgram(0, header(0x03, 0, 1, 1, b"\x10\0\0\0")) + ticks(2) +
         dgram(0, header(0x04, 7, 1, 2, struct.pack(">I", 2))))
resp2 = {"Cmd": "URLSubResp", "URLList": [{"URL": {"Address": "u", "Response": "second"}}]}
resp1 = {"Cmd": "URLSubResp", "URLList": [{"URL": {"Address": "u", "Response": "first"}}]}
put("Datagram", "new-session", dgram(0, header(0x03, 0, 1, 1, b"\x10\0\0\0")) + ticks(64) +
    dgram(0, header(0x04, 7, 1, 2, struct.pack(">I", 2))) + bytes([5, 1]) + b"u" + ticks(2) + bytes([4]) +
    dgram(0, json_msg(3, resp1)) + dgram(0, json_msg(3, resp1)) +
    dgram(0, header(0x05, 0, 0, 4, b"\0\0\0\0")) + ticks(3) + fresh + ticks(2) + bytes([4]) +
    dgram(0, json_msg(3, resp2)) + dgram(0, json_msg(3, resp2)))
# A list still retransmitted when the next one goes out.
put("Datagram", "older-list", signin + bytes([5, 1]) + b"a" + ticks(2) + bytes([3, 9]) + bytes([5, 1]) + b"b" +
    ticks(2) + bytes([4]) + bytes([3, 15]) * 6)

put("LocalApiRequest", "request", b"\0/RequestURL?url=http%3A%2F%2Fa.test%2Fx&clientid=12")
put("LocalApiRequest", "delete", b"\0/DeleteURL?url=http%3A%2F%2Fa.test%2Fx&clientid=1")
put("LocalApiRequest", "nul", b"\0/RequestURL?url=a%00b&clientid=1")
put("LocalApiRequest", "noeq", b"\0/RequestURL?url&clientid=1&&=")
put("LocalApiRequest", "other-path", b"\0/x/../RequestURL?url=%zz&clientid=%")
put("LocalApiRequest", "raw", b"\x01GET /RequestURL?url=b&clientid=2 HTTP/1.0\r\nX: y\r\n\r\n")
put("LocalApiRequest", "raw-post", b"\x01POST /RequestURL?url=b&clientid=2 HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde")
put("LocalApiRequest", "raw-chunked",
    b"\x01POST /DeleteURL HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n")

put("LocalApiQuery", "plain", b"/RequestURL?url=http%3A%2F%2Fa.test%2Fx&clientid=7")
put("LocalApiQuery", "case-first", b"/RequestURL?URL=a&ClientID=7&url=b&u%72l=c")
put("LocalApiQuery", "decode-fragment", b"/RequestURL?url=a+b%20c&clientid=1#frag?x")
put("LocalApiQuery", "noeq", b"/RequestURL?url=a&clientid=1&flag")
put("LocalApiQuery", "bad-escape", b"/RequestURL?url=a%zz&clientid=1%2")
put("LocalApiQuery", "nul", b"/RequestURL?url=a%00b&clientid=1")
put("LocalApiQuery", "absolute", b"http://127.0.0.1:915/RequestURL?url=a&clientid=1")
put("LocalApiQuery", "authority", b"//host/RequestURL?url=a&clientid=1&")
put("LocalApiQuery", "raw-bytes", b"/RequestURL?url=a\"b\x80 &clientid=1")

put("ProfileFile", "plain", b"DNSNames\ncache.example.net\n192.0.2.1;192.0.2.2;\n\0"
    b"[DNSNames]\ncache.example.net=192.0.2.1;\n[Other]\nk=v\n")
put("ProfileFile", "quotes", b"s\nk\n\"q\"\n\0[S]\r\n K = 'x' \r\n;c\n[s]\nk=\"y\"\n")
put("ProfileFile", "messy", b"[DNSNames\n=x\n[]\n[ a ]\nb\n==\n\xff\xfe[x]k=v")
put("ProfileFile", "refused", b"a]b\nk=\nv\n\0")

put("NameResolver", "resolv", b"\0# c\nnameserver 127.0.0.1:5353\n  nameserver\t[::1]:53 x\nnameserver\nsearch a\n")
put("NameResolver", "hostini", b"\x01[DNSNames]\ncache.example.net=192.0.2.1;;192.0.2.2;x;\n")
put("NameResolver", "answer", b"\x02" + bytes.fromhex("8180 0001 0002 0000 0000") +
    bytes.fromhex("c00c000100010000003c0004c0000201 c00c000100010000003c0004c0000201".replace(" ", "")))
put("NameResolver", "cname", b"\x02" + bytes.fromhex("8180 0001 0002 0000 0000".replace(" ", "")) +
    bytes.fromhex("c00c000500010000003c000503777777c000 c00c000100010000003c0004c0000203".replace(" ", "")))
put("NameResolver", "servfail", b"\x02" + bytes.fromhex("8182 0001 0000 0000 0000".replace(" ", "")))

# The server's /metrics request reader: whole requests, one past the head limit,
# bodies, other versions and methods, line ends of every kind, NUL bytes.
put("MetricsRequest", "get", b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9915\r\nAccept: text/plain\r\n\r\n")
put("MetricsRequest", "head-10", b"\r\nHEAD /metrics?x=1 HTTP/1.0\r\n\r\n")
put("MetricsRequest", "other-path", b"GET /metricsx HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n")
put("MetricsRequest", "oversized", b"GET /metrics HTTP/1.1\r\nX-Long: " + b"a" * 8200 + b"\r\n\r\n")
put("MetricsRequest", "at-limit", b"GET /metrics HTTP/1.1\r\nX: " + b"b" * (8192 - 30) + b"\r\n\r\n")
put("MetricsRequest", "many-lines", b"GET /metrics HTTP/1.1\n" + b"X-A: 1\n" * 1200 + b"\n")
put("MetricsRequest", "body", b"GET /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")
put("MetricsRequest", "body-zero", b"GET /metrics HTTP/1.1\r\ncontent-length:  0 \r\n\r\n")
put("MetricsRequest", "chunked", b"HEAD /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
put("MetricsRequest", "post", b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
put("MetricsRequest", "versions", b"GET /metrics HTTP/2.0\r\n\r\n")
put("MetricsRequest", "version-lower", b"GET /metrics http/1.1\r\n\r\n")
put("MetricsRequest", "no-version", b"GET /metrics\r\n\r\n")
put("MetricsRequest", "spaces", b"GET  /metrics HTTP/1.1\r\n\r\n")
put("MetricsRequest", "bare-cr", b"GET /metrics HTTP/1.1\r\r\nX: y\rZ: w\r\n\r\r\n\r\n")
put("MetricsRequest", "bare-lf", b"\n\nGET /metrics HTTP/1.1\nHost: x\n\n")
put("MetricsRequest", "cr-only", b"GET /metrics HTTP/1.1\rHost: x\r\r")
put("MetricsRequest", "folded", b"GET /metrics HTTP/1.1\r\nX-A: 1\r\n\tmore\r\n\r\n")
put("MetricsRequest", "no-name", b"GET /metrics HTTP/1.1\r\n: x\r\nY\r\n\r\n")
put("MetricsRequest", "nul", b"GET /met\0rics HTTP/1.1\r\nContent-Length\0: 5\r\nX: \0\r\n\r\n")
put("MetricsRequest", "nul-version", b"GET /metrics HTTP/1.1\0\r\n\r\n")
