#!/usr/bin/python3
"""A stand-in peer for the driver's tests: reads frames on standard input and
answers on standard output.

    fake_peer.py echo       echo every frame back, whole
    fake_peer.py trickle    echo every frame back one byte per write
    fake_peer.py plugin     answer like a plugin running one job to its end
    fake_peer.py garbage    answer every frame with a text that is not JSON
"""

import json
import struct
import sys
import time


def frames(stream):
    while True:
        head = stream.read(4)
        if len(head) < 4:
            return
        (length,) = struct.unpack(">I", head)
        yield stream.read(length)


def write(out, text, trickle=False):
    data = struct.pack(">I", len(text)) + text
    if trickle:
        for i in range(len(data)):
            out.write(data[i:i + 1])
            out.flush()
    else:
        out.write(data)
        out.flush()


def respond(out, obj):
    write(out, json.dumps(obj, separators=(",", ":")).encode())


def plugin(inp, out):
    response_id = [0]
    status_subscribers = []

    def rid():
        response_id[0] += 1
        return response_id[0]

    def status(job_id, name, value):
        seqs = [{"requestId": r, "seqId": n} for r, n in status_subscribers]
        status_subscribers[:] = [(r, n + 1) for r, n in status_subscribers]
        respond(out, {"messageType": 3, "requestId": 0, "responseId": rid(), "sequences": seqs,
                      "id": job_id, "name": name, "status": value})
    for text in frames(inp):
        req = json.loads(text)
        kind = req["messageType"]
        if kind == 0:
            continue
        if kind == 4:
            status_subscribers.append((req["requestId"], 1))
        elif kind == 2:
            job = dict(req["job"], id="job-1", status="Pending")
            status("job-1", job["name"], "Pending")
            respond(out, {"messageType": 2, "requestId": req["requestId"], "responseId": rid(), "jobs": [job]})
            time.sleep(0.05)
            status("job-1", job["name"], "Running")
        elif kind == 6:
            # a line cut between two frames, and a last one without its newline
            for seq, text in enumerate(("hel", "lo\nby", "e"), 1):
                respond(out, {"messageType": 5, "requestId": req["requestId"], "responseId": rid(),
                              "complete": False, "output": text, "outputType": "mixed", "seqId": seq})
            status("job-1", "sample", "Finished")
            respond(out, {"messageType": 5, "requestId": req["requestId"], "responseId": rid(), "complete": True,
                          "seqId": 4})
        else:
            respond(out, {"messageType": -1, "requestId": req["requestId"], "responseId": 0, "errorCode": 1,
                          "errorMessage": "Request not supported"})


def main():
    mode = sys.argv[1]
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    if mode == "plugin":
        plugin(inp, out)
        return
    for text in frames(inp):
        if mode == "garbage":
            write(out, b"not json")
        else:
            write(out, text, trickle=(mode == "trickle"))
    sys.exit(3)


if __name__ == "__main__":
    main()
